/*
 * Turns a parameter dictionary into a form body in two steps: nested values are first flattened,
 * depth first, into bracketed keys, then each key and value is escaped and the pairs are joined.
 * Escaping comes last, so the brackets made while flattening are encoded too: the key a[b] goes
 * out as a%5Bb%5D.
 */
#include "daemon/api/FormEncoder.h"

#include <string_view>

namespace qv::api {

std::string percentEncode(const std::string& text, const char* alsoKept) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::string_view kept(alsoKept);
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that a UTF-8 byte such as 0xC3 indexes kHex with 12 and 3, giving %C3; a
    // negative char would index outside the table.
    for (unsigned char c : text) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                          (c != 0 && kept.find(static_cast<char>(c)) != std::string_view::npos);
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

namespace {

// One pair before escaping; a missing value stands for null.
struct Pair {
    std::string key;
    // Points into the caller's Dict, so a Pair must not outlive it; formPairs copies the text out
    // before returning.
    const Value* value;
};

// Recurses until it meets a value that is neither dictionary nor array. An empty dictionary or
// array adds no pair, so its key disappears from the form.
void flatten(const std::string& key, const Value& value, std::vector<Pair>& out) {
    if (value.isDict()) {
        // std::map keeps the keys sorted, which the encoding requires at every level.
        for (const auto& [inner, v] : value.dict()) flatten(key + "[" + inner + "]", v, out);
    } else if (value.isArray()) {
        // Elements share one key without an index, so only their order tells them apart.
        for (const auto& element : value.array()) flatten(key + "[]", element, out);
    } else {
        out.push_back({key, &value});
    }
}

}  // namespace

std::vector<std::pair<std::string, std::optional<std::string>>> formPairs(const Dict& parameters) {
    std::vector<Pair> pairs;
    for (const auto& [key, value] : parameters) flatten(key, value, pairs);
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    out.reserve(pairs.size());
    for (const auto& pair : pairs) {
        if (pair.value->isNull()) {
            out.emplace_back(pair.key, std::nullopt);
        } else {
            out.emplace_back(pair.key, pair.value->description());
        }
    }
    return out;
}

std::string encodeForm(const Dict& parameters) {
    std::string out;
    bool first = true;
    for (const auto& [key, value] : formPairs(parameters)) {
        // A flag, not out.empty(): a first pair with an empty key writes nothing yet still
        // needs its separator.
        if (!first) out += '&';
        first = false;
        out += formEscape(key);
        if (value) {
            out += '=';
            out += formEscape(*value);
        }
    }
    return out;
}

}  // namespace qv::api
