#include "hlapi/result_map.h"

#include "hlapi/uid.h"

namespace hlapi {

// One device order everywhere: the library helpers' uid order.
bool UidOrder::operator()(const std::string& a, const std::string& b) const {
    return Helper::uidLess(a, b);
}

}  // namespace hlapi
