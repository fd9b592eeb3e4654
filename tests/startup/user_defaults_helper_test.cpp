/*
 * Checks how the daemon reads, resets and publishes the settings that a deployment stores in a
 * property list file. Most tests write that file directly through writeDomain, then ask the shared
 * helper for a reading or compare the whole domain after a change. Others follow the helper's
 * effects on disk: the cache folder on the volume and the snapshot in the support folder. The
 * helper is one instance for the whole process, so the fixture gives each test a fresh start by
 * deleting files, not by making a new helper.
 */
#include "daemon/startup/QVUserDefaultsHelper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/SettingsDomain.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using qv::Date;
using qv::Dict;
using qv::QVUserDefaultsHelper;
using qv::Value;

namespace {

// The initialiser is there for its call: tempRoot() runs while the globals are set up, ahead of
// the fixtures that use these paths. Nothing reads the variable, hence the attribute.
[[maybe_unused]] auto& g_root = qvtest::tempRoot();

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. If stat
// fails, the zeroed struct makes the result 0 and the failure names the path.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class UserDefaultsHelperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Neither call fails when there is nothing to delete, so the first test needs no special
        // case.
        fs::remove(qv::SettingsDomain::standard().path());
        fs::remove_all(qv::Paths::supportFolder());
    }
    // The deployment's settings, written as another process would.
    void writeDomain(const Dict& d) {
        fs::create_directories(fs::path(qv::SettingsDomain::standard().path()).parent_path());
        // ASSERT_TRUE returns from this function only; after a failed write the calling test still
        // goes on, already marked as failed.
        ASSERT_TRUE(
            qv::plist::writeXmlFileAtomically(qv::SettingsDomain::standard().path(), Value(d)));
    }
    Dict domain() { return qv::SettingsDomain::standard().read(); }
    bool logged(const std::string& text) {
        for (auto& l : log_.lines()) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }

    QVUserDefaultsHelper& helper = QVUserDefaultsHelper::sharedHelper();
    // Must stay above volume_: members are initialised in the order of their declaration, and
    // volume_ takes its path from this one.
    qvtest::TempDir volumeDir_;
    std::string volume_ = volumeDir_.path();
    qvtest::LogCapture log_;
};

TEST_F(UserDefaultsHelperTest, WithoutSettingsEveryReadingHasItsDefault) {
    EXPECT_FALSE(helper.isEnabled());
    EXPECT_FALSE(helper.isSessionValid());
    EXPECT_EQ(helper.getPortConfigured(), 5050);
    // A missing volume reads as the text "(null)", not as an empty string, so callers cannot
    // detect it by testing for emptiness.
    EXPECT_EQ(helper.getVolumePath(), "(null)");
    EXPECT_FALSE(helper.getTimeSlot().has_value());
}

TEST_F(UserDefaultsHelperTest, PortReadsNumbersAndLeadingDigitsElse5050) {
    struct Case {
        const char* name;
        Value port;
        long expected;
    };
    const Case cases[] = {
        {"number", Value(5060), 5060},
        {"text", Value("5060"), 5060},
        {"text with trailing junk", Value("8080abc"), 8080},
        {"zero", Value(0), 5050},
        {"text zero", Value("0"), 5050},
        {"text without digits", Value("http"), 5050},
        {"empty text", Value(""), 5050},
        {"highest port", Value(65535), 65535},
        {"lowest port", Value("1"), 1},
    };
    // Text counts by its leading digits: "8080abc" gives 8080, while "http" and "" have none and
    // end at 5050 just like a stored zero.
    for (const auto& c : cases) {
        writeDomain({{"port", c.port}});
        EXPECT_EQ(helper.getPortConfigured(), c.expected) << c.name;
    }
    // The log is not cleared between the cases, so this covers them all: zero and text without
    // digits fall back to 5050 without a line, unlike a number outside the range.
    EXPECT_EQ(log_.countStartingWith("🚨 The port "), 0);
}

// A port outside the TCP range is refused with one line, not cut to 16 bits (70000 would
// listen on 4464).
TEST_F(UserDefaultsHelperTest, PortOutsideTheTcpRangeGives5050WithALine) {
    for (const Value& port :
         {Value(70000), Value(65536), Value("70000"), Value(-1), Value("-80")}) {
        // The whole log is compared below, so lines from the previous port have to go first.
        log_.clear();
        writeDomain({{"port", port}});
        EXPECT_EQ(helper.getPortConfigured(), 5050) << port.description();
        EXPECT_EQ(log_.lines(), std::vector<std::string>{"🚨 The port " + port.description() +
                                                         " is outside 1-65535; the content "
                                                         "server uses 5050"});
    }
}

// The settings come from the file at each use: a change by the deployment takes effect at
// the next reading.
TEST_F(UserDefaultsHelperTest, ReadsFollowTheDomainFile) {
    Dict time{{"weekend", Value(Dict{{"allDay", Value(true)}})},
              {"weekday", Value(Dict{{"allDay", Value(false)},
                                     {"startTime", Value(Date{1700000000})},
                                     {"endTime", Value(Date{1700003600})}})}};
    writeDomain({{"enable", Value(true)},
                 {"volume", Value("/Volumes/Data")},
                 {"token", Value("t")},
                 {"time", Value(time)}});
    EXPECT_TRUE(helper.isEnabled());
    EXPECT_TRUE(helper.isSessionValid());
    EXPECT_EQ(helper.getVolumePath(), "/Volumes/Data");
    EXPECT_EQ(helper.getTimeSlot(), Value(time));

    // This write replaces the whole file, so the token and the time window are gone too. The text
    // "NO" reads as false although it is not empty.
    writeDomain({{"enable", Value("NO")}, {"volume", Value("/Volumes/Other")}});
    EXPECT_FALSE(helper.isEnabled());
    EXPECT_FALSE(helper.isSessionValid());
    EXPECT_EQ(helper.getVolumePath(), "/Volumes/Other");
}

TEST_F(UserDefaultsHelperTest, CacheFolderPathFromVolumePath) {
    struct Case {
        std::optional<std::string> volume;
        const char* expected;
    };
    // A slash is added only where the volume does not end in one, so "/" gives "/CacheItems" and
    // not "//CacheItems". An empty volume gets no slash at all, which keeps the result from
    // pointing at the root folder.
    const Case cases[] = {
        {"/Volumes/Data", "/Volumes/Data/CacheItems"},
        {"/Volumes/Data/", "/Volumes/Data/CacheItems"},
        {"/", "/CacheItems"},
        {std::nullopt, "(null)/CacheItems"},
        {"", "CacheItems"},  // no last character to test: must not fail
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QVUserDefaultsHelper::formatPathWithCacheFolder(c.volume), c.expected)
            << c.volume.value_or("<missing>");
    }
    EXPECT_EQ(QVUserDefaultsHelper::getQuorvaneCacheFolderName(), "CacheItems");
}

// The cache folder is made with mode 700 when it is first asked for; an existing folder is
// left as it is.
TEST_F(UserDefaultsHelperTest, CacheFolderIsCreatedPrivateOnFirstUse) {
    // The trailing slash must not be doubled in the answered path.
    writeDomain({{"volume", Value(volume_ + "/")}});
    std::string path = helper.getQuorvaneCacheFolderPath();
    EXPECT_EQ(path, volume_ + "/CacheItems");
    ASSERT_TRUE(fs::is_directory(path));
    EXPECT_EQ(modeOf(path), 0700u);

    ::chmod(path.c_str(), 0750);
    // With the mode changed to 0750 and a file inside, a second call that made the folder anew or
    // set its mode again would be noticed.
    std::ofstream(path + "/kept") << "x";
    EXPECT_EQ(helper.getQuorvaneCacheFolderPath(), path);
    EXPECT_EQ(modeOf(path), 0750u);
    EXPECT_TRUE(fs::exists(path + "/kept"));
}

// Without a usable volume the path is still answered, but nothing is made: not under the
// working folder (a missing, empty or relative volume) and not where an unmounted disk would
// be (its mount point stays absent).
TEST_F(UserDefaultsHelperTest, CacheFolderIsNotCreatedWithoutAUsableVolume) {
    std::ofstream(volume_ + "/file") << "x";
    struct Case {
        std::optional<Value> volume;
        std::string expected;
    };
    // volume_ is a real folder, so the last two cases isolate their cause: a path that does not
    // exist, and a plain file where the volume should be.
    const Case cases[] = {
        {std::nullopt, "(null)/CacheItems"},
        {Value(""), "CacheItems"},
        {Value("relative/disk"), "relative/disk/CacheItems"},
        {Value(volume_ + "/not-mounted/disk"), volume_ + "/not-mounted/disk/CacheItems"},
        {Value(volume_ + "/file"), volume_ + "/file/CacheItems"},
    };
    qvtest::TempDir workingFolder;
    const fs::path before = fs::current_path();
    // A relative result such as "CacheItems" would be created under the current folder. Moving to
    // an empty one makes any stray folder visible.
    fs::current_path(workingFolder.path());
    for (const auto& c : cases) {
        // No value means a domain without the key, which is a different case from a stored empty
        // text.
        writeDomain(c.volume ? Dict{{"volume", *c.volume}} : Dict{});
        EXPECT_EQ(helper.getQuorvaneCacheFolderPath(), c.expected);
        EXPECT_TRUE(fs::is_empty(workingFolder.path())) << c.expected;
        EXPECT_FALSE(fs::exists(volume_ + "/not-mounted")) << c.expected;
    }
    // The current folder belongs to the whole process, so later tests would inherit the change.
    fs::current_path(before);
    // An unusable volume is passed over quietly, with no failed attempt in the log.
    EXPECT_FALSE(logged("Failed to create directory"));
}

TEST_F(UserDefaultsHelperTest, ResetClearsTheServerSettingsButKeepsTheTimeWindow) {
    Dict time{{"weekday", Value(Dict{{"allDay", Value(true)}})}};
    writeDomain({{"enable", Value(true)},
                 {"volume", Value("/V")},
                 {"publicIps", Value("1.2.3.4")},
                 {"token", Value("t")},
                 {"port", Value(6000)},
                 {"time", Value(time)},
                 {"status", Value(2)}});
    helper.resetUserDefaults();
    // "enable" is written as false rather than removed. The volume, addresses, token and port
    // disappear, while the time window and the status stay.
    EXPECT_EQ(domain(),
              (Dict{{"enable", Value(false)}, {"time", Value(time)}, {"status", Value(2)}}));
}

TEST_F(UserDefaultsHelperTest, SetDefaultsWritesGivenKeysAndRemovesMissingOnes) {
    writeDomain({{"token", Value("old")}, {"port", Value(6000)}, {"time", Value(Dict{})}});
    helper.setDefaultsWithDict({{"volume", Value("/Volumes/Data")},
                                {"publicIps", Value(qv::Array{})},
                                {"port", Value("7000")}});
    // "enable" was not given and is stored as false, whereas the token, also not given, is
    // removed. An empty array counts as given, the port keeps its text form, and "time" is left
    // alone.
    EXPECT_EQ(domain(), (Dict{{"enable", Value(false)},
                              {"volume", Value("/Volumes/Data")},
                              {"publicIps", Value(qv::Array{})},
                              {"port", Value("7000")},
                              {"time", Value(Dict{})}}));
    helper.setDefaultsWithDict({{"enable", Value(1)}});
    // The number 1 is stored as a boolean. The volume, addresses and port from the first call are
    // removed because this call does not name them.
    EXPECT_EQ(domain(), (Dict{{"enable", Value(true)}, {"time", Value(Dict{})}}));
}

TEST_F(UserDefaultsHelperTest, SnapshotHoldsTheTokenDigestAndThePortAsStored) {
    struct Case {
        const char* name;
        Dict settings;
        Dict snapshot;
    };
    // A missing volume or token appears as "(null)", which is not digested, while a missing port
    // is left out. The port keeps the type it was stored with, and the status is not part of the
    // snapshot.
    const Case cases[] = {
        {"no settings",
         {},
         {{"enable", Value(false)}, {"volume", Value("(null)")}, {"token", Value("(null)")}}},
        {"all settings, port as text",
         {{"enable", Value(true)},
          {"volume", Value("/Volumes/Data")},
          {"token", Value("secret")},
          {"port", Value("5060")},
          {"status", Value(1)}},
         {{"enable", Value(true)},
          {"volume", Value("/Volumes/Data")},
          {"token", Value("2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b")},
          {"port", Value("5060")}}},
        {"port as number",
         {{"port", Value(6000)}},
         {{"enable", Value(false)},
          {"volume", Value("(null)")},
          {"token", Value("(null)")},
          {"port", Value(6000)}}},
    };
    for (const auto& c : cases) {
        writeDomain(c.settings);
        EXPECT_EQ(helper.getDefaultValuesAsDict(), c.snapshot) << c.name;
    }
}

// The snapshot is an XML property list in the support folder (made private), and the token
// itself never reaches the disk.
TEST_F(UserDefaultsHelperTest, WriteDefaultValuesWritesThePrivateXmlSnapshot) {
    writeDomain(
        {{"enable", Value(true)}, {"token", Value("secret-token-text")}, {"port", Value(5060)}});
    helper.writeDefaultValues();
    std::ifstream in(qv::Paths::snapshotFile(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string bytes = ss.str();
    // rfind with position 0 matches only at the very start. Being sure of the XML form also gives
    // the next check its meaning, as the token would appear there as plain text.
    EXPECT_EQ(bytes.rfind("<?xml", 0), 0u);
    EXPECT_EQ(bytes.find("secret-token-text"), std::string::npos);
    // The file and the dictionary come from the same settings, so a difference would mean that
    // something was lost or changed in writing.
    EXPECT_EQ(qv::plist::parse(bytes)->dict(), helper.getDefaultValuesAsDict());
    EXPECT_EQ(modeOf(qv::Paths::supportFolder()), 0700u);
}

// The change handler registered by the shared instance refreshes the snapshot after a write
// into the domain.
TEST_F(UserDefaultsHelperTest, DomainWriteRefreshesTheSnapshot) {
    // The fixture has already obtained the instance, so the threads check that every caller gets
    // the same one, not how it is first built. The pointers are read only after both joins.
    QVUserDefaultsHelper* seen[2] = {};
    std::thread a([&] { seen[0] = &QVUserDefaultsHelper::sharedHelper(); });
    std::thread b([&] { seen[1] = &QVUserDefaultsHelper::sharedHelper(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], &helper);
    EXPECT_EQ(seen[1], &helper);

    // SetUp deleted the support folder, so a snapshot found below can only come from the set()
    // call that follows.
    ASSERT_FALSE(fs::exists(qv::Paths::snapshotFile()));
    ASSERT_TRUE(qv::SettingsDomain::standard().set("volume", Value("/Volumes/Moved")));
    // There is no wait before this read: the handler has to be finished by the time set() returns.
    auto snapshot = qv::plist::readFile(qv::Paths::snapshotFile());
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(*snapshot->find("volume"), Value("/Volumes/Moved"));
}

}  // namespace
