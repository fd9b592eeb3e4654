#pragma once
// Small text helpers shared by the account records' descriptions and operations.

#include <optional>
#include <string>

namespace qv::account::record_text {

// "%@" of an optional text: the text, or "(null)".
inline std::string describe(const std::optional<std::string>& text) {
    return text ? *text : std::string("(null)");
}

// ASCII lower case; other bytes are left as they are.
std::string lowercased(const std::string& text);

// Removes blanks (spaces and tabs) from both ends.
std::string trimmedBlanks(const std::string& text);

// A URL text as the platform's URL parser would accept it; none when it cannot be parsed.
std::optional<std::string> parsedUrl(const std::string& text);

}  // namespace qv::account::record_text
