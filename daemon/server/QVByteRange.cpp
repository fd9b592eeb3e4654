/*
 * Turns a Range header and a file size into a start and length, plus the Content-Range text that
 * reports them. resolve() checks the unit, splits the list and only then parses a lone range; kind
 * is set to Unsatisfiable before that parsing, so an early return from there on already means 416.
 * start and length carry a result just for Whole and Partial.
 */
#include "daemon/server/QVByteRange.h"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace qv {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

// Decimal digits only; a value too large for 64 bits saturates, which resolves the same way
// as any position past the end.
std::optional<std::uint64_t> parsePosition(std::string_view s) {
    if (s.empty()) return std::nullopt;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Dividing the limit instead of multiplying v avoids a wrap: 18446744073709551615 still
        // fits, while a 6 as its last digit gives kMax, and further digits keep it there.
        v = (v > (kMax - d) / 10) ? kMax : v * 10 + d;
    }
    return v;
}

}  // namespace

QVByteRange QVByteRange::resolve(std::string_view header, std::uint64_t size) {
    QVByteRange r;
    r.size = size;
    std::string_view value = header.substr(0, header.find(';'));
    std::size_t eq = value.find('=');
    if (eq == std::string_view::npos) return r;
    // Range units are case-insensitive tokens.
    if (!equalsIgnoringCase(trim(value.substr(0, eq)), "bytes")) return r;

    std::string_view specs = value.substr(eq + 1);
    std::string_view spec;
    int count = 0;
    while (true) {
        std::size_t comma = specs.find(',');
        std::string_view item = trim(specs.substr(0, comma));
        // Empty list elements are allowed in HTTP lists and carry no range.
        if (!item.empty()) {
            // "bytes=0-1,,5-6" counts two ranges; "bytes=," counts none, which leaves spec empty
            // and ends as unsatisfiable.
            if (++count == 1) spec = item;
        }
        if (comma == std::string_view::npos) break;
        specs.remove_prefix(comma + 1);
    }
    if (count >= 2) {
        r.kind = Kind::Multiple;
        return r;
    }

    r.kind = Kind::Unsatisfiable;
    std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) {
        r.first = std::string(spec);
        return r;
    }
    std::string_view firstText = trim(spec.substr(0, dash));
    std::string_view lastText = trim(spec.substr(dash + 1));
    r.first = std::string(firstText);
    r.last = std::string(lastText);
    auto first = parsePosition(firstText);
    auto last = parsePosition(lastText);
    // An absent position may pass here, a malformed one may not: "-5" goes on as a suffix, "x-5"
    // stops.
    if ((!firstText.empty() && !first) || (!lastText.empty() && !last)) return r;

    if (first) {
        // Also catches every first position in an empty file, so size - 1 below cannot wrap.
        if (*first >= size) return r;
        std::uint64_t end = size - 1;
        if (last) {
            if (*last < *first) return r;
            // For 1000 bytes, "900-2000" ends at 999 and gives start 900, length 100.
            if (*last < end) end = *last;
        }
        r.start = *first;
        r.length = end - *first + 1;
    } else if (last) {
        if (*last == 0 || size == 0) return r;
        // For 1000 bytes, "-200" gives start 800; "-5000" gives length 1000 and start 0, hence
        // Whole.
        r.length = *last < size ? *last : size;
        r.start = size - r.length;
    } else {
        return r;
    }
    r.kind = (r.start == 0 && r.length == size) ? Kind::Whole : Kind::Partial;
    return r;
}

std::string QVByteRange::contentRange() const {
    if (kind == Kind::Whole || kind == Kind::Partial)
        return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
    return fmt::format("bytes */{}", size);
}

}  // namespace qv
