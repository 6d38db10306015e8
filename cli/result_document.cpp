/*
 * Builds the JSON documents that end a command and writes them to standard output. Each document
 * builder starts an object with "status", adds its own payload and has addLists append the device
 * lists last, so the documents share one tail. finish prints a document and takes the exit status
 * from the lists and the caller's partial flag, not from the document.
 */
#include "cli/result_document.h"

#include <iostream>

#include "cli/exit_status.h"
#include "cli/json_text.h"
#include "hlapi/ordered_json.h"

namespace kvst::cli {

using hlapi::Value;

namespace {

Value texts(const std::vector<std::string>& items) {
    Value out = Value::array();
    for (const auto& i : items) out.push_back(i);
    return out;
}

Value reasons(const std::vector<std::pair<std::string, std::string>>& items) {
    Value out = Value::object();
    // A key that occurs twice keeps its last reason, since the assignment overwrites the earlier
    // one.
    for (const auto& [key, reason] : items) out[key] = reason;
    return out;
}

// Writes the three keys in either case: null without lists, but [] and {} for lists that are
// present and empty, so a reader can tell "not identified" from "nothing found".
void addLists(Value& doc, const std::optional<UnitLists>& lists) {
    doc["unknown_devices"] = lists ? texts(lists->unknown) : Value();
    doc["renumber_devices"] = lists ? texts(lists->renumber) : Value();
    doc["unreachable"] = lists ? reasons(lists->unreachable) : Value();
}

}  // namespace

Value resultMapValue(const hlapi::ResultMap& results) {
    Value out = Value::object();
    for (const auto& [uid, entry] : results) {
        // Stays null for an entry without a device, so the "device" key is there either way.
        Value device;
        if (entry.device) device = entry.device->to_json();
        // uids come unique from the map: appended without a search (a run may cover thousands).
        hlapi::Helper::appendNew(out, uid, Value::object({{"device", device}, {"data", entry.data}}));
    }
    return out;
}

Value failureDocument(const std::string& message, const std::optional<UnitLists>& lists,
                      const std::optional<Value>& data) {
    Value doc = Value::object({{"status", "fail"}, {"message", message}});
    if (data) doc["data"] = *data;
    addLists(doc, lists);
    return doc;
}

Value successDocument(const hlapi::ResultMap& results, const UnitLists& lists,
                      const std::optional<hlapi::ValidatedScheme>& refusals) {
    Value doc = Value::object({{"status", "ok"}, {"data", resultMapValue(results)}});
    if (refusals) {
        Value refused = Value::object();
        for (const auto& [uid, entry] : *refusals) {
            // Units without refusals are left out, so "not_writable" can be {}; the key is absent
            // only when no refusals were passed.
            if (entry.not_writable.empty()) continue;
            Value pairs = Value::array();
            for (const auto& [name, reason] : entry.not_writable)
                pairs.push_back(Value::array({name, reason}));
            hlapi::Helper::appendNew(refused, uid, std::move(pairs));
        }
        doc["not_writable"] = std::move(refused);
    }
    addLists(doc, lists);
    return doc;
}

Value operationDocument(const std::string& operation, const Value& data, const UnitLists& lists) {
    Value doc = Value::object({{"status", "ok"}, {"operation", operation}, {"data", data}});
    addLists(doc, lists);
    return doc;
}

Value planDocument(const std::string& operation, const Value& plan, const UnitLists& lists) {
    Value doc = Value::object({{"status", "plan"}, {"operation", operation}, {"plan", plan}});
    addLists(doc, lists);
    return doc;
}

bool allWritesSucceeded(const hlapi::ResultMap& results) {
    for (const auto& [uid, entry] : results) {
        // Data that is no object counts as a failure, while an empty object or an empty result map
        // passes, as nothing in it failed.
        if (!entry.data.is_object()) return false;
        for (const auto& [name, status] : entry.data.items())
            if (status != true) return false;
    }
    return true;
}

void printDocument(const Value& doc, bool pretty) {
    writeJson(std::cout, doc, pretty);
    std::cout << "\n";
    std::cout.flush();
}

int finish(const Value& doc, const UnitLists& lists, bool partial, bool pretty) {
    printDocument(doc, pretty);
    // Unknown units and units to renumber do not change the status by themselves; a caller that
    // minds them must pass partial.
    return partial || !lists.unreachable.empty() ? EXIT_PARTIAL : EXIT_OK;
}

}  // namespace kvst::cli
