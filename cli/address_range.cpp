/*
 * Turns a comma-separated list of addresses, wildcards and CIDR subnets into one flat list of
 * addresses. expandRange cuts the text into entries, entryAddresses tells the form of each by its
 * characters, and wildcard or subnet computes the addresses. A fault travels back as text in
 * Entry, and the first one ends the whole expansion, so the caller gets the full list or none.
 */
#include "cli/address_range.h"

#include <cstdint>
#include <cstdio>
#include <set>
#include <sstream>

#include "hlapi/helper.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/text.h"

namespace kvst::cli {

namespace {

// The entries of a list separated by ",", spaces and tabs around each removed; an empty entry
// stays.
std::vector<std::string> entriesOf(const std::string& range) {
    std::vector<std::string> entries;
    std::istringstream in(range);
    for (std::string entry; std::getline(in, entry, ',');)
        entries.emplace_back(hlapi::trimBlanks(entry, " \t"));
    // getline yields nothing for an empty text and no empty piece after a final comma, so that
    // piece is added here: "a," becomes "a" and "", which entryAddresses refuses.
    if (range.empty() || range.back() == ',') entries.emplace_back();
    return entries;
}

bool isIPv4(const std::string& text) {
    return hlapi::Helper::parseIP(text) == std::optional<std::string>("IPv4");
}

// text: an IPv4 address as parseIP accepts it (octets of one to three digits).
uint32_t ipv4Number(const std::string& text) {
    unsigned octets[4] = {0, 0, 0, 0};
    std::sscanf(text.c_str(), "%u.%u.%u.%u", &octets[0], &octets[1], &octets[2], &octets[3]);
    return (octets[0] << 24) | (octets[1] << 16) | (octets[2] << 8) | octets[3];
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

// Cuts only the star, so the base keeps its dot: "10.1.2.*" gives "10.1.2." followed by 0 to 254.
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
    // Checked before the shift below, whose count thus stays at 16 or less.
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
    // The star must be the only one and stand last; with 0 in its place parseIP judges the rest.
    // "10.1.*.*" fails here and ends in the fault below.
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
    for (const auto& entry : entriesOf(range)) {
        Entry e = entryAddresses(entry);
        if (!e.fault.empty()) {
            if (fault) *fault = e.fault;
            return std::nullopt;
        }
        for (auto& a : e.addresses)
            if (seen.insert(a).second) out.push_back(std::move(a));
        // Tested after each entry, so a long list of subnets stops at the one that passes the
        // limit instead of being expanded in full.
        if (out.size() > MAX_RANGE_ADDRESSES) {
            if (fault) *fault = "\"" + range + "\" stands for more than 65536 addresses";
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace kvst::cli
