#pragma once
// What every HTTP exchange with a device shares, for the WEBAPI client and the scan probe:
// http/https only, never a proxy of the environment (devices are reached directly on the site
// network), no redirects, certificate verification always on (optionally against a site's own
// CA bundle), one time-out for connect and the whole exchange on the library clock, and one size
// limit for a reply body.
#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace hlapi::device_http {

// The most bytes a reply body may have. The largest replies a device sends (a group of
// 54-channel registers, the ring scan of a full ring) stay below 100 KiB; a longer body is no
// reply, and the exchange fails (CURLE_FILESIZE_EXCEEDED or CURLE_WRITE_ERROR) instead of
// holding it in memory.
inline constexpr std::size_t MAX_REPLY_BYTES = 8u * 1024u * 1024u;

// curl_global_init once per process.
void globalInit();

// Sets the shared options on a handle; the reply body is appended to *body, which may hold at
// most MAX_REPLY_BYTES.
void setRequestOptions(CURL* curl, const std::string& url, double timeoutSeconds, const std::string& caBundle,
                       curl_slist* headers, std::string* body);

// Makes the request a POST of the given form body (copied).
void setPostBody(CURL* curl, const std::string& body);

}  // namespace hlapi::device_http
