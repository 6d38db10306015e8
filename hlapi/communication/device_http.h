#pragma once
// What every HTTP exchange with a device shares, for the WEBAPI client and the scan probe:
// http/https only, never a proxy of the environment (devices are reached directly on the site
// network), no redirects, certificate verification always on (optionally against a site's own
// CA bundle), one time-out for connect and the whole exchange on the library clock.
#include <curl/curl.h>

#include <string>

namespace hlapi::device_http {

// curl_global_init once per process.
void globalInit();

// Sets the shared options on a handle; the reply body is appended to *body.
void setRequestOptions(CURL* curl, const std::string& url, double timeoutSeconds, const std::string& caBundle,
                       curl_slist* headers, std::string* body);

// Makes the request a POST of the given form body (copied).
void setPostBody(CURL* curl, const std::string& body);

}  // namespace hlapi::device_http
