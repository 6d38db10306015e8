#pragma once
// The RANGE of --discover written out as the single addresses to probe.
#include <optional>
#include <string>
#include <vector>

namespace kvst::cli {

// Most addresses one RANGE may stand for (a /16 subnet).
inline constexpr size_t MAX_RANGE_ADDRESSES = 65536;

// RANGE is an IPv4 or IPv6 address, an IPv4 range with "*" as its last number (10.1.2.* stands
// for 10.1.2.0 to 10.1.2.254, as the library's scanner takes it), an IPv4 CIDR subnet of at
// least /16 (its host addresses: without the network and broadcast addresses up to /30, both
// addresses of a /31, the one of a /32), or a list of these separated by ",". Each address
// once, in the order written. No value for anything else, an empty entry, or more than
// MAX_RANGE_ADDRESSES addresses; fault then names the entry.
std::optional<std::vector<std::string>> expandRange(const std::string& range, std::string* fault = nullptr);

}  // namespace kvst::cli
