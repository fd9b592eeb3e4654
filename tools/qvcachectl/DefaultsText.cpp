/*
 * Converts settings values between their typed form, command-line text, JSON and a readable
 * notation. On the way in, parseTypedValue picks a parser by type flag, and JSON objects go
 * through the recursive fromJson, which uses the key to decide whether a text is a date. On the
 * way out, valueToJson and formatValue walk the same nested values, one for machines and one for
 * people. Parsers return nullopt on bad input, and those that take an error pointer write to it
 * without a null check, so callers must pass a valid one.
 */
#include "tools/qvcachectl/DefaultsText.h"

#include <cctype>
#include <cmath>
#include <ctime>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qv::ctl {

namespace {

using nlohmann::json;

bool isDateKey(const std::string& key) {
    return key == "startTime" || key == "endTime";
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Packs three bytes into 24 bits and emits four 6-bit digits. A remainder of one or two bytes is
// filled with zero bits and padded with '=': the single byte 0x4D gives digits 19 and 16, so
// "TQ==".
std::string base64(const Data& data) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += table[(v >> s) & 63];
    }
    if (i < data.size()) {
        unsigned v = data[i] << 16;
        if (i + 1 < data.size()) v |= data[i + 1] << 8;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < data.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<Value> fromJson(const json& j, const std::string& key, std::string* error) {
    switch (j.type()) {
        case json::value_t::boolean:
            return Value(j.get<bool>());
        case json::value_t::number_integer:
            return Value(j.get<std::int64_t>());
        case json::value_t::number_unsigned:
            // Integers here are signed 64-bit, so a larger number such as 9223372036854775808 is
            // kept as a real, at the cost of exact digits.
            if (j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
                return Value(j.get<double>());
            }
            return Value(static_cast<std::int64_t>(j.get<std::uint64_t>()));
        case json::value_t::number_float:
            return Value(j.get<double>());
        case json::value_t::string: {
            const auto& s = j.get_ref<const std::string&>();
            if (!isDateKey(key)) return Value(s);
            if (auto d = parseIsoDate(s)) return Value(*d);
            *error = fmt::format("\"{}\" must be an ISO 8601 date, not \"{}\"", key, s);
            return std::nullopt;
        }
        case json::value_t::array: {
            Array a;
            for (const auto& e : j) {
                // Elements inherit the array's key, so texts in an array under "startTime" must be
                // dates as well.
                auto v = fromJson(e, key, error);
                if (!v) return std::nullopt;
                a.push_back(std::move(*v));
            }
            return Value(std::move(a));
        }
        case json::value_t::object: {
            Dict d;
            for (const auto& [k, e] : j.items()) {
                auto v = fromJson(e, k, error);
                // One bad entry rejects the whole object, so no partly converted value gets out.
                if (!v) return std::nullopt;
                d.emplace(k, std::move(*v));
            }
            return Value(std::move(d));
        }
        default:
            *error = key.empty() ? "null has no settings value"
                                 : fmt::format("\"{}\" is null: settings have no null value", key);
            return std::nullopt;
    }
}

// Escapes quotes, backslashes and newlines so that a nested text stays on one line; other
// characters pass through unchanged.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// Quotes texts and dates only inside containers, where spaces or punctuation would blur the
// entry's end. It calls formatValue for everything else, and formatValue calls back here for each
// entry.
std::string formatNested(const Value& v, int indent) {
    if (v.isString()) return quoted(v.string());
    if (v.isDate()) return quoted(v.description());
    return formatValue(v, indent);
}

}  // namespace

// The pattern must match the whole text, which guarantees that the numeric groups hold only digits
// and stoi cannot fail on them. Groups 1 to 6 are the date and time, 7 the fraction with its dot,
// 8 the zone.
std::optional<Date> parseIsoDate(const std::string& text) {
    static const std::regex pattern(
        R"((\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(\.\d+)?)?)?)"
        R"(\s*(Z|[+-]\d{2}(?::?\d{2})?)?)",
        std::regex::icase);
    std::smatch m;
    if (!std::regex_match(text, m, pattern)) return std::nullopt;
    // Groups that did not take part count as 0, which makes a bare date midnight and missing
    // seconds zero.
    auto num = [&](int i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
    std::tm tm{};
    tm.tm_year = num(1) - 1900;
    tm.tm_mon = num(2) - 1;
    tm.tm_mday = num(3);
    tm.tm_hour = num(4);
    tm.tm_min = num(5);
    tm.tm_sec = num(6);
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
        tm.tm_min > 59 || tm.tm_sec > 60) {
        return std::nullopt;
    }
    // timegm rewrites tm in place, so the day is saved first: 2026-02-31 comes back as 3 March,
    // and 3 differs from 31.
    int mday = tm.tm_mday;
    double seconds = static_cast<double>(timegm(&tm));
    // timegm normalises 31 February to March: such a date does not exist.
    if (tm.tm_mday != mday) return std::nullopt;
    // Group 7 starts with the dot, so ".5" is read as "0.5".
    if (m[7].matched) seconds += std::stod("0" + m[7].str());
    if (m[8].matched && lower(m[8].str()) != "z") {
        std::string zone = m[8].str();
        int sign = zone[0] == '-' ? -1 : 1;
        std::string digits;
        for (char c : zone) {
            if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
        }
        // With the colon dropped, "+05:30" and "+0530" both give "0530": 5 hours, 30 minutes.
        // "+05" has no minutes.
        int hours = std::stoi(digits.substr(0, 2));
        int minutes = digits.size() > 2 ? std::stoi(digits.substr(2)) : 0;
        if (hours > 23 || minutes > 59) return std::nullopt;
        // The offset is how far local time is ahead of UTC, so it is subtracted: 08:00+01:00 is
        // 07:00 UTC, and 08:00-05:00 is 13:00 UTC.
        seconds -= sign * (hours * 3600 + minutes * 60);
    }
    return Date{seconds};
}

std::string formatIsoDate(Date date) {
    // floor, not truncation, keeps the fraction non-negative before 1970: -0.5 splits into -1 and
    // 0.5, giving 1969-12-31T23:59:59.5Z.
    double whole = std::floor(date.secondsSince1970);
    std::time_t t = static_cast<std::time_t>(whole);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    double frac = date.secondsSince1970 - whole;
    if (frac > 0) {
        std::string f = fmt::format("{:.3f}", frac);  // "0.500"
        while (f.back() == '0') f.pop_back();
        // Drops the leading zero, so 0.25 goes from "0.250" to "0.25" to ".25". A fraction that
        // rounds to 0 or 1 leaves no digits after the dot, and appending it would put a bare dot
        // before the Z.
        if (f != "0." && f != "1.") out += f.substr(1);
    }
    return out + "Z";
}

std::optional<Value> parseTypedValue(const std::string& type, const std::string& text,
                                     std::string* error) {
    if (type == "-bool") {
        std::string t = lower(text);
        if (t == "true" || t == "yes" || t == "1") return Value(true);
        if (t == "false" || t == "no" || t == "0") return Value(false);
        *error = fmt::format("-bool takes true/false/yes/no/1/0, not \"{}\"", text);
        return std::nullopt;
    }
    if (type == "-int") {
        std::size_t used = 0;
        try {
            long long n = std::stoll(text, &used, 10);
            // stoll stops at the first character it cannot use, so "12abc" yields 12 with used at
            // 2 of 5 and is refused. Text without digits and numbers out of range throw, and end
            // in the same error message below.
            if (used == text.size()) return Value(n);
        } catch (const std::exception&) {
        }
        *error = fmt::format("-int takes a whole number, not \"{}\"", text);
        return std::nullopt;
    }
    if (type == "-string") return Value(text);
    if (type == "-date") {
        if (auto d = parseIsoDate(text)) return Value(*d);
        *error = fmt::format("-date takes an ISO 8601 date, not \"{}\"", text);
        return std::nullopt;
    }
    if (type == "-dict") {
        // With exceptions turned off, malformed text gives a discarded value, which the next check
        // catches together with valid JSON that is not an object.
        json j = json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            *error = "-dict takes a JSON object";
            return std::nullopt;
        }
        return valueFromJson(j, error);
    }
    *error = fmt::format("unknown type {}: use -bool, -int, -string, -date or -dict", type);
    return std::nullopt;
}

std::optional<Value> valueFromJson(const json& j, std::string* error) {
    return fromJson(j, "", error);
}

// Dates and data both become plain strings, so their type is lost. Reading the result back through
// valueFromJson restores dates only under the keys isDateKey accepts.
json valueToJson(const Value& v) {
    if (v.isBool()) return v.boolean();
    if (v.isInteger()) return v.integer();
    // JSON has no notation for infinity or NaN. The null written instead is a value fromJson
    // refuses.
    if (v.isReal()) return std::isfinite(v.real()) ? json(v.real()) : json(nullptr);
    if (v.isString()) return v.string();
    if (v.isDate()) return formatIsoDate(v.date());
    if (v.isData()) return base64(v.data());
    if (v.isArray()) {
        json a = json::array();
        for (const auto& e : v.array()) a.push_back(valueToJson(e));
        return a;
    }
    if (v.isDict()) {
        json d = json::object();
        for (const auto& [k, e] : v.dict()) d[k] = valueToJson(e);
        return d;
    }
    return nullptr;
}

// indent counts nesting levels of four spaces: inner pads the entries, pad the closing bracket.
// The opening bracket gets no padding because the caller has already written the start of that
// line. A dictionary with a set to the text x prints "{", then four spaces and a = "x"; and then
// "}".
std::string formatValue(const Value& v, int indent) {
    std::string pad(static_cast<std::size_t>(indent) * 4, ' ');
    std::string inner(static_cast<std::size_t>(indent + 1) * 4, ' ');
    if (v.isDict()) {
        std::string out = "{\n";
        for (const auto& [k, e] : v.dict()) {
            out += inner + k + " = " + formatNested(e, indent + 1) + ";\n";
        }
        return out + pad + "}";
    }
    if (v.isArray()) {
        std::string out = "(\n";
        const auto& a = v.array();
        for (std::size_t i = 0; i < a.size(); ++i) {
            // Commas separate array elements, so the last has none, whereas every dictionary entry
            // ends in a semicolon.
            out += inner + formatNested(a[i], indent + 1) + (i + 1 < a.size() ? ",\n" : "\n");
        }
        return out + pad + ")";
    }
    // A text or date passed in directly ends here and is printed without quotes.
    return v.description();
}

}  // namespace qv::ctl
