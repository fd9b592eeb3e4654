#pragma once
// Settings values as an administrator reads and writes them on the command line.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/Value.h"

namespace qv::ctl {

// "2026-12-18T08:00:00Z", "2026-12-18 08:00:00+01:00", "2026-12-18T08:00:00.5-0500",
// "2026-12-18T08:00Z" or "2026-12-18" (midnight); a time without an offset is UTC.
std::optional<Date> parseIsoDate(const std::string& text);
// "2026-12-18T08:00:00Z" (fractions of a second when there are any).
std::string formatIsoDate(Date date);

// The value of `defaults write KEY <type> <text>`; nullopt with `error` set when the text does
// not fit the type. Types: -bool, -int, -string, -date, -dict (a JSON object).
std::optional<Value> parseTypedValue(const std::string& type, const std::string& text,
                                     std::string* error);

// A JSON value as a settings value: ISO 8601 texts under "startTime" and "endTime" become
// dates. nullopt with `error` set for null and for a date entry that is not a date.
std::optional<Value> valueFromJson(const nlohmann::json& j, std::string* error);

// For --json: dates as ISO 8601 texts, data as base64, numbers that are not finite as null.
nlohmann::json valueToJson(const Value& value);

// The readable form: dictionaries and arrays in the old property-list notation, texts quoted
// inside them, dates as "YYYY-MM-DD HH:MM:SS +0000".
std::string formatValue(const Value& value, int indent = 0);

}  // namespace qv::ctl
