#pragma once
// Reading fields out of decoded management API answers with the lenient value
// conversions the records rely on: numbers from numbers, booleans or numeric texts,
// texts only from texts.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/Value.h"

namespace qv::account::json_reading {

// The member `key` of an object, or nullptr when `object` is not an object or lacks it.
const nlohmann::json* member(const nlohmann::json& object, const std::string& key);
// The member when it is itself an object; an empty object otherwise.
const nlohmann::json& objectMember(const nlohmann::json& object, const std::string& key);

// A scalar JSON value as a property-list value (objects and arrays give null).
Value scalarValue(const nlohmann::json& value);

// Missing or unconvertible members give 0 / false.
std::int64_t integerMember(const nlohmann::json& object, const std::string& key);
bool boolMember(const nlohmann::json& object, const std::string& key);
double doubleMember(const nlohmann::json& object, const std::string& key);
// A text member taken as it is; any other kind of value counts as absent.
std::optional<std::string> stringMember(const nlohmann::json& object, const std::string& key);

// A property-list dictionary (the managed configuration) as a JSON object, so that the
// records read it with the same rules. Dates become seconds since 1970; data becomes null.
nlohmann::json toJson(const Value& value);

}  // namespace qv::account::json_reading
