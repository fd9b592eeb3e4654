/*
 * Checks how the account records turn JSON answers into typed values, and how those values print
 * and survive archiving. A record is built by initWithDictionary from a literal answer and then
 * read back through its getters or fields. A missing or unusable key costs only that one value,
 * except the id of a company, whose absence throws. The last tests send a record through
 * KeyedArchiver and KeyedUnarchiver and compare the copy with its source. Only the device tests
 * share data, the answer from fullDevice(), and each call builds it anew, so the tests do not
 * depend on order.
 */
#include "daemon/account/QVCompany.h"
#include "daemon/account/QVDevice.h"
#include "daemon/account/QVSettings.h"
#include "daemon/account/QVUser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/account/KeyedArchive.h"
#include "daemon/api/QVApiRequest.h"

namespace qv::account {
namespace {

using json = nlohmann::json;
using ::testing::MatchesRegex;

// ---- QVUser

TEST(QVUserTest, ReadsAnAnswerAndIsAlwaysATeacher) {
    // Role keys in the answer are not trusted: only a session check sets roles.
    QVUser user = QVUser::initWithDictionary(json{{"id", 42},
                                                  {"email", "ann@example.com"},
                                                  {"firstName", "Ann"},
                                                  {"lastName", "Lee"},
                                                  {"photo", "https://img.example.com/a.png"},
                                                  {"isParent", true},
                                                  {"isStudent", true}});
    EXPECT_EQ(user.userId(), 42);
    EXPECT_EQ(user.email(), "ann@example.com");
    EXPECT_EQ(user.getFullName(), "Ann Lee");
    EXPECT_EQ(user.photo(), "https://img.example.com/a.png");
    // The answer holds no teacher key at all, so this role comes from initWithDictionary itself,
    // while the two role keys that are present change nothing.
    EXPECT_TRUE(user.isTeacher());
    EXPECT_FALSE(user.isParent());
    EXPECT_FALSE(user.isStudent());
    // The numbers are 0 for a teacher, 1 for a parent and 2 for a student; RolesAfterUpdate goes
    // through them all.
    EXPECT_EQ(user.getUserType(), 0);
    EXPECT_EQ(user.getUserTypeString(), "teacher");
    // A key that the answer lacks gives an empty optional, not an empty text.
    EXPECT_FALSE(user.username().has_value());
}

// Conversion depends on the kind of field. An id may come as text and is reduced to the number at
// its start, while a name must already be text: the 5 is dropped and does not become "5".
TEST(QVUserTest, LenientNumbersAndStrictTexts) {
    QVUser user = QVUser::initWithDictionary(json{
        {"id", "77abc"}, {"firstName", 5}, {"lastName", nullptr}, {"photo", "http://bad host/"}});
    EXPECT_EQ(user.userId(), 77);                // leading digits of a text
    EXPECT_FALSE(user.firstName().has_value());  // a number is no name
    EXPECT_FALSE(user.lastName().has_value());
    EXPECT_FALSE(user.photo().has_value());  // not a URL
    // A missing id reads as 0, and an answer of the wrong shape, an array, does the same without
    // throwing. An id of 0 therefore cannot be told from no id.
    EXPECT_EQ(QVUser::initWithDictionary(json::object()).userId(), 0);
    EXPECT_EQ(QVUser::initWithDictionary(json::array()).userId(), 0);
}

// Two flags decide three roles. Student is not passed in: it is what remains when a user is
// neither parent nor teacher.
TEST(QVUserTest, RolesAfterUpdate) {
    struct Case {
        bool isParent, isTeacher;
        bool student;
        std::int64_t type;
        const char* text;
    };
    // The last row has both flags on: isParent() and isTeacher() are then both true, but the type
    // is 0 and the text "teacher", so type and text alone do not show that the user is also a
    // parent.
    const Case cases[] = {
        {false, false, true, 2, "student"},
        {true, false, false, 1, "parent"},
        {false, true, false, 0, "teacher"},
        {true, true, false, 0, "teacher"},  // teacher is tested before parent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "parent=" << c.isParent << " teacher=" << c.isTeacher);
        // The new user starts out as a teacher, so the rows with isTeacher false also prove that
        // the update clears the flag and does not merely add roles.
        QVUser user = QVUser::initWithDictionary(json{{"id", 1}});
        // The update works in place and returns the same object, which lets a caller pass the
        // updated user on within one expression.
        QVUser& same = user.updateIsParent(c.isParent, c.isTeacher);
        EXPECT_EQ(&same, &user);
        EXPECT_EQ(user.isParent(), c.isParent);
        EXPECT_EQ(user.isTeacher(), c.isTeacher);
        EXPECT_EQ(user.isStudent(), c.student);
        EXPECT_EQ(user.getUserType(), c.type);
        EXPECT_EQ(user.getUserTypeString(), c.text);
    }
}

// The results fit first name, one space and last name, trimmed at both ends: "Ann" with an empty
// last name gives "Ann " and then "Ann".
TEST(QVUserTest, FullNameIsTrimmed) {
    struct Case {
        json dictionary;
        const char* fullName;
    };
    // An empty name and a missing one differ: the empty one leaves no trace after trimming, the
    // missing one shows up as text in the result.
    const Case cases[] = {
        {{{"firstName", "Ann"}, {"lastName", "Lee"}}, "Ann Lee"},
        {{{"firstName", "Ann"}, {"lastName", ""}}, "Ann"},
        {{{"firstName", ""}, {"lastName", "Lee"}}, "Lee"},
        {{{"firstName", "  Ann"}, {"lastName", "Lee \t"}}, "Ann Lee"},
        {{{"firstName", "Ann"}}, "Ann (null)"},  // a missing value is written as (null)
    };
    for (const Case& c : cases) {
        // The dictionary is printed on a failure because the rows carry no name of their own.
        EXPECT_EQ(QVUser::initWithDictionary(c.dictionary).getFullName(), c.fullName)
            << c.dictionary.dump();
    }
}

TEST(QVUserTest, Description) {
    QVUser user = QVUser::initWithDictionary(
        json{{"id", -3}, {"firstName", "Ann"}, {"lastName", "Lee"}, {"photo", "https://x.test/p"}});
    // MatchesRegex must match the whole text, not a part of it. The address changes from run to
    // run, so only its form is checked.
    EXPECT_THAT(user.description(), MatchesRegex("<QVUser: 0x[0-9a-f]+, id: -3, name: Ann Lee, "
                                                 "photo: https://x.test/p, type: teacher>"));
    // A user that was never read from an answer has no role yet, so its type is "unknown" and not
    // "teacher". The leading .* skips the fields that do not matter here.
    EXPECT_THAT(QVUser().description(), MatchesRegex(".*photo: \\(null\\), type: unknown>"));
}

// ---- QVDevice

json fullDevice() {
    // An answer with a value for each key the device tests look at. The kinds are mixed: the major
    // version is a number, storagePercentage a text and batteryPercentage a fraction.
    // lostModeEnabled is the present state, while lostMode under capabilities says whether the
    // device can do it at all. A test that needs a variation changes its own copy.
    return json{{"UDID", "00008020-0001"},
                {"serialNumber", "F9FX"},
                {"name", "Ann's iPad"},
                {"operatingSystem", {{"type", "iOS"}, {"string", "12.4.1"}, {"major", 12}}},
                {"model", {{"product", "iPad7,5"}, {"name", "iPad (6th generation)"}}},
                {"isShared", true},
                {"lastManagedUser", "bob"},
                {"batteryPercentage", 0.85},
                {"storagePercentage", "0.5"},
                {"lostModeEnabled", true},
                {"lastOnline", 1545000000.5},
                {"capabilities", {{"lostMode", true}}}};
}

TEST(QVDeviceTest, ReadsAnAnswer) {
    QVDevice device = QVDevice::initWithDictionary(fullDevice());
    EXPECT_EQ(device.UDID(), "00008020-0001");
    EXPECT_EQ(device.serialNumber(), "F9FX");
    EXPECT_EQ(device.name(), "Ann's iPad");
    EXPECT_EQ(device.osType(), "iOS");
    EXPECT_EQ(device.osVersion(), "12.4.1");
    // The number 12 in the answer is kept as text, so a text such as "13" passes through the same
    // getter.
    EXPECT_EQ(device.osMajorVersion(), "12");
    EXPECT_EQ(device.modelIdentifier(), "iPad7,5");
    EXPECT_EQ(device.modelName(), "iPad (6th generation)");
    EXPECT_EQ(device.lastManagedUser(), "bob");
    // The answer holds 0.85, which has no exact binary form, and the getter is compared as a
    // float, so the comparison allows for rounding. The next value arrives as the text "0.5" and
    // is converted.
    EXPECT_FLOAT_EQ(device.batteryPercentage(), 0.85f);
    EXPECT_FLOAT_EQ(device.storagePercentage(), 0.5f);
    EXPECT_TRUE(device.lostModeEnabled());
    EXPECT_TRUE(device.isShared());
    ASSERT_TRUE(device.lastOnline().has_value());
    // The half second is kept: the time is not cut to whole seconds.
    EXPECT_DOUBLE_EQ(device.lastOnline()->secondsSince1970, 1545000000.5);
    // Read from the capabilities object, not from lostModeEnabled. That object names only
    // lostMode, so the sound capability is false.
    EXPECT_TRUE(device.supportsLostMode());
    EXPECT_FALSE(device.supportsLostModeSound());
    // The name is built from product, system type and major version, in lower case: "iPad7,5",
    // "iOS" and "12" give "ipad7,5-ios12".
    EXPECT_EQ(device.getImageName(), "ipad7,5-ios12");
}

TEST(QVDeviceTest, MissingValues) {
    // The answer still names "bob" here; the value is dropped because the device is not shared.
    // lastManagedUser therefore depends on isShared as well as on its own key.
    json notShared = fullDevice();
    notShared["isShared"] = false;
    EXPECT_FALSE(QVDevice::initWithDictionary(notShared).lastManagedUser().has_value());

    QVDevice empty = QVDevice::initWithDictionary(json::object());
    // A missing time counts as 0 seconds and still gives a value, so has_value() does not tell
    // whether the device was ever online. A device read from an archive differs: its lastOnline is
    // empty.
    ASSERT_TRUE(empty.lastOnline().has_value());
    EXPECT_EQ(empty.lastOnline()->secondsSince1970, 0);  // 1970-01-01 00:00:00 UTC
    EXPECT_FALSE(empty.UDID().has_value());
    EXPECT_FALSE(empty.osMajorVersion().has_value());
    // Product, system type and major version are all missing, and each leaves its own "(null)" in
    // the name.
    EXPECT_EQ(empty.getImageName(), "(null)-(null)(null)");

    json textMajor = fullDevice();
    // The major version may also arrive as text and leads to the same form of image name as a
    // number.
    textMajor["operatingSystem"]["major"] = "13";
    EXPECT_EQ(QVDevice::initWithDictionary(textMajor).getImageName(), "ipad7,5-ios13");
}

TEST(QVDeviceTest, Description) {
    // Percentages are printed as fractions with six decimals, so 0.85 becomes 0.850000. The
    // brackets round the model are escaped because they would otherwise form a group in the
    // pattern.
    EXPECT_THAT(
        QVDevice::initWithDictionary(fullDevice()).description(),
        MatchesRegex("<QVDevice: 0x[0-9a-f]+, UDID: 00008020-0001, serialNumber: F9FX, "
                     "name: Ann's iPad, osVersion: 12.4.1, model: iPad \\(6th generation\\) "
                     "\\(iPad7,5\\), lostMode: enabled, isShared: YES, "
                     "batteryPercentage: 0.850000, storagePercentage: 0.500000>"));
    // A device without any answer prints its missing texts as (null), its flags as off and its
    // percentages as zero.
    EXPECT_THAT(QVDevice().description(),
                MatchesRegex(".*UDID: \\(null\\),.*lostMode: disabled, isShared: NO, "
                             "batteryPercentage: 0.000000, storagePercentage: 0.000000>"));
}

// ---- QVCompany

TEST(QVCompanyTest, ReadsAnAnswer) {
    // The address is an object of its own, and its street is again called "address" within it; the
    // record flattens both levels into plain fields.
    QVCompany company = QVCompany::initWithDictionary(json{{"id", 123456},
                                                           {"name", "Sunny School"},
                                                           {"address",
                                                            {{"address", "Main St 1"},
                                                             {"postal", "1234 AB"},
                                                             {"city", "Utrecht"},
                                                             {"country", "NL"}}}});
    EXPECT_EQ(company.companyId, 123456);
    EXPECT_EQ(company.name, "Sunny School");
    EXPECT_EQ(company.streetName, "Main St 1");
    EXPECT_EQ(company.postalCode, "1234 AB");
    EXPECT_EQ(company.city, "Utrecht");
    EXPECT_EQ(company.country, "NL");
    EXPECT_THAT(company.description(),
                MatchesRegex("<QVCompany: 0x[0-9a-f]+, name: Sunny School, id: 123456, "
                             "streetName: Main St 1, postalCode: 1234 AB, city: Utrecht, "
                             "country: NL>"));
}

// The id is the one value a company cannot do without. A null id counts as missing, just like an
// absent key.
TEST(QVCompanyTest, RefusesAnEntryWithoutId) {
    for (const json& entry : {json{{"name", "No id"}}, json{{"id", nullptr}}, json::object()}) {
        try {
            QVCompany::initWithDictionary(entry);
            // ADD_FAILURE records the failure and lets the loop go on to the other entries, where
            // FAIL would leave the test.
            ADD_FAILURE() << "accepted " << entry.dump();
        } catch (const InvalidArgumentException& e) {
            EXPECT_STREQ(e.what(), "'id' is missing");
        }
    }
    // The id may be text, as long as it is there.
    EXPECT_EQ(QVCompany::initWithDictionary(json{{"id", "9"}}).companyId, 9);
}

TEST(QVCompanyTest, Address) {
    struct Case {
        json address;
        const char* text;
    };
    // Street, city and country are joined by ", ", and an empty or missing part takes its
    // separator with it: "Main St 1", "" and "NL" give "Main St 1, NL". The postal code is left
    // out, so an address that has nothing else gives an empty text.
    const Case cases[] = {
        {{{"address", "Main St 1"}, {"postal", "1234"}, {"city", "Utrecht"}, {"country", "NL"}},
         "Main St 1, Utrecht, NL"},
        {{{"address", "Main St 1"}, {"city", ""}, {"country", "NL"}}, "Main St 1, NL"},
        {{{"city", "Utrecht"}}, "Utrecht"},
        {{{"postal", "1234"}}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            QVCompany::initWithDictionary(json{{"id", 1}, {"address", c.address}}).getAddress(),
            c.text)
            << c.address.dump();
    }
}

// ---- QVSettings

TEST(QVSettingsTest, ReadsEveryKeyUnderItsOwnName) {
    // Turns on each key by its answer name and expects each getter to be true, so a getter that
    // reads a wrong key shows up as false.
    json client = json::object();
    for (const char* key :
         {"allowDeviceRefresh", "allowLostMode", "allowClearPasscode", "allowClearActivationLock",
          "allowEraseDevice", "allowLogoff", "allowOSUpdates", "hideOtherDevices"}) {
        client[key] = true;
    }
    // allowClearPasscode stands in both the client and the teacher object; the two are separate
    // settings with a getter on each side.
    json teacher = json::object();
    for (const char* key :
         {"allowLessons", "allowAppLock", "allowWeblock", "allowRestrictions", "allowMessages",
          "allowAttentionScreen", "allowClearPasscode", "allowAirPlay", "allowCustomGroups",
          "allowPhotoChange", "allowAppDistribution", "allowVppAppDistribution",
          "allowFreeAppDistribution", "allowPaidAppDistribution"}) {
        teacher[key] = true;
    }
    // Given as a number but handed out as text, see the last check.
    teacher["maximumRestrictionTime"] = 3600;
    // isDemoKit is the number 1 here, which counts as true.
    QVSettings s = QVSettings::initWithDictionary(
        json{{"isDemoKit", 1}, {"client", client}, {"teacher", teacher}});
    EXPECT_TRUE(s.isDemoKit());
    const QVSettingsClient& c = s.client();
    EXPECT_TRUE(c.allowDeviceRefresh() && c.allowLostMode() && c.allowClearPasscode() &&
                c.allowClearActivationLock() && c.allowEraseDevice() && c.allowLogoff() &&
                c.allowOSUpdate() && c.hideOtherDevices());
    const QVSettingsTeacher& t = s.teacher();
    EXPECT_TRUE(t.allowLessons() && t.allowApplock() && t.allowWeblock() && t.allowRestrictions() &&
                t.allowMessages() && t.allowAttentionScreen() && t.allowClearPasscode() &&
                t.allowAirPlay() && t.allowCustomGroups() && t.allowPhotoChange() &&
                t.allowAppDistribution() && t.allowVppAppDistribution() &&
                t.allowFreeAppDistribution() && t.allowPaidAppDistribution());
    EXPECT_EQ(t.maximumRestrictionTime(), "3600");
}

TEST(QVSettingsTest, PropertyNamesAreNotTheKeys) {
    // The singular "allowOSUpdate" and "allowApplock" are property names, not answer keys.
    QVSettings s = QVSettings::initWithDictionary(
        json{{"client", {{"allowOSUpdate", true}}}, {"teacher", {{"allowApplock", true}}}});
    // A key that is not known is ignored without an error, so a misspelt permission simply stays
    // off.
    EXPECT_FALSE(s.client().allowOSUpdate());
    EXPECT_FALSE(s.teacher().allowApplock());
}

TEST(QVSettingsTest, WithoutTeacherEverythingIsOff) {
    QVSettings s = QVSettings::initWithDictionary(json{{"client", {{"allowLogoff", true}}}});
    // An answer without a teacher object gives the same value as a default one, with a time of "0"
    // and not an empty value. The client part is read on its own and is not affected.
    EXPECT_EQ(s.teacher(), QVSettingsTeacher());
    EXPECT_FALSE(s.teacher().allowLessons());
    EXPECT_EQ(s.teacher().maximumRestrictionTime(), "0");
    EXPECT_TRUE(s.client().allowLogoff());
}

TEST(QVSettingsTest, SomethingEnabledCountsOnlyDeviceActions) {
    struct Case {
        const char* key;
        bool enabled;
    };
    // Each row turns on a single key, so the result depends on that key alone. Lost mode and the
    // hiding of other devices do not count.
    const Case cases[] = {
        {"allowDeviceRefresh", true}, {"allowLogoff", true},
        {"allowClearPasscode", true}, {"allowClearActivationLock", true},
        {"allowEraseDevice", true},   {"allowOSUpdates", true},
        {"allowLostMode", false},     {"hideOtherDevices", false},
    };
    for (const Case& c : cases) {
        // The client settings are read from the whole answer and look up "client" themselves; they
        // do not expect the inner object.
        QVSettingsClient client =
            QVSettingsClient::initWithDictionary(json{{"client", {{c.key, true}}}});
        EXPECT_EQ(client.somethingEnabled(), c.enabled) << c.key;
    }
    EXPECT_FALSE(QVSettingsClient().somethingEnabled());
}

// ---- archiving

TEST(RecordArchiveTest, UserKeepsEveryField) {
    // These values would show a loss on the way: the id does not fit into 32 bits, "Lée" has a
    // letter outside ASCII, and the %20 in the address must not be decoded.
    QVUser user = QVUser::initWithDictionary(json{{"id", -9000000000LL},
                                                  {"email", "ann@example.com"},
                                                  {"firstName", "Ann"},
                                                  {"lastName", "Lée"},
                                                  {"photo", "https://img.example.com/a%20b.png"}});
    // Moves the user away from the teacher role that initWithDictionary sets, so that flags
    // missing from the archive would make the comparison fail.
    user.updateIsParent(true, false);
    std::optional<QVUser> back = KeyedUnarchiver::unarchiveRootObject<QVUser>(
        KeyedArchiver::archivedDataWithRootObject(user));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, user);
}

// The archive holds only part of a device, so this test compares field by field where the user and
// company tests compare whole records.
TEST(RecordArchiveTest, DeviceLosesWhatIsNotArchived) {
    QVDevice device = QVDevice::initWithDictionary(fullDevice());
    std::optional<QVDevice> back = KeyedUnarchiver::unarchiveRootObject<QVDevice>(
        KeyedArchiver::archivedDataWithRootObject(device));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->UDID(), device.UDID());
    EXPECT_EQ(back->serialNumber(), device.serialNumber());
    EXPECT_EQ(back->name(), device.name());
    EXPECT_EQ(back->osType(), device.osType());
    EXPECT_EQ(back->osVersion(), device.osVersion());
    EXPECT_EQ(back->osMajorVersion(), device.osMajorVersion());
    EXPECT_EQ(back->modelIdentifier(), device.modelIdentifier());
    EXPECT_EQ(back->modelName(), device.modelName());
    EXPECT_FLOAT_EQ(back->batteryPercentage(), device.batteryPercentage());
    EXPECT_FLOAT_EQ(back->storagePercentage(), device.storagePercentage());
    EXPECT_TRUE(back->lostModeEnabled());
    EXPECT_TRUE(back->isShared());
    // The source has all three of the following values: "bob", a time and the lost mode
    // capability. After unarchiving, false or empty here means not kept, not that the server said
    // so.
    EXPECT_FALSE(back->lastManagedUser().has_value());
    EXPECT_FALSE(back->lastOnline().has_value());
    EXPECT_FALSE(back->supportsLostMode());
}

TEST(RecordArchiveTest, CompanyKeepsEveryField) {
    // Postal code and city are left out so that the round trip also covers empty fields.
    QVCompany company = QVCompany::initWithDictionary(
        json{{"id", 654321},
             {"name", "Sunny"},
             {"address", {{"address", "Main St 1"}, {"country", "NL"}}}});
    std::optional<QVCompany> back = KeyedUnarchiver::unarchiveRootObject<QVCompany>(
        KeyedArchiver::archivedDataWithRootObject(company));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, company);
    // A missing city stays missing and does not come back as an empty text.
    EXPECT_FALSE(back->city.has_value());
}

}  // namespace
}  // namespace qv::account
