/*
 * Matches a request line against the single route. The target loses its query, is percent-decoded,
 * split at its second slash, and both parts are checked against character lists; a failed step
 * gives nullopt.
 */
#include "daemon/server/QVRouteMatcher.h"

#include <fmt/format.h>

namespace qv {

namespace {

bool isAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// '%' is tested after decoding, so a token holds one only where the target had "%25".
bool isTokenChar(char c) {
    return isAlnum(c) || c == '+' || c == '-' || c == '_' || c == '%';
}

bool isNameChar(char c) {
    return isAlnum(c) || c == '-' || c == '.';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string_view QVRouteMatcher::pathOf(std::string_view target) {
    return target.substr(0, target.find('?'));
}

std::optional<std::string> QVRouteMatcher::percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '%') {
            out += c;
            continue;
        }
        // Both digits must exist: in "%4" i + 2 equals the size, so it fails. "%41" passes and
        // gives 4 * 16 + 1 = 65, 'A'.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexValue(text[i + 1]);
        int lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::optional<std::string> QVRouteMatcher::matchToken(std::string_view method,
                                                      std::string_view target) {
    if (method != "GET") return std::nullopt;
    // The query is cut before decoding, so a "%3F" stays in the path, where neither character list
    // accepts it.
    auto decoded = percentDecode(pathOf(target));
    if (!decoded) return std::nullopt;
    std::string_view path = *decoded;
    if (path.empty() || path[0] != '/') return std::nullopt;
    std::size_t slash = path.find('/', 1);
    // For "/ab+1/x.pdf" slash is 5, the token "ab+1" and the name "x.pdf". A slash at 1 means an
    // empty token.
    if (slash == std::string_view::npos || slash == 1) return std::nullopt;
    std::string_view token = path.substr(1, slash - 1);
    std::string_view name = path.substr(slash + 1);
    if (name.empty()) return std::nullopt;
    for (char c : token)
        if (!isTokenChar(c)) return std::nullopt;
    for (char c : name)
        if (!isNameChar(c)) return std::nullopt;
    // Copied, because token points into decoded, which ends with this call.
    return std::string(token);
}

std::string QVRouteMatcher::cannotBody(std::string_view method, std::string_view target) {
    return fmt::format("Cannot {} {}", method, pathOf(target));
}

}  // namespace qv
