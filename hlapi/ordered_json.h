#pragma once
// Maps that keep their members in order, built and read in time proportional to their size:
// ordered_json inserts and looks up by searching from the first member, which makes a map of
// many members (a large device cache, a result of many units) quadratic to build or to parse.
// Stateless, safe from any thread.
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hlapi/value.h"

namespace hlapi::Helper {

// Appends a member known not to be in the map yet. ordered_json's own insertion searches the
// whole map first, which makes building a map of many members quadratic. Throws
// std::invalid_argument when object is not a map.
void appendNew(Value& object, std::string key, Value value);

// Name -> member, for many lookups in a map that may hold many members (ordered_json searches
// from the start at every lookup). Valid while the map is neither changed nor moved.
std::unordered_map<std::string_view, const Value*> memberIndex(const Value& object);

// A map of the members in their order, a repeated name keeping its first place and taking its
// last value (as ordered_json's own insertion does), in time proportional to their number.
Value orderedMap(std::vector<std::pair<std::string, Value>> members);

// The JSON text as a value with the members of each map in the order of the text, repeated names
// treated as orderedMap does, in time proportional to the text's length however many members a
// map holds (ordered_json's own parser takes time quadratic in them). Throws
// nlohmann::json::exception (parse_error, out_of_range) for a text that is not JSON.
Value parseOrderedJson(std::string_view text);

}  // namespace hlapi::Helper
