#pragma once
// Header values the content server writes: Date and Content-Disposition.

#include <chrono>
#include <string>
#include <string_view>

namespace qv {

class QVHttpHeaders {
  public:
    // RFC 1123 form in GMT: "Sun, 06 Nov 1994 08:49:37 GMT".
    static std::string httpDate(std::chrono::system_clock::time_point when);
    // httpDate of the current second, formatted once per second per thread.
    static const std::string& currentDate();

    // attachment; filename="<name>" with every double quote and backslash escaped, and
    // control characters (which would end the header) left out.
    static std::string contentDisposition(std::string_view fileName);
};

}  // namespace qv
