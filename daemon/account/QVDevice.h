#pragma once
// A managed device of a signed-in person.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/Value.h"

namespace qv::account {

class KeyedArchiver;
class KeyedUnarchiver;

class QVDevice {
  public:
    static constexpr const char* kClassName = "QVDevice";

    QVDevice() = default;
    // Any dictionary is accepted; absent values stay absent, NO or 0.
    static QVDevice initWithDictionary(const nlohmann::json& dictionary);
    // The archive keeps neither lastManagedUser, lastOnline nor supportsLostMode.
    static QVDevice initWithCoder(KeyedUnarchiver& coder);
    void encodeWithCoder(KeyedArchiver& coder) const;

    const std::optional<std::string>& UDID() const { return UDID_; }
    const std::optional<std::string>& serialNumber() const { return serialNumber_; }
    const std::optional<std::string>& name() const { return name_; }
    const std::optional<std::string>& osType() const { return osType_; }
    const std::optional<std::string>& osVersion() const { return osVersion_; }
    const std::optional<std::string>& osMajorVersion() const { return osMajorVersion_; }
    const std::optional<std::string>& modelIdentifier() const { return modelIdentifier_; }
    const std::optional<std::string>& modelName() const { return modelName_; }
    const std::optional<std::string>& lastManagedUser() const { return lastManagedUser_; }
    float batteryPercentage() const { return batteryPercentage_; }
    float storagePercentage() const { return storagePercentage_; }
    bool lostModeEnabled() const { return lostModeEnabled_; }
    bool isShared() const { return isShared_; }
    // None only for a decoded device; one read from an answer always has a date.
    const std::optional<Date>& lastOnline() const { return lastOnline_; }
    bool supportsLostMode() const { return supportsLostMode_; }
    // Declared for callers; neither the answers nor the archive fill it.
    bool supportsLostModeSound() const { return supportsLostModeSound_; }

    // "%@-%@%@" of the lower-cased model identifier, lower-cased OS type and major version.
    std::string getImageName() const;

    std::string description() const;

    bool operator==(const QVDevice& other) const = default;

  private:
    std::optional<std::string> UDID_;
    std::optional<std::string> serialNumber_;
    std::optional<std::string> name_;
    std::optional<std::string> osType_;
    std::optional<std::string> osVersion_;
    std::optional<std::string> osMajorVersion_;
    std::optional<std::string> modelIdentifier_;
    std::optional<std::string> modelName_;
    std::optional<std::string> lastManagedUser_;
    float batteryPercentage_ = 0;
    float storagePercentage_ = 0;
    bool lostModeEnabled_ = false;
    bool isShared_ = false;
    std::optional<Date> lastOnline_;
    bool supportsLostMode_ = false;
    bool supportsLostModeSound_ = false;
};

}  // namespace qv::account
