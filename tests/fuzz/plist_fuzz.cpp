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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    auto value = qv::plist::parse(bytes);
    if (!value) return 0;
    (void)value->description();

    auto fromBinary = qv::plist::parse(qv::plist::toBinary(*value));
    check(fromBinary.has_value());
    check(same(*value, *fromBinary, false));

    auto fromXml = qv::plist::parse(qv::plist::toXml(*value));
    check(fromXml.has_value());
    check(same(*value, *fromXml, true));
    return 0;
}
