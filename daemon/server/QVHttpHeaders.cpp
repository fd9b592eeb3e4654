/*
 * Builds header values as plain strings: dates are put together from fixed English name tables, so
 * the process locale cannot change them, and a file name is filtered byte by byte into a quoted
 * string.
 */
#include "daemon/server/QVHttpHeaders.h"

#include <ctime>

#include <fmt/format.h>

namespace qv {

std::string QVHttpHeaders::httpDate(std::chrono::system_clock::time_point when) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                       kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

const std::string& QVHttpHeaders::currentDate() {
    // No current time gives -1, so a thread's first call formats. Being per thread, the cache
    // needs no lock; the returned text changes when that thread calls again in a later second.
    thread_local std::time_t second = -1;
    thread_local std::string text;
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    if (t != second) {
        second = t;
        text = httpDate(now);
    }
    return text;
}

std::string QVHttpHeaders::contentDisposition(std::string_view fileName) {
    std::string out = "attachment; filename=\"";
    out.reserve(out.size() + fileName.size() + 4);
    for (char c : fileName) {
        auto u = static_cast<unsigned char>(c);
        // Compared as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative
        // and dropped here as control characters.
        if (u < 0x20 || u == 0x7f) continue;
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace qv
