/*
 * Holds an organisation's settings as plain values: one object with a demo flag and two nested
 * parts, one per app. Each class is filled by its own initWithDictionary and offers getters but no
 * setters, so changed settings mean a new object. A default-constructed object is usable: its
 * flags are false and its restriction time is "0". The classes do no locking; QVSettingsManager
 * shares them between threads as pointers to const.
 */
#pragma once
// An organisation's feature settings for its self-service and teacher apps.

#include <string>

#include <nlohmann/json.hpp>

namespace qv::account {

// Read from the sub-dictionary "client".
class QVSettingsClient {
  public:
    // The initialisers on the fields make this constructor usable: without them the flags would
    // hold indeterminate values.
    QVSettingsClient() = default;
    static QVSettingsClient initWithDictionary(const nlohmann::json& dictionary);

    bool allowDeviceRefresh() const { return allowDeviceRefresh_; }
    bool allowLostMode() const { return allowLostMode_; }
    bool allowClearPasscode() const { return allowClearPasscode_; }
    bool allowClearActivationLock() const { return allowClearActivationLock_; }
    bool allowEraseDevice() const { return allowEraseDevice_; }
    bool allowLogoff() const { return allowLogoff_; }
    bool allowOSUpdate() const { return allowOSUpdate_; }
    bool hideOtherDevices() const { return hideOtherDevices_; }

    // Whether any device action is allowed; lost mode and hiding devices are no actions.
    bool somethingEnabled() const;

    // The defaulted comparison covers every field, so a flag added later takes part without an
    // edit here.
    bool operator==(const QVSettingsClient& other) const = default;

  private:
    bool allowDeviceRefresh_ = false;
    bool allowLostMode_ = false;
    bool allowClearPasscode_ = false;
    bool allowClearActivationLock_ = false;
    bool allowEraseDevice_ = false;
    bool allowLogoff_ = false;
    bool allowOSUpdate_ = false;
    bool hideOtherDevices_ = false;
};

// Read from the sub-dictionary "teacher".
class QVSettingsTeacher {
  public:
    QVSettingsTeacher() = default;
    static QVSettingsTeacher initWithDictionary(const nlohmann::json& dictionary);

    bool allowLessons() const { return allowLessons_; }
    bool allowApplock() const { return allowApplock_; }
    bool allowWeblock() const { return allowWeblock_; }
    bool allowRestrictions() const { return allowRestrictions_; }
    bool allowMessages() const { return allowMessages_; }
    bool allowAttentionScreen() const { return allowAttentionScreen_; }
    // Stored apart from the flag of the same name in QVSettingsClient, so the two can differ; ask
    // the class of the app concerned.
    bool allowClearPasscode() const { return allowClearPasscode_; }
    bool allowAirPlay() const { return allowAirPlay_; }
    bool allowCustomGroups() const { return allowCustomGroups_; }
    bool allowPhotoChange() const { return allowPhotoChange_; }
    // The four distribution getters return their own field and are not combined. A true
    // allowFreeAppDistribution can stand beside a false allowAppDistribution, and a caller that
    // needs both has to test both.
    bool allowAppDistribution() const { return allowAppDistribution_; }
    bool allowVppAppDistribution() const { return allowVppAppDistribution_; }
    bool allowFreeAppDistribution() const { return allowFreeAppDistribution_; }
    bool allowPaidAppDistribution() const { return allowPaidAppDistribution_; }
    // The decimal text of the answer's integer; "0" when missing.
    const std::string& maximumRestrictionTime() const { return maximumRestrictionTime_; }

    bool operator==(const QVSettingsTeacher& other) const = default;

  private:
    bool allowLessons_ = false;
    bool allowApplock_ = false;
    bool allowWeblock_ = false;
    bool allowRestrictions_ = false;
    bool allowMessages_ = false;
    bool allowAttentionScreen_ = false;
    bool allowClearPasscode_ = false;
    bool allowAirPlay_ = false;
    bool allowCustomGroups_ = false;
    bool allowPhotoChange_ = false;
    bool allowAppDistribution_ = false;
    bool allowVppAppDistribution_ = false;
    bool allowFreeAppDistribution_ = false;
    bool allowPaidAppDistribution_ = false;
    // Kept as text, so operator== compares characters and a caller that wants to calculate must
    // parse it first.
    std::string maximumRestrictionTime_ = "0";
};

class QVSettings {
  public:
    QVSettings() = default;
    // Reads "isDemoKit", and the client and teacher parts from the same dictionary.
    static QVSettings initWithDictionary(const nlohmann::json& dictionary);

    bool isDemoKit() const { return isDemoKit_; }
    // Refers into this object: keep the QVSettings, or the shared pointer to it, for as long as
    // the reference is in use.
    const QVSettingsClient& client() const { return client_; }
    const QVSettingsTeacher& teacher() const { return teacher_; }

    // Goes through the operators of both parts, so a single differing teacher flag makes the whole
    // settings unequal.
    bool operator==(const QVSettings& other) const = default;

  private:
    bool isDemoKit_ = false;
    QVSettingsClient client_;
    QVSettingsTeacher teacher_;
};

}  // namespace qv::account
