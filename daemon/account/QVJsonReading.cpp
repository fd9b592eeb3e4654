/*
 * Reads JSON leniently: a missing key or a parent that is not an object gives none, 0, false or an
 * empty object instead of an exception. The typed readers find their value through member(), and
 * the numeric and boolean ones then convert it through scalarValue(). toJson() goes the other way,
 * from a Value tree to JSON, and loses some types on the way.
 */
#include "daemon/account/QVJsonReading.h"

namespace qv::account::json_reading {

// The pointer refers into the caller's document and holds only while that lives unchanged. A key
// whose value is null gives a pointer to that null, not nullptr, so callers that care must test
// both.
const nlohmann::json* member(const nlohmann::json& object, const std::string& key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const nlohmann::json& objectMember(const nlohmann::json& object, const std::string& key) {
    // Static because the function returns a reference: the fallback must outlive the call.
    static const nlohmann::json empty = nlohmann::json::object();
    const nlohmann::json* m = member(object, key);
    return m && m->is_object() ? *m : empty;
}

Value scalarValue(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            return Value(value.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return Value(static_cast<long long>(value.get<std::int64_t>()));
        case nlohmann::json::value_t::number_unsigned: {
            std::uint64_t u = value.get<std::uint64_t>();
            // The JSON parser stores non-negative integers as unsigned, so ordinary ids pass here
            // unchanged. Larger ones are capped: 9223372036854775808 becomes 9223372036854775807,
            // where a plain cast would turn negative.
            return Value(static_cast<long long>(u > INT64_MAX ? INT64_MAX : u));
        }
        case nlohmann::json::value_t::number_float:
            return Value(value.get<double>());
        case nlohmann::json::value_t::string:
            return Value(value.get<std::string>());
        default:
            // Null, arrays and objects have no scalar form and become the empty Value.
            return Value();
    }
}

std::int64_t integerMember(const nlohmann::json& object, const std::string& key) {
    const nlohmann::json* m = member(object, key);
    // A stored 0 and a missing key look the same to the caller; use member() to tell them apart.
    return m ? scalarValue(*m).integerValue() : 0;
}

bool boolMember(const nlohmann::json& object, const std::string& key) {
    const nlohmann::json* m = member(object, key);
    return m ? scalarValue(*m).boolValue() : false;
}

double doubleMember(const nlohmann::json& object, const std::string& key) {
    const nlohmann::json* m = member(object, key);
    return m ? scalarValue(*m).doubleValue() : 0;
}

std::optional<std::string> stringMember(const nlohmann::json& object, const std::string& key) {
    const nlohmann::json* m = member(object, key);
    // Stricter than the numeric readers: nothing is converted, so the number 5 gives none, not
    // "5". An empty string stays an empty string.
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

// std::visit needs an overload for each type a Value can hold, so a new one must be added here
// too.
nlohmann::json toJson(const Value& value) {
    struct Visitor {
        nlohmann::json operator()(std::monostate) const { return nullptr; }
        nlohmann::json operator()(bool b) const { return b; }
        nlohmann::json operator()(std::int64_t i) const { return i; }
        nlohmann::json operator()(double d) const { return d; }
        nlohmann::json operator()(const std::string& s) const { return s; }
        // Dates become plain numbers and cannot be told from other numbers afterwards.
        nlohmann::json operator()(Date d) const { return d.secondsSince1970; }
        // Bytes become null, but their array position or dictionary key remains.
        nlohmann::json operator()(const Data&) const { return nullptr; }
        nlohmann::json operator()(const Array& a) const {
            nlohmann::json out = nlohmann::json::array();
            for (const Value& v : a) out.push_back(toJson(v));
            return out;
        }
        nlohmann::json operator()(const Dict& d) const {
            nlohmann::json out = nlohmann::json::object();
            for (const auto& [k, v] : d) out[k] = toJson(v);
            return out;
        }
    };
    return std::visit(Visitor{}, value.storage());
}

}  // namespace qv::account::json_reading
