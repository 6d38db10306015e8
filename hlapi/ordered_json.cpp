#include "hlapi/ordered_json.h"

#include <stdexcept>

namespace hlapi::Helper {

void appendNew(Value& object, std::string key, Value value) {
    if (!object.is_object()) throw std::invalid_argument("appendNew: not a map");
    auto& members = static_cast<Value::object_t::Container&>(object.get_ref<Value::object_t&>());
    members.emplace_back(std::move(key), std::move(value));
}

std::unordered_map<std::string_view, const Value*> memberIndex(const Value& object) {
    std::unordered_map<std::string_view, const Value*> index;
    if (!object.is_object()) return index;
    index.reserve(object.size());
    for (const auto& member : object.get_ref<const Value::object_t&>())
        index.emplace(member.first, &member.second);
    return index;
}

Value orderedMap(std::vector<std::pair<std::string, Value>> members) {
    // First pass: for the first member of each name, the position of that name's last member.
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::vector<std::size_t> lastOf(members.size(), none);
    {
        std::unordered_map<std::string_view, std::size_t> first;
        first.reserve(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
            auto [at, fresh] = first.try_emplace(members[i].first, i);
            lastOf[at->second] = i;
        }
    }
    Value out = Value::object();
    auto& kept = static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>());
    for (std::size_t i = 0; i < members.size(); ++i)
        if (lastOf[i] != none)
            kept.emplace_back(std::move(members[i].first), std::move(members[lastOf[i]].second));
    return out;
}

namespace {

// Builds the value as the parser reports it: the members of each open map are collected and
// made a map (orderedMap) when it closes.
class OrderedBuilder : public nlohmann::json_sax<Value> {
public:
    Value result() { return std::move(root_); }

    bool null() override { return put(Value(nullptr)); }
    bool boolean(bool v) override { return put(Value(v)); }
    bool number_integer(number_integer_t v) override { return put(Value(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Value(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
    bool string(string_t& v) override { return put(Value(std::move(v))); }
    bool binary(binary_t& v) override { return put(Value::binary(std::move(v))); }
    bool start_object(std::size_t) override {
        open_.push_back({true, {}, Value(), {}});
        return true;
    }
    bool key(string_t& name) override {
        open_.back().name = std::move(name);
        return true;
    }
    bool end_object() override {
        Open done = std::move(open_.back());
        open_.pop_back();
        return put(orderedMap(std::move(done.members)));
    }
    bool start_array(std::size_t) override {
        open_.push_back({false, {}, Value::array(), {}});
        return true;
    }
    bool end_array() override {
        Open done = std::move(open_.back());
        open_.pop_back();
        return put(std::move(done.elements));
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& failure) override {
        if (auto* p = dynamic_cast<const Value::parse_error*>(&failure)) throw *p;
        if (auto* o = dynamic_cast<const Value::out_of_range*>(&failure)) throw *o;
        throw std::runtime_error(failure.what());
    }

private:
    struct Open {
        bool map;
        std::vector<std::pair<std::string, Value>> members;  // of a map
        Value elements;                                      // of an array
        std::string name;                                    // of the map member being read
    };

    bool put(Value v) {
        if (open_.empty()) {
            root_ = std::move(v);
        } else if (open_.back().map) {
            open_.back().members.emplace_back(std::move(open_.back().name), std::move(v));
        } else {
            open_.back().elements.push_back(std::move(v));
        }
        return true;
    }

    Value root_;
    std::vector<Open> open_;
};

}  // namespace

Value parseOrderedJson(std::string_view text) {
    // The parser takes a NUL byte for the end of the text and would ignore whatever follows it.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        throw Value::parse_error::create(101, nul + 1, "syntax error: a NUL byte in the text",
                                         static_cast<const Value*>(nullptr));
    OrderedBuilder builder;
    Value::sax_parse(text.begin(), text.end(), &builder);
    return builder.result();
}

}  // namespace hlapi::Helper
