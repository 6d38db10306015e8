#include "cli/result_document.h"

namespace kvst::cli {

using hlapi::Value;

namespace {

Value texts(const std::vector<std::string>& items) {
    Value out = Value::array();
    for (const auto& i : items) out.push_back(i);
    return out;
}

void addLists(Value& doc, const std::optional<UnitLists>& lists) {
    doc["unknown_devices"] = lists ? texts(lists->unknown) : Value();
    doc["renumber_devices"] = lists ? texts(lists->renumber) : Value();
}

}  // namespace

Value resultMapValue(const hlapi::ResultMap& results) {
    Value out = Value::object();
    for (const auto& [uid, entry] : results) {
        Value device;
        if (entry.device) device = entry.device->to_json();
        out[uid] = Value::object({{"device", device}, {"data", entry.data}});
    }
    return out;
}

Value failureDocument(const std::string& message, const std::optional<UnitLists>& lists) {
    Value doc = Value::object({{"status", "fail"}, {"message", message}});
    addLists(doc, lists);
    return doc;
}

Value successDocument(const hlapi::ResultMap& results, const UnitLists& lists,
                      const std::optional<hlapi::ValidatedScheme>& refusals) {
    Value doc = Value::object({{"status", "ok"}, {"data", resultMapValue(results)}});
    if (refusals) {
        Value refused = Value::object();
        for (const auto& [uid, entry] : *refusals) {
            if (entry.not_writable.empty()) continue;
            Value pairs = Value::array();
            for (const auto& [name, reason] : entry.not_writable)
                pairs.push_back(Value::array({name, reason}));
            refused[uid] = std::move(pairs);
        }
        doc["not_writable"] = std::move(refused);
    }
    addLists(doc, lists);
    return doc;
}

}  // namespace kvst::cli
