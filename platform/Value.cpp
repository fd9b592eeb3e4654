/*
 * Builds dates from clock readings and turns a property-list value into a bool, an integer, a
 * double or text. The three lenient readings test the held type in turn and end at false or 0 when
 * none fits; boolValue hands texts that start with a zero or a sign to integerValue. description
 * visits the variant and calls itself for nested arrays and dictionaries, leaving dates and reals
 * to two helpers.
 */
#include "platform/Value.h"

#include <cctype>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

namespace qv {

Date Date::fromTimePoint(std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    return Date{duration<double>(tp.time_since_epoch()).count()};
}

bool Value::boolValue() const {
    if (isBool()) return boolean();
    if (isInteger()) return integer() != 0;
    if (isReal()) return real() != 0;
    if (isString()) {
        const std::string& s = string();
        std::size_t i = 0;
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        // The first character after the white space decides: "yes" and "5 items" are true, "no"
        // and an empty text are false.
        if (i < s.size()) {
            char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
            if (c == 'y' || c == 't') return true;
            if (std::isdigit(static_cast<unsigned char>(c)) && c != '0') return true;
            // "0001" still counts as true: a number other than zero.
            if (c == '0' || c == '+' || c == '-') return integerValue() != 0;
        }
    }
    return false;
}

std::int64_t Value::integerValue() const {
    if (isInteger()) return integer();
    if (isBool()) return boolean() ? 1 : 0;
    if (isReal()) {
        double d = real();
        if (std::isnan(d)) return 0;
        // Casting a double outside the int64 range is undefined, so large magnitudes and
        // infinities are clamped first. The bound lies just below 2^63, about 9.223e18.
        if (d >= 9.2e18) return INT64_MAX;
        if (d <= -9.2e18) return INT64_MIN;
        return static_cast<std::int64_t>(d);
    }
    if (isString()) {
        const std::string& s = string();
        std::size_t i = 0;
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        bool negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
        std::int64_t n = 0;
        for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
            int digit = s[i] - '0';
            // Tested before multiplying, because signed overflow is undefined. At the last digit
            // of "9223372036854775808", n is 922337203685477580 and the bound is
            // 922337203685477579, so the result is INT64_MAX, or INT64_MIN after a minus sign.
            if (n > (INT64_MAX - digit) / 10) return negative ? INT64_MIN : INT64_MAX;
            n = n * 10 + digit;
        }
        return negative ? -n : n;
    }
    return 0;
}

double Value::doubleValue() const {
    if (isReal()) return real();
    if (isInteger()) return static_cast<double>(integer());
    if (isBool()) return boolean() ? 1 : 0;
    if (isString()) {
        try {
            // stod reads a leading number, so "12abc" gives 12. It throws when there is no number
            // or it is out of range, as in "1e999"; both give 0.
            return std::stod(string());
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

static std::string formatDate(Date d) {
    // floor keeps times before 1970 in the right second: -0.5 becomes -1, shown as 23:59:59, where
    // the cast alone would give 0.
    std::time_t t = static_cast<std::time_t>(std::floor(d.secondsSince1970));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buf;
}

static std::string formatReal(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    // The shortest text that reads back as the same number.
    return fmt::format("{}", d);
}

// Nested values are written in place and texts are not quoted: a dictionary with a = 1 and b =
// [true, "x"] gives "{a = 1; b = (1, x)}".
std::string Value::description() const {
    struct Visitor {
        std::string operator()(std::monostate) const { return "(null)"; }
        std::string operator()(bool b) const { return b ? "1" : "0"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const { return formatReal(d); }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(Date d) const { return formatDate(d); }
        std::string operator()(const Data& d) const {
            std::string out = "{length = " + std::to_string(d.size()) + "}";
            return out;
        }
        std::string operator()(const Array& a) const {
            std::string out = "(";
            for (std::size_t i = 0; i < a.size(); ++i) {
                out += (i ? ", " : "") + a[i].description();
            }
            return out + ")";
        }
        std::string operator()(const Dict& d) const {
            std::string out = "{";
            bool first = true;
            for (const auto& [k, v] : d) {
                out += (first ? "" : "; ") + k + " = " + v.description();
                first = false;
            }
            return out + "}";
        }
    };
    return std::visit(Visitor{}, v_);
}

// The pointer refers into this value's own map, so it must not be used after that entry is erased
// or this value is reassigned or destroyed.
const Value* Value::find(const std::string& key) const {
    if (!isDict()) return nullptr;
    auto it = dict().find(key);
    return it == dict().end() ? nullptr : &it->second;
}

std::string describe(const std::optional<Value>& v) {
    return v ? v->description() : "(null)";
}
std::string describe(const Value* v) {
    return v ? v->description() : "(null)";
}

}  // namespace qv
