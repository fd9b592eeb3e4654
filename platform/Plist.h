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

// Reads a regular file, without blocking; nullopt when it is missing, unreadable, damaged or
// not a regular file. `error`, when given, is set to why a file that is there could not be
// read just now (an errno: out of descriptors, a permission, an I/O error), else to 0.
std::optional<Value> readFile(const std::string& path, int* error = nullptr);
// Writes the value as XML to a temporary file beside `path` and renames it into place.
bool writeXmlFileAtomically(const std::string& path, const Value& value);

}  // namespace qv::plist
