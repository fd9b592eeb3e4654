#pragma once
// Property-list files (XML or binary) to and from Value, through libplist.

#include <optional>
#include <string>

#include "platform/Value.h"

namespace qv::plist {

// Reads an XML or binary property list; nullopt when the bytes are not one.
std::optional<Value> parse(const std::string& bytes);
std::string toXml(const Value& value);
std::string toBinary(const Value& value);

// Reads a file; nullopt when it is missing, unreadable or damaged.
std::optional<Value> readFile(const std::string& path);
// Writes the value as XML to a temporary file beside `path` and renames it into place.
bool writeXmlFileAtomically(const std::string& path, const Value& value);

}  // namespace qv::plist
