// Fuzzes the property-list reading of the settings domain. Whatever parses must be written
// back as XML and as binary and read again to the same value: the daemon rewrites the file
// it read, and a value it cannot read back would lose every setting.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/Plist.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Equality that lets a NaN equal itself and dates differ below the millisecond (XML
// dates keep whole seconds or fractions depending on the writer).
bool same(const qv::Value& a, const qv::Value& b, bool xml) {
    if (a.isReal() && b.isReal()) {
        if (std::isnan(a.real())) return std::isnan(b.real());
        return a.real() == b.real() ||
               (xml && std::fabs(a.real() - b.real()) <= std::fabs(a.real()) * 1e-15);
    }
    if (a.isDate() && b.isDate()) {
        double da = a.date().secondsSince1970, db = b.date().secondsSince1970;
        if (std::isnan(da) || std::isnan(db)) return std::isnan(da) == std::isnan(db);
        // libplist's date calls take whole seconds since 2001 as 32-bit numbers: dates
        // beyond 1933 to 2069 cannot be written back, and are kept in that range.
        constexpr double k2001 = 978307200.0;
        if (std::fabs(da - k2001) >= 2147483647.0 || std::fabs(db - k2001) >= 2147483647.0) {
            return true;
        }
        return std::fabs(da - db) < (xml ? 1.0 : 1e-3);
    }
    if (a.isArray() && b.isArray()) {
        if (a.array().size() != b.array().size()) return false;
        for (std::size_t i = 0; i < a.array().size(); ++i) {
            if (!same(a.array()[i], b.array()[i], xml)) return false;
        }
        return true;
    }
    if (a.isDict() && b.isDict()) {
        if (a.dict().size() != b.dict().size()) return false;
        auto ia = a.dict().begin();
        auto ib = b.dict().begin();
        for (; ia != a.dict().end(); ++ia, ++ib) {
            if (ia->first != ib->first || !same(ia->second, ib->second, xml)) return false;
        }
        return true;
    }
    return a == b;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool validUtf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t more;
        unsigned char lo = 0x80, hi = 0xbf;  // bounds of the second byte
        if (c < 0x80) {
            more = 0;
        } else if (c >= 0xc2 && c <= 0xdf) {
            more = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            more = 2;
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            more = 3;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        } else {
            return false;
        }
        if (i + more >= s.size() && more > 0) return false;
        for (std::size_t k = 1; k <= more; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if (k == 1 ? (b < lo || b > hi) : (b >> 6) != 0x2) return false;
        }
        i += more + 1;
    }
    return true;
}

// Whether every text and key is UTF-8: the binary form stores other text as UTF-16, so only
// UTF-8 survives it unchanged (a limit of the format's writer, not of the settings, which
// the daemon writes as XML).
bool allUtf8(const qv::Value& v) {
    if (v.isString()) return validUtf8(v.string());
    if (v.isArray()) {
        for (const auto& e : v.array()) {
            if (!allUtf8(e)) return false;
        }
    }
    if (v.isDict()) {
        for (const auto& [k, e] : v.dict()) {
            if (!validUtf8(k) || !allUtf8(e)) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    auto value = qv::plist::parse(bytes);
    if (!value) return 0;
    (void)value->description();

    auto fromBinary = qv::plist::parse(qv::plist::toBinary(*value));
    if (allUtf8(*value)) {
        check(fromBinary.has_value());
        check(same(*value, *fromBinary, false));
    }

    auto fromXml = qv::plist::parse(qv::plist::toXml(*value));
    check(fromXml.has_value());
    check(same(*value, *fromXml, true));
    return 0;
}
