#include "hlapi/result_map.h"

#include <arpa/inet.h>

#include <array>
#include <tuple>

namespace hlapi {

namespace {
struct UidKey {
    int family = 2;  // 0 IPv4, 1 IPv6, 2 other
    std::array<unsigned char, 16> bytes{};
    std::string text;
    long long unit = -1;
};

UidKey keyOf(const std::string& uid) {
    UidKey key;
    auto hash = uid.rfind('#');
    std::string address = hash == std::string::npos ? uid : uid.substr(0, hash);
    if (hash != std::string::npos) {
        const std::string unit = uid.substr(hash + 1);
        if (!unit.empty() && unit.size() < 10 && unit.find_first_not_of("0123456789") == std::string::npos)
            key.unit = std::stoll(unit);
    }
    if (inet_pton(AF_INET, address.c_str(), key.bytes.data()) == 1) {
        key.family = 0;
    } else if (inet_pton(AF_INET6, address.c_str(), key.bytes.data()) == 1) {
        key.family = 1;
    } else {
        key.text = address;
    }
    return key;
}
}  // namespace

bool UidOrder::operator()(const std::string& a, const std::string& b) const {
    if (a == b) return false;
    UidKey ka = keyOf(a), kb = keyOf(b);
    // The full uid text breaks ties between uids whose unit part is not a number.
    return std::tie(ka.family, ka.bytes, ka.text, ka.unit, a) <
           std::tie(kb.family, kb.bytes, kb.text, kb.unit, b);
}

}  // namespace hlapi
