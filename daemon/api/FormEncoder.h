#pragma once
// The form encoding of management API parameters: key=value pairs joined with "&",
// ordered by key, percent-encoded as UTF-8.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Value.h"

namespace qv::api {

// Percent-encodes every byte except ASCII letters, digits, "-", ".", "_", "~" and the
// characters of `alsoKept`.
std::string percentEncode(const std::string& text, const char* alsoKept);

// Percent-encodes every byte except ASCII letters, digits and - . _ ~ / ?
inline std::string formEscape(const std::string& text) {
    return percentEncode(text, "/?");
}

// The flattened pairs in encoding order, not yet escaped; nullopt stands for a null value.
std::vector<std::pair<std::string, std::optional<std::string>>> formPairs(const Dict& parameters);

// A nested dictionary contributes "outer[inner]" keys, an array "key[]" keys in order,
// a null value the key alone without "=".
std::string encodeForm(const Dict& parameters);

}  // namespace qv::api
