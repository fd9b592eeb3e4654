#pragma once
// A property-list value: what the settings domain, the snapshot file and keyed
// archives hold. Dictionaries keep their keys sorted, as property lists do.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qv {

// A point in time as seconds since 1970-01-01 00:00 UTC (fractions allowed).
struct Date {
    double secondsSince1970 = 0;
    static Date fromTimePoint(std::chrono::system_clock::time_point tp);
    bool operator==(const Date&) const = default;
    auto operator<=>(const Date&) const = default;
};

class Value;
using Array = std::vector<Value>;
using Dict = std::map<std::string, Value>;
using Data = std::vector<std::uint8_t>;

class Value {
  public:
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Date,
                                 Data, Array, Dict>;

    Value() = default;
    Value(bool b) : v_(b) {}
    Value(int i) : v_(std::int64_t{i}) {}
    Value(long i) : v_(std::int64_t{i}) {}
    Value(long long i) : v_(std::int64_t{i}) {}
    Value(unsigned i) : v_(std::int64_t{i}) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(Date d) : v_(d) {}
    Value(Data d) : v_(std::move(d)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Dict d) : v_(std::move(d)) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
    bool isBool() const { return std::holds_alternative<bool>(v_); }
    bool isInteger() const { return std::holds_alternative<std::int64_t>(v_); }
    bool isReal() const { return std::holds_alternative<double>(v_); }
    bool isNumber() const { return isInteger() || isReal() || isBool(); }
    bool isString() const { return std::holds_alternative<std::string>(v_); }
    bool isDate() const { return std::holds_alternative<Date>(v_); }
    bool isData() const { return std::holds_alternative<Data>(v_); }
    bool isArray() const { return std::holds_alternative<Array>(v_); }
    bool isDict() const { return std::holds_alternative<Dict>(v_); }

    // Typed access; the caller checks the type first.
    bool boolean() const { return std::get<bool>(v_); }
    std::int64_t integer() const { return std::get<std::int64_t>(v_); }
    double real() const { return std::get<double>(v_); }
    const std::string& string() const { return std::get<std::string>(v_); }
    Date date() const { return std::get<Date>(v_); }
    const Data& data() const { return std::get<Data>(v_); }
    const Array& array() const { return std::get<Array>(v_); }
    const Dict& dict() const { return std::get<Dict>(v_); }
    Array& array() { return std::get<Array>(v_); }
    Dict& dict() { return std::get<Dict>(v_); }

    // Lenient readings in the manner of the settings store: a boolean from a
    // boolean, a number or a text such as "YES"/"true"/"1"; an integer from a
    // number or the leading decimal digits of a text. Anything else gives 0/false.
    bool boolValue() const;
    std::int64_t integerValue() const;
    double doubleValue() const;

    // The value as "%@" writes it: texts as they are, numbers in decimal,
    // booleans as 1/0, dates as "YYYY-MM-DD HH:MM:SS +0000", none as "(null)".
    std::string description() const;

    // Member lookup of a dictionary; nullptr when this is not a dictionary or
    // the key is missing.
    const Value* find(const std::string& key) const;

    const Storage& storage() const { return v_; }
    bool operator==(const Value& o) const { return v_ == o.v_; }

  private:
    Storage v_;
};

// "%@" of an optional value: "(null)" when missing.
std::string describe(const std::optional<Value>& v);
std::string describe(const Value* v);

}  // namespace qv
