#include "hlapi/network_scanner.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <system_error>
#include <thread>

#include "hlapi/clock.h"
#include "hlapi/communication/device_http.h"
#include "hlapi/communication/ipapi_protocol.h"
#include "hlapi/communication/webapi_protocol.h"
#include "hlapi/helper.h"
#include "hlapi/log.h"

namespace hlapi {

namespace {

constexpr const char* IPAPI = "IPAPI";
constexpr const char* WEBAPI = "WEBAPI";
constexpr const char* USERID_PATH = "/userid";

std::string withZeros(std::string text) {
    std::replace(text.begin(), text.end(), '*', '0');
    return text;
}

std::optional<std::string> modeOf(const std::string& input) {
    return Helper::parseIP(withZeros(input));
}

std::string joinedList(const std::vector<std::string>& addresses) {
    std::string text;
    for (const auto& a : addresses) text += (text.empty() ? "" : ",") + a;
    return text;
}

bool acceptedList(const std::vector<std::string>& addresses) {
    return !addresses.empty() && std::all_of(addresses.begin(), addresses.end(), [](const std::string& a) {
        return a.find('*') == std::string::npos && Helper::parseIP(a).has_value();
    });
}

bool accepted(const std::string& input, const std::optional<std::string>& mode) {
    const auto stars = std::count(input.begin(), input.end(), '*');
    if (stars > 1 || !mode) return false;
    // An IPv6 range would be every value of one group of the address: not scanned.
    return !(stars == 1 && *mode == "IPv6");
}

int threadCount(const ConfigProvider* config) {
    if (!config) return std::max(1u, 2 * std::thread::hardware_concurrency());
    return std::max(1, config->getInt("max_threads", 52) / 2);
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += " " + n;
    return text;
}

// One POST of the probe; the HTTP status and body, or no value when the exchange failed.
struct ProbeReply {
    long status = 0;
    std::string body;
};

std::optional<ProbeReply> postUserid(const std::string& url, const std::string& body, double seconds,
                                     const std::string& caBundle) {
    device_http::globalInit();
    CURL* curl = curl_easy_init();
    if (!curl) return std::nullopt;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-type: application/x-www-form-urlencoded");
    headers = curl_slist_append(headers, "Expect:");
    ProbeReply reply;
    device_http::setRequestOptions(curl, url, seconds, caBundle, headers, &reply.body);
    device_http::setPostBody(curl, body);
    const CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    if (code != CURLE_OK) return std::nullopt;
    return reply;
}

std::string urlHost(const std::string& address) {
    return Helper::parseIP(address) == std::optional<std::string>("IPv6") ? "[" + address + "]" : address;
}

}  // namespace

NetworkScanner::NetworkScanner(const ConfigProvider* config, std::string input_, int http_port_,
                               std::string webapi_user_, std::optional<std::string> ipapi_key_,
                               std::vector<std::string> dontUse_)
    : hlapi(config),
      input(std::move(input_)),
      mode(modeOf(input)),
      threads(threadCount(config)),
      http_port(http_port_),
      webapi_user(std::move(webapi_user_)),
      ipapi_key(std::move(ipapi_key_)),
      dontUse(std::move(dontUse_)),
      inputAccepted(accepted(input, mode)),
      progress(createProgressManager(const_cast<ConfigProvider*>(config), "NetworkScanner")) {
    logger().debug("The following protocols will be skipped due to invalid connection parameters:" +
                   joined(dontUse));
    logger().debug("Received " + mode.value_or("None") + " address");
}

NetworkScanner::NetworkScanner(const ConfigProvider* config, std::vector<std::string> list, int http_port_,
                               std::string webapi_user_, std::optional<std::string> ipapi_key_,
                               std::vector<std::string> dontUse_)
    : hlapi(config),
      input(joinedList(list)),
      mode(list.empty() ? std::nullopt : Helper::parseIP(list.front())),
      threads(threadCount(config)),
      http_port(http_port_),
      webapi_user(std::move(webapi_user_)),
      ipapi_key(std::move(ipapi_key_)),
      dontUse(std::move(dontUse_)),
      inputAccepted(acceptedList(list)),
      progress(createProgressManager(const_cast<ConfigProvider*>(config), "NetworkScanner")),
      addresses_(std::move(list)) {
    logger().debug("The following protocols will be skipped due to invalid connection parameters:" +
                   joined(dontUse));
    logger().debug("Received a list of " + std::to_string(addresses_.size()) + " addresses");
}

NetworkScanner::~NetworkScanner() {
    if (progress->isRunning()) abortScan();
    progress->closeThreads();
}

std::optional<std::vector<std::string>> NetworkScanner::getResult() const {
    std::lock_guard lock(resultMutex_);
    return result_;
}

std::vector<std::string> NetworkScanner::protocolsOf(const std::string& address) const {
    std::lock_guard lock(resultMutex_);
    const auto it = protocols_.find(address);
    return it == protocols_.end() ? std::vector<std::string>{} : it->second;
}

bool NetworkScanner::uses(const std::string& protocol) const {
    return std::find(dontUse.begin(), dontUse.end(), protocol) == dontUse.end();
}

bool NetworkScanner::stopped() const {
    return progress->isAborted() || progress->isError();
}

double NetworkScanner::webapiTimeout() const {
    return hlapi ? hlapi->getReal("webapi_timeout", DEFAULT_WEBAPI_TIMEOUT) : DEFAULT_WEBAPI_TIMEOUT;
}

void NetworkScanner::startScan() {
    progress->reset();
    if (!inputAccepted) {
        {
            std::lock_guard lock(resultMutex_);
            result_.reset();
        }
        progress->abort();
        return;
    }
    {
        std::lock_guard lock(resultMutex_);
        result_ = std::vector<std::string>{};
        protocols_.clear();
    }
    if (!addresses_.empty()) {
        {
            std::lock_guard lock(queueMutex_);
            queue_.assign(addresses_.begin(), addresses_.end());
        }
        progress->setTarget(static_cast<int64_t>(addresses_.size()));
        startThreads(std::min<int>(threads, static_cast<int>(addresses_.size())),
                     "a list of " + std::to_string(addresses_.size()) + " addresses");
        return;
    }
    const auto star = input.find('*');
    if (star == std::string::npos) {
        progress->setTarget(1);
        pollHost(input);
        progress->addProgress(1);
        return;
    }
    {
        std::lock_guard lock(queueMutex_);
        queue_.clear();
        for (int i = 0; i < RANGE_SIZE; ++i)
            queue_.push_back(input.substr(0, star) + std::to_string(i) + input.substr(star + 1));
    }
    progress->setTarget(RANGE_SIZE);
    startThreads(threads, *mode + " subnet");
}

void NetworkScanner::startThreads(int count, const std::string& what) {
    logger().debug("Starting " + std::to_string(count) + " threads for scanning of " + what);
    for (int i = 0; i < count; ++i) progress->startThread([this] { scanThread(); });
}

void NetworkScanner::abortScan() {
    {
        std::lock_guard lock(queueMutex_);
        queue_.clear();
    }
    progress->abort();
}

std::optional<std::string> NetworkScanner::nextAddress() {
    std::lock_guard lock(queueMutex_);
    if (queue_.empty()) return std::nullopt;
    std::string a = std::move(queue_.front());
    queue_.pop_front();
    return a;
}

void NetworkScanner::scanThread() {
    // Every address is queued before the threads start, so an empty queue means the work is
    // shared out: the thread ends instead of looking again.
    while (progress->isRunning()) {
        auto address = nextAddress();
        if (!address) return;
        for (;;) {
            try {
                pollHost(*address);
                break;
            } catch (const std::system_error& e) {
                logger().warning(std::string("Too many open sockets, retry in one second... ") + e.what());
                sysclock().sleep(1);
                if (!progress->isRunning()) break;
            }
        }
        if (!progress->isAborted()) progress->addProgress(1);
    }
}

void NetworkScanner::pollHost(const std::string& address) {
    if (stopped()) return;
    // Probe threads may outlive this call (the other protocol answered first): the counter they
    // share is kept alive by them.
    auto alive = std::make_shared<std::atomic<int>>(0);
    auto launch = [&](void (NetworkScanner::*probe)(const std::string&)) {
        alive->fetch_add(1);
        try {
            progress->startThread([this, probe, address, alive] {
                struct Done {
                    std::atomic<int>& n;
                    ~Done() { n.fetch_sub(1); }
                } done{*alive};
                (this->*probe)(address);
            });
        } catch (...) {
            alive->fetch_sub(1);
            throw;
        }
    };
    if (uses(WEBAPI)) launch(&NetworkScanner::webapiProbe);
    if (uses(IPAPI) && ipapi_key) launch(&NetworkScanner::ipapiProbe);
    while (!listed(address) && alive->load() > 0) sysclock().sleep(0.1);
}

bool NetworkScanner::listed(const std::string& address) const {
    std::lock_guard lock(resultMutex_);
    return result_ && std::find(result_->begin(), result_->end(), address) != result_->end();
}

void NetworkScanner::found(const std::string& address, const char* protocol) {
    std::lock_guard lock(resultMutex_);
    if (!result_) result_ = std::vector<std::string>{};
    if (std::find(result_->begin(), result_->end(), address) == result_->end()) result_->push_back(address);
    protocols_[address].push_back(protocol);
}

void NetworkScanner::webapiProbe(const std::string& address) {
    const std::string body = formEncode(Value::object({{"user", webapi_user}}));
    const double seconds = webapiTimeout();
    std::string caBundle;
    try {
        if (hlapi) caBundle = hlapi->getText(WEBAPI_CA_BUNDLE_KEY, "");
    } catch (const std::invalid_argument&) {
        // A store that does not know the key: the system trust store serves.
    }
    const std::string host = urlHost(address);
    auto reply =
        postUserid("http://" + host + ":" + std::to_string(http_port) + USERID_PATH, body, seconds, caBundle);
    if (!reply) reply = postUserid("https://" + host + USERID_PATH, body, seconds, caBundle);
    if (!reply || reply->status != 200) return;
    const auto fields = formDecode(reply->body);
    if (!fields || !fields->is_object() || !fields->contains("userid")) return;
    logger().debug(address + " WEBAPI connection established");
    found(address, WEBAPI);
}

void NetworkScanner::ipapiProbe(const std::string& address) {
    try {
        IPAPIProtocol client(hlapi, address, Value::object({{"ipapi_key", *ipapi_key}}));
        if (client.conn) found(address, IPAPI);
    } catch (...) {
        // An invalid key, a refused connection, a session under another key: not found.
    }
}

}  // namespace hlapi
