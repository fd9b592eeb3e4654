/*
 * Turns the "settings" object of a session answer into flags for the client and for teachers.
 * QVSettings reads its own flag and passes the whole dictionary on to the two nested records, each
 * of which picks out its own member. Missing members and missing sections read as false or 0, so a
 * feature is off unless the answer turns it on.
 */
#include "daemon/account/QVSettings.h"

#include "daemon/account/QVJsonReading.h"

namespace qv::account {

using namespace json_reading;

QVSettingsClient QVSettingsClient::initWithDictionary(const nlohmann::json& dictionary) {
    const nlohmann::json& c = objectMember(dictionary, "client");
    QVSettingsClient client;
    client.allowDeviceRefresh_ = boolMember(c, "allowDeviceRefresh");
    client.allowLostMode_ = boolMember(c, "allowLostMode");
    client.allowClearPasscode_ = boolMember(c, "allowClearPasscode");
    client.allowClearActivationLock_ = boolMember(c, "allowClearActivationLock");
    client.allowEraseDevice_ = boolMember(c, "allowEraseDevice");
    client.allowLogoff_ = boolMember(c, "allowLogoff");
    // The answer names this one in the plural.
    client.allowOSUpdate_ = boolMember(c, "allowOSUpdates");
    client.hideOtherDevices_ = boolMember(c, "hideOtherDevices");
    return client;
}

// Lost mode and hideOtherDevices_ are not counted: with allowLostMode_ as the only flag set the
// result is false, with allowLogoff_ alone it is true.
bool QVSettingsClient::somethingEnabled() const {
    return allowDeviceRefresh_ || allowLogoff_ || allowClearPasscode_ ||
           allowClearActivationLock_ || allowEraseDevice_ || allowOSUpdate_;
}

QVSettingsTeacher QVSettingsTeacher::initWithDictionary(const nlohmann::json& dictionary) {
    const nlohmann::json& t = objectMember(dictionary, "teacher");
    QVSettingsTeacher teacher;
    teacher.allowLessons_ = boolMember(t, "allowLessons");
    // JSON keys are case-sensitive: this one has a capital L, unlike "allowWeblock" below and
    // unlike the field's own name.
    teacher.allowApplock_ = boolMember(t, "allowAppLock");
    teacher.allowWeblock_ = boolMember(t, "allowWeblock");
    teacher.allowRestrictions_ = boolMember(t, "allowRestrictions");
    teacher.allowMessages_ = boolMember(t, "allowMessages");
    teacher.allowAttentionScreen_ = boolMember(t, "allowAttentionScreen");
    teacher.allowClearPasscode_ = boolMember(t, "allowClearPasscode");
    teacher.allowAirPlay_ = boolMember(t, "allowAirPlay");
    teacher.allowCustomGroups_ = boolMember(t, "allowCustomGroups");
    teacher.allowPhotoChange_ = boolMember(t, "allowPhotoChange");
    teacher.allowAppDistribution_ = boolMember(t, "allowAppDistribution");
    teacher.allowVppAppDistribution_ = boolMember(t, "allowVppAppDistribution");
    teacher.allowFreeAppDistribution_ = boolMember(t, "allowFreeAppDistribution");
    teacher.allowPaidAppDistribution_ = boolMember(t, "allowPaidAppDistribution");
    // Kept as text but read as a number first, so 45 and "45" both give "45", and a missing or
    // unconvertible value gives "0".
    teacher.maximumRestrictionTime_ = std::to_string(integerMember(t, "maximumRestrictionTime"));
    return teacher;
}

QVSettings QVSettings::initWithDictionary(const nlohmann::json& dictionary) {
    QVSettings settings;
    settings.isDemoKit_ = boolMember(dictionary, "isDemoKit");
    // Takes the outer dictionary, not its "client" member. Passing the member would make the
    // reader look for "client" inside it and leave the flags false; the teacher line works the
    // same way.
    settings.client_ = QVSettingsClient::initWithDictionary(dictionary);
    settings.teacher_ = QVSettingsTeacher::initWithDictionary(dictionary);
    return settings;
}

}  // namespace qv::account
