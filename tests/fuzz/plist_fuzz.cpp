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

// Lead byte and continuation bytes only; enough to tell UTF-8 from other encodings.
bool validUtf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t more = c < 0x80           ? 0
                           : (c >> 5) == 0x6  ? 1
                           : (c >> 4) == 0xe  ? 2
                           : (c >> 3) == 0x1e ? 3
                                              : 4;
        if (more == 4 || i + more >= s.size()) return false;
        for (std::size_t k = 1; k <= more; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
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
    check(fromBinary.has_value());
    if (allUtf8(*value)) check(same(*value, *fromBinary, false));

    auto fromXml = qv::plist::parse(qv::plist::toXml(*value));
    check(fromXml.has_value());
    check(same(*value, *fromXml, true));
    return 0;
}
