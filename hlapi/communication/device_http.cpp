/*
 * Prepares libcurl for exchanges with a device: the process-wide start-up, the options requests
 * have in common and the form body of a POST. The caller keeps ownership of the handle, the header
 * list and the reply string. libcurl stores only pointers to the last two, so both must outlive
 * the transfer.
 */
#include "hlapi/communication/device_http.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "hlapi/clock.h"

namespace hlapi::device_http {

namespace {
// The inner min keeps the subtraction from wrapping when the string is already over the limit.
// With 8388600 bytes collected, 8 more still fit and a block of 9 is refused whole.
size_t collectBody(char* data, size_t size, size_t count, void* out) {
    auto* body = static_cast<std::string*>(out);
    const size_t n = size * count;
    // A short count makes libcurl end the transfer with CURLE_WRITE_ERROR.
    if (n > MAX_REPLY_BYTES - std::min(body->size(), MAX_REPLY_BYTES)) return 0;
    body->append(data, n);
    return n;
}
}  // namespace

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void setRequestOptions(CURL* curl, const std::string& url, double timeoutSeconds, const std::string& caBundle,
                       curl_slist* headers, std::string* body) {
    // At least 1 ms, because libcurl reads 0 as "no limit" for the whole transfer: 0.0004 real
    // seconds would round to 0.
    const long ms = std::max(1L, static_cast<long>(std::llround(sysclock().real(timeoutSeconds) * 1000.0)));
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caBundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caBundle.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // A declared length above the limit ends the exchange before the body is read.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_REPLY_BYTES));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
}

void setPostBody(CURL* curl, const std::string& body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The size must be set before the body is copied; otherwise libcurl measures it with strlen
    // and stops at a zero byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
}

}  // namespace hlapi::device_http
