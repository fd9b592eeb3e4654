#pragma once
// The content server's one route: GET /:token/<file name>.

#include <optional>
#include <string>
#include <string_view>

namespace qv {

class QVRouteMatcher {
  public:
    // The media token when `method` and the request target match the route: GET, and the
    // whole percent-decoded path is "/" token "/" name, the token made of letters, digits,
    // "+", "-", "_" and "%", the name of letters, digits, "-" and ".". The query is not
    // part of the path. Anything else (an invalid escape included) gives nullopt.
    static std::optional<std::string> matchToken(std::string_view method, std::string_view target);

    // The path part of a request target (everything before "?").
    static std::string_view pathOf(std::string_view target);

    // Decodes %XX escapes; nullopt for a "%" not followed by two hex digits.
    static std::optional<std::string> percentDecode(std::string_view text);

    // The body of the answer to a request no route takes: "Cannot GET /x".
    static std::string cannotBody(std::string_view method, std::string_view target);
};

}  // namespace qv
