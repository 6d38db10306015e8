#pragma once
// The one value type of the library: a register value, a register group map, a configuration
// value, form fields and JSON documents. null means "no value"; integers and reals stay apart.
#include <nlohmann/json.hpp>

namespace hlapi {

using Value = nlohmann::ordered_json;

}  // namespace hlapi
