#include "cli/address_range.h"

#include <cstdint>
#include <set>

#include "hlapi/helper.h"
#include "hlapi/kvdm/register_helper.h"

namespace kvst::cli {

namespace {

std::vector<std::string> split(const std::string& text, char at) {
    std::vector<std::string> parts;
    std::string::size_type from = 0;
    for (;;) {
        const auto next = text.find(at, from);
        parts.push_back(text.substr(from, next - from));
        if (next == std::string::npos) return parts;
        from = next + 1;
    }
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool isIPv4(const std::string& text) {
    return hlapi::Helper::parseIP(text) == std::optional<std::string>("IPv4");
}

uint32_t ipv4Number(const std::string& text) {
    uint32_t n = 0;
    for (const auto& part : split(text, '.')) n = (n << 8) | static_cast<uint32_t>(std::stoul(part));
    return n;
}

std::string ipv4Text(uint32_t n) {
    return std::to_string(n >> 24) + "." + std::to_string((n >> 16) & 0xFF) + "." +
           std::to_string((n >> 8) & 0xFF) + "." + std::to_string(n & 0xFF);
}

// The addresses of one entry, or a fault text.
struct Entry {
    std::vector<std::string> addresses;
    std::string fault;
};

Entry wildcard(const std::string& entry) {
    Entry out;
    const std::string base = entry.substr(0, entry.size() - 1);
    for (int last = 0; last < 255; ++last) out.addresses.push_back(base + std::to_string(last));
    return out;
}

Entry subnet(const std::string& entry) {
    const auto slash = entry.find('/');
    const std::string network = entry.substr(0, slash);
    const auto bits = hlapi::RegisterHelper::parseDecimalInteger(entry.substr(slash + 1));
    if (!isIPv4(network)) return {{}, "\"" + entry + "\": only IPv4 subnets can be scanned"};
    if (!bits || *bits < 16 || *bits > 32)
        return {{}, "\"" + entry + "\": the prefix length must be 16 to 32 (at most 65536 addresses)"};
    const uint32_t size = *bits == 32 ? 1u : (1u << (32 - *bits));
    const uint32_t first = ipv4Number(network) & ~(size - 1);
    // Up to /30 the first and the last address are the network's own and its broadcast address.
    const uint32_t skip = size > 2 ? 1 : 0;
    Entry out;
    for (uint32_t i = skip; i < size - skip; ++i) out.addresses.push_back(ipv4Text(first + i));
    return out;
}

Entry entryAddresses(const std::string& entry) {
    if (entry.empty()) return {{}, "an empty entry"};
    if (entry.find('/') != std::string::npos) return subnet(entry);
    if (entry.size() > 2 && entry.compare(entry.size() - 2, 2, ".*") == 0 &&
        entry.find('*') == entry.size() - 1 && isIPv4(entry.substr(0, entry.size() - 1) + "0"))
        return wildcard(entry);
    if (entry.find('*') == std::string::npos && hlapi::Helper::parseIP(entry)) return {{entry}, ""};
    return {{},
            "\"" + entry + "\" is not an address, a \"*\" range (10.1.2.*) or a CIDR subnet (10.1.2.0/24)"};
}

}  // namespace

std::optional<std::vector<std::string>> expandRange(const std::string& range, std::string* fault) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& piece : split(range, ',')) {
        const std::string entry = trimmed(piece);
        Entry e = entryAddresses(entry);
        if (!e.fault.empty()) {
            if (fault) *fault = e.fault;
            return std::nullopt;
        }
        for (auto& a : e.addresses)
            if (seen.insert(a).second) out.push_back(std::move(a));
        if (out.size() > MAX_RANGE_ADDRESSES) {
            if (fault) *fault = "\"" + range + "\" stands for more than 65536 addresses";
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace kvst::cli
