/*
 * Finds the hosts that answer by WEBAPI or IPAPI, for one address, a range with one star or a
 * list. A single address is polled on the calling thread; otherwise startSweep fills queue_, a
 * sweep thread settles the slots as Answered or Silent by trying to connect, and scan threads take
 * settled slots and probe the answered ones. pollHost runs one thread per protocol in use and
 * returns at the first success or when all have ended. queueMutex_ guards the queue and
 * sweepOver_, resultMutex_ the results, and the progress tracker tells the threads when to stop.
 */
#include "hlapi/network_scanner.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include "hlapi/clock.h"
#include "hlapi/communication/connect_sweep.h"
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
constexpr uint16_t HTTPS_PORT = 443;
// Descriptors kept free while a range is swept: the program's own, and per scan thread those of
// its two probes (a connection each, and what libcurl opens beside).
constexpr size_t SWEEP_RESERVE = 64;
constexpr size_t PROBE_DESCRIPTORS = 4;

std::string withZeros(std::string text) {
    std::replace(text.begin(), text.end(), '*', '0');
    return text;
}

// The star becomes a digit so that a range can be judged like an address: a.b.c.* is parsed as
// a.b.c.0.
std::optional<std::string> modeOf(const std::string& input) {
    return Helper::parseIP(withZeros(input));
}

std::string joinedList(const std::vector<std::string>& addresses) {
    std::string text;
    for (const auto& a : addresses) text += (text.empty() ? "" : ",") + a;
    return text;
}

// One bad entry refuses the whole list, as does an empty one. Stars are not expanded here.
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
    // The default of 52 gives 26 threads; a setting of 1 would divide to 0 and is raised to 1.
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
    // The empty header keeps libcurl from sending "Expect: 100-continue" and waiting for an answer
    // before it sends the body.
    headers = curl_slist_append(headers, "Expect:");
    ProbeReply reply;
    device_http::setRequestOptions(curl, url, seconds, caBundle, headers, &reply.body);
    device_http::setPostBody(curl, body);
    const CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // libcurl does not copy the header list, so the list is freed only after the handle that
    // refers to it.
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    if (code != CURLE_OK) return std::nullopt;
    return reply;
}

// An IPv6 address needs brackets in a URL, or its colons could not be told from the one before the
// port.
std::string urlHost(const std::string& address) {
    return Helper::parseIP(address) == std::optional<std::string>("IPv6") ? "[" + address + "]" : address;
}

}  // namespace

// mode is computed from the member input, and inputAccepted from both, so these members must stay
// declared in that order.
NetworkScanner::NetworkScanner(const ConfigProvider* config, std::string input_, int http_port_,
                               std::string webapi_user_, std::optional<Secret> ipapi_key_,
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

// Several initialisers read list before addresses_ takes it over, so addresses_ must stay declared
// behind them. mode is that of the first address alone.
NetworkScanner::NetworkScanner(const ConfigProvider* config, std::vector<std::string> list, int http_port_,
                               std::string webapi_user_, std::optional<Secret> ipapi_key_,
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
    // The threads hold a bare this and must be over before the members go. Aborting first makes
    // them leave at their next look at the tracker.
    if (progress->isRunning()) abortScan();
    progress->closeThreads();
}

// A copy made under the lock, so it can be taken during a scan and then holds the hosts found so
// far. There is no value after a refused input.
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
    // A refused input ends as an abort without a result, whereas an accepted one starts from an
    // empty list, so "nothing found" can be told from "not scanned".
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
        progress->setTarget(static_cast<int64_t>(addresses_.size()));
        startSweep(addresses_, std::min<int>(threads, static_cast<int>(addresses_.size())),
                   "a list of " + std::to_string(addresses_.size()) + " addresses");
        return;
    }
    const auto star = input.find('*');
    // A single address needs neither queue nor sweep, and the caller is blocked until pollHost
    // returns.
    if (star == std::string::npos) {
        progress->setTarget(1);
        pollHost(input);
        progress->addProgress(1);
        return;
    }
    // The star may stand in any group: a.b.*.d gives a.b.0.d, a.b.1.d and so on up to RANGE_SIZE -
    // 1.
    std::vector<std::string> range;
    for (int i = 0; i < RANGE_SIZE; ++i)
        range.push_back(input.substr(0, star) + std::to_string(i) + input.substr(star + 1));
    progress->setTarget(RANGE_SIZE);
    startSweep(range, threads, *mode + " subnet");
}

void NetworkScanner::startSweep(const std::vector<std::string>& addresses, int count,
                                const std::string& what) {
    {
        // The queue is complete before the first thread starts and keeps its size during the
        // sweep, so the indexes the sweep reports to settled fit its slots.
        std::lock_guard lock(queueMutex_);
        queue_.clear();
        sweepOver_ = false;
        for (const auto& a : addresses) queue_.push_back({a});
    }
    logger().debug("Starting " + std::to_string(count) + " threads for scanning of " + what);
    progress->startThread([this] { sweepThread(); });
    for (int i = 0; i < count; ++i) progress->startThread([this] { scanThread(); });
}

void NetworkScanner::abortScan() {
    {
        // With every slot taken pickLocked finds nothing more, and the notification spares waiting
        // threads the rest of their timeout.
        std::lock_guard lock(queueMutex_);
        for (auto& slot : queue_) slot.taken = true;
    }
    progress->abort();
    queueChanged_.notify_all();
}

std::vector<uint16_t> NetworkScanner::probePorts() const {
    std::vector<uint16_t> ports;
    if (uses(WEBAPI)) {
        // An http_port out of range is left out, but the HTTPS port stays, as webapiProbe falls
        // back to it.
        if (http_port >= 1 && http_port <= 65535) ports.push_back(static_cast<uint16_t>(http_port));
        ports.push_back(HTTPS_PORT);
    }
    if (uses(IPAPI) && ipapi_key) {
        const double port =
            hlapi ? hlapi->getReal("ipapi_port", IPAPIProtocol::DEFAULT_PORT) : IPAPIProtocol::DEFAULT_PORT;
        // Checked as a real number before it is narrowed to 16 bits; a setting out of range gives
        // the default port.
        ports.push_back(port >= 1 && port <= 65535 ? static_cast<uint16_t>(port)
                                                   : IPAPIProtocol::DEFAULT_PORT);
    }
    return ports;
}

double NetworkScanner::connectTimeout() const {
    // As long as the probes themselves would wait for a connection.
    double seconds = 0;
    if (uses(WEBAPI)) seconds = std::max(seconds, webapiTimeout());
    if (uses(IPAPI) && ipapi_key) seconds = std::max(seconds, IPAPIProtocol::CONNECT_TIMEOUT);
    return seconds;
}

void NetworkScanner::sweepThread() {
    std::vector<std::string> addresses;
    {
        std::lock_guard lock(queueMutex_);
        for (const auto& slot : queue_) addresses.push_back(slot.address);
    }
    // The probes of the scan threads need descriptors of their own meanwhile.
    const size_t reserve = SWEEP_RESERVE + PROBE_DESCRIPTORS * static_cast<size_t>(threads);
    // With 26 scan threads the reserve is 64 + 4 * 26 = 168 descriptors.
    ConnectSweep sweep(probePorts(), sysclock().real(connectTimeout()), ConnectSweep::socketBudget(reserve));
    // Raises sweepOver_ on leaving the function, also after an exception. The guard is destroyed
    // after the catch block, so pending slots have already become Answered by then; in the other
    // order a scan thread could find nothing to take and leave them unprobed.
    struct Over {
        NetworkScanner& s;
        ~Over() {
            {
                std::lock_guard lock(s.queueMutex_);
                s.sweepOver_ = true;
            }
            s.queueChanged_.notify_all();
        }
    } over{*this};
    try {
        sweep.run(
            addresses, [this](size_t index, bool answered) { settled(index, answered); },
            [this] { return !progress->isRunning(); });
    } catch (const std::exception& e) {
        // Without the sweep every address left is probed, as if it had answered.
        logger().warning("Connect sweep of " + input + " failed, probing every address: " + e.what());
        std::lock_guard lock(queueMutex_);
        for (auto& slot : queue_)
            if (slot.state == Slot::State::Pending) slot.state = Slot::State::Answered;
    }
}

void NetworkScanner::settled(size_t index, bool answered) {
    bool takeable = answered;
    {
        std::lock_guard lock(queueMutex_);
        if (index >= queue_.size()) return;
        queue_[index].state = answered ? Slot::State::Answered : Slot::State::Silent;
        // A silent address matters to a waiting thread only at the front: the thread that takes
        // it goes on with the settled ones behind it by itself.
        takeable = takeable || std::find_if(queue_.begin(), queue_.end(), [](const Slot& s) {
                                   return !s.taken;
                               }) == queue_.begin() + static_cast<long>(index);
    }
    if (takeable) queueChanged_.notify_one();
}

// The caller holds queueMutex_. The first untaken slot is handed out once it is settled, and until
// then the first answered one behind it. For the states taken, Pending, Silent, Answered the pick
// is index 3; when index 1 then turns Silent, it is next, followed by index 2. Silent slots can
// wait like this because they need no probe.
std::optional<size_t> NetworkScanner::pickLocked() const {
    size_t first = 0;
    while (first < queue_.size() && queue_[first].taken) ++first;
    if (first == queue_.size()) return std::nullopt;
    if (queue_[first].state != Slot::State::Pending) return first;
    for (size_t i = first + 1; i < queue_.size(); ++i)
        if (!queue_[i].taken && queue_[i].state == Slot::State::Answered) return i;
    return std::nullopt;
}

std::optional<NetworkScanner::Slot> NetworkScanner::nextAddress() {
    std::unique_lock lock(queueMutex_);
    for (;;) {
        if (!progress->isRunning()) return std::nullopt;
        if (auto pick = pickLocked()) {
            // Marked under the same lock that picked it, so no two threads get one slot. The
            // caller gets a copy, as it works on it without the lock.
            queue_[*pick].taken = true;
            return queue_[*pick];
        }
        const bool left = std::any_of(queue_.begin(), queue_.end(), [](const Slot& s) { return !s.taken; });
        // What is left can become available only while the sweep still settles slots; after that,
        // waiting would bring nothing new.
        if (!left || sweepOver_) return std::nullopt;
        // Woken by the sweep; the limit only bounds how late a stopped tracker is noticed.
        queueChanged_.wait_for(lock, std::chrono::milliseconds(100));
    }
}

void NetworkScanner::scanThread() {
    while (progress->isRunning()) {
        auto slot = nextAddress();
        if (!slot) return;
        // An address that accepted no connection is settled by the sweep: nothing to probe.
        while (slot->state == Slot::State::Answered) {
            try {
                pollHost(slot->address);
                break;
            } catch (const std::system_error& e) {
                // pollHost passes on the failure to start a probe thread. The same address is then
                // tried again instead of being lost.
                logger().warning(std::string("Too many open sockets, retry in one second... ") + e.what());
                sysclock().sleep(1);
                if (!progress->isRunning()) break;
            }
        }
        // Silent addresses count as well, since the target is the number of all addresses.
        if (!progress->isAborted()) progress->addProgress(1);
    }
}

// Returns once the address is listed, so the slower probe may still add its protocol after the
// address has been counted.
void NetworkScanner::pollHost(const std::string& address) {
    if (stopped()) return;
    // Probe threads may outlive this call (the other protocol answered first): the counter they
    // share is kept alive by them.
    auto alive = std::make_shared<std::atomic<int>>(0);
    auto launch = [&](void (NetworkScanner::*probe)(const std::string&)) {
        // Counted before the thread starts; if the probe counted itself, the wait below could see
        // 0 too early and give up on the host.
        alive->fetch_add(1);
        try {
            progress->startThread([this, probe, address, alive] {
                struct Done {
                    NetworkScanner& s;
                    std::atomic<int>& n;
                    ~Done() {
                        {
                            // The lock keeps the decrement from falling between the waiter's check
                            // and its sleep, where the notification would be lost.
                            std::lock_guard lock(s.resultMutex_);
                            n.fetch_sub(1);
                        }
                        s.probeChanged_.notify_all();
                    }
                } done{*this, *alive};
                (this->*probe)(address);
            });
        } catch (...) {
            // No probe thread came into being to run Done, so the count is taken back here.
            alive->fetch_sub(1);
            throw;
        }
    };
    if (uses(WEBAPI)) launch(&NetworkScanner::webapiProbe);
    if (uses(IPAPI) && ipapi_key) launch(&NetworkScanner::ipapiProbe);
    std::unique_lock lock(resultMutex_);
    // With no protocol in use nothing was launched, the count is 0 and the wait ends at once.
    probeChanged_.wait(lock, [&] { return listedLocked(address) || alive->load() == 0; });
}

bool NetworkScanner::listedLocked(const std::string& address) const {
    return result_ && std::find(result_->begin(), result_->end(), address) != result_->end();
}

void NetworkScanner::found(const std::string& address, const char* protocol) {
    {
        std::lock_guard lock(resultMutex_);
        if (!result_) result_ = std::vector<std::string>{};
        // Both probes may report the same host: it is listed once, while its protocols are kept in
        // the order they answered.
        if (!listedLocked(address)) result_->push_back(address);
        protocols_[address].push_back(protocol);
    }
    probeChanged_.notify_all();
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
    // HTTPS is tried only when the plain request got no reply at all. A reply with another status,
    // such as 404, ends the probe as not found.
    if (!reply) reply = postUserid("https://" + host + USERID_PATH, body, seconds, caBundle);
    if (!reply || reply->status != 200) return;
    const auto fields = formDecode(reply->body);
    // Status 200 alone would let in other web servers; the host counts only if the decoded form
    // has a userid field, whatever its value.
    if (!fields || !fields->is_object() || !fields->contains("userid")) return;
    logger().debug(address + " WEBAPI connection established");
    found(address, WEBAPI);
}

void NetworkScanner::ipapiProbe(const std::string& address) {
    try {
        ConnectionParams params;
        params.ipapi_key = ipapi_key;
        // Constructing the client is the whole test, and conn tells whether it worked. The client
        // is local, so it is gone when the try block ends.
        IPAPIProtocol client(hlapi, address, params);
        if (client.conn) found(address, IPAPI);
    } catch (...) {
        // An invalid key, a refused connection, a session under another key: not found.
    }
}

}  // namespace hlapi
