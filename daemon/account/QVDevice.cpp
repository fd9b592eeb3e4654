/*
 * Builds a device record from a JSON answer or from the keyed archive, and derives an image name
 * and a log text from it. The answer groups values under "operatingSystem", "model" and
 * "capabilities"; the record and the archive are flat. The archive holds a subset of the fields,
 * and what it lacks keeps its default after decoding. Equality compares all fields, so a device
 * read from an answer differs from its own decoded copy, which has no last-online date.
 */
#include "daemon/account/QVDevice.h"

#include <fmt/format.h>

#include "daemon/account/KeyedArchive.h"
#include "daemon/account/QVJsonReading.h"
#include "daemon/account/QVRecordText.h"

namespace qv::account {

using namespace json_reading;
using record_text::describe;

namespace {
// "major" may come as a number or as a text; a number is written in decimal.
std::optional<std::string> majorVersionText(const nlohmann::json& os) {
    // The number 14 and the text "14" both give "14". Null, arrays and objects give none, like a
    // missing key.
    const nlohmann::json* major = member(os, "major");
    if (!major || major->is_null()) return std::nullopt;
    if (major->is_string()) return major->get<std::string>();
    // Floats must be tested before is_number(), which accepts them as well and would send them
    // through the integer conversion.
    if (major->is_number_float()) return scalarValue(*major).description();
    if (major->is_number() || major->is_boolean()) {
        return std::to_string(scalarValue(*major).integerValue());
    }
    return std::nullopt;
}
}  // namespace

QVDevice QVDevice::initWithDictionary(const nlohmann::json& dictionary) {
    QVDevice device;
    device.UDID_ = stringMember(dictionary, "UDID");
    device.serialNumber_ = stringMember(dictionary, "serialNumber");
    device.name_ = stringMember(dictionary, "name");
    // objectMember() answers an empty object when the group is missing or of another kind, so the
    // reads from it need no checks.
    const nlohmann::json& os = objectMember(dictionary, "operatingSystem");
    device.osType_ = stringMember(os, "type");
    device.osVersion_ = stringMember(os, "string");
    device.osMajorVersion_ = majorVersionText(os);
    const nlohmann::json& model = objectMember(dictionary, "model");
    device.modelIdentifier_ = stringMember(model, "product");
    device.modelName_ = stringMember(model, "name");
    // The percentages are taken as sent, without scaling or clamping; a missing one becomes 0.
    device.batteryPercentage_ = static_cast<float>(doubleMember(dictionary, "batteryPercentage"));
    device.storagePercentage_ = static_cast<float>(doubleMember(dictionary, "storagePercentage"));
    device.lostModeEnabled_ = boolMember(dictionary, "lostModeEnabled");
    // Has to be read before the last managed user, which depends on it.
    device.isShared_ = boolMember(dictionary, "isShared");
    // Only a shared device has a last managed user worth showing.
    if (device.isShared_) device.lastManagedUser_ = stringMember(dictionary, "lastManagedUser");
    // A missing value gives the date at 0 seconds since 1970 rather than none, so callers cannot
    // detect absence by testing the optional.
    device.lastOnline_ = Date{doubleMember(dictionary, "lastOnline")};
    device.supportsLostMode_ = boolMember(objectMember(dictionary, "capabilities"), "lostMode");
    return device;
}

// The keys must match those in encodeWithCoder; the order need not, as values are looked up by
// key. A missing string decodes to none, a missing flag to false and a missing percentage to 0.
QVDevice QVDevice::initWithCoder(KeyedUnarchiver& coder) {
    QVDevice device;
    device.UDID_ = coder.decodeString("UDID");
    device.serialNumber_ = coder.decodeString("serialNumber");
    device.name_ = coder.decodeString("name");
    device.osType_ = coder.decodeString("osType");
    device.osMajorVersion_ = coder.decodeString("osMajorVersion");
    device.osVersion_ = coder.decodeString("osVersion");
    device.modelIdentifier_ = coder.decodeString("modelIdentifier");
    device.modelName_ = coder.decodeString("modelName");
    device.lostModeEnabled_ = coder.decodeBool("lostModeEnabled");
    device.isShared_ = coder.decodeBool("isShared");
    device.batteryPercentage_ = coder.decodeFloat("batteryPercentage");
    device.storagePercentage_ = coder.decodeFloat("storagePercentage");
    return device;
}

// A field added here needs its counterpart in initWithCoder. Archives written before it existed
// will then decode to the missing-key value.
void QVDevice::encodeWithCoder(KeyedArchiver& coder) const {
    coder.encodeString(UDID_, "UDID");
    coder.encodeString(serialNumber_, "serialNumber");
    coder.encodeString(name_, "name");
    coder.encodeString(osType_, "osType");
    coder.encodeString(osMajorVersion_, "osMajorVersion");
    coder.encodeString(osVersion_, "osVersion");
    coder.encodeString(modelIdentifier_, "modelIdentifier");
    coder.encodeString(modelName_, "modelName");
    coder.encodeBool(lostModeEnabled_, "lostModeEnabled");
    coder.encodeBool(isShared_, "isShared");
    coder.encodeFloat(batteryPercentage_, "batteryPercentage");
    coder.encodeFloat(storagePercentage_, "storagePercentage");
}

// Model "iPhone12,1", type "iOS" and major version "14" give "iphone12,1-ios14". The major version
// keeps its case.
std::string QVDevice::getImageName() const {
    auto lower = [](const std::optional<std::string>& s) {
        // A missing part is spelled out, so the name keeps its shape instead of losing a piece.
        return s ? record_text::lowercased(*s) : std::string("(null)");
    };
    return fmt::format("{}-{}{}", lower(modelIdentifier_), lower(osType_),
                       describe(osMajorVersion_));
}

// The text carries the UDID and serial number, which matters wherever it is logged. Percentages
// print with six decimals: 0.5 becomes 0.500000.
std::string QVDevice::description() const {
    return fmt::format(
        "<{}: {}, UDID: {}, serialNumber: {}, name: {}, osVersion: {}, model: {} ({}), "
        "lostMode: {}, isShared: {}, batteryPercentage: {:f}, storagePercentage: {:f}>",
        kClassName, fmt::ptr(this), describe(UDID_), describe(serialNumber_), describe(name_),
        describe(osVersion_), describe(modelName_), describe(modelIdentifier_),
        lostModeEnabled_ ? "enabled" : "disabled", isShared_ ? "YES" : "NO", batteryPercentage_,
        storagePercentage_);
}

}  // namespace qv::account
