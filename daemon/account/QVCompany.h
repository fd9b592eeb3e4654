#pragma once
// An organisation that people sign in to.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::account {

class KeyedArchiver;
class KeyedUnarchiver;

class QVCompany {
  public:
    static constexpr const char* kClassName = "QVCompany";

    QVCompany() = default;
    // Throws InvalidArgumentException "'id' is missing" when the dictionary has no "id"
    // (or a null one: such an entry names no organisation).
    static QVCompany initWithDictionary(const nlohmann::json& dictionary);
    static QVCompany initWithCoder(KeyedUnarchiver& coder);
    void encodeWithCoder(KeyedArchiver& coder) const;

    std::int64_t companyId = 0;
    std::optional<std::string> name;
    std::optional<std::string> streetName;
    std::optional<std::string> postalCode;
    std::optional<std::string> city;
    std::optional<std::string> country;

    // Street name, city and country, those that are not empty, joined with ", ".
    std::string getAddress() const;

    // "<QVCompany: %p, name: %@, id: %ld, streetName: %@, postalCode: %@, city: %@, country: %@>"
    std::string description() const;

    bool operator==(const QVCompany& other) const = default;
};

}  // namespace qv::account
