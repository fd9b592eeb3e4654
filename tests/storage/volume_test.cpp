/*
 * Checks how a volume's sizes become readable text, percentages and a dictionary, and which paths
 * are accepted to hold the cache. Tests of the arithmetic use a path that does not exist and set
 * the size fields by hand, so their results do not depend on the machine; others compare with
 * statvfs on a temporary folder. The settings domain and the memory of the last logged problem
 * outlive a single test, so the tests that use them first bring them into a known state.
 */
#include "daemon/storage/QVVolume.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "platform/Plist.h"
#include "platform/SettingsDomain.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using qv::Dict;
using qv::QVVolume;
using qv::Value;

namespace {

// Initialised before main, so the environment is registered by the time gtest starts the tests and
// the root is set before a test touches the settings domain. Nothing reads the reference itself.
[[maybe_unused]] auto& g_root = qvtest::tempRoot();

TEST(QVVolume, BytesToStringUsesItsOddBounds) {
    struct Case {
        double bytes;
        const char* text;
    };
    // Above 1024 each bound is a power of 1000 plus 24, and a value on it keeps the lower unit.
    // Only KB divides by 1024: 1000024 / 1024 is 976.6. From MB on the divisor is decimal, so
    // 1000000024 gives 1000.0 MB. Negative values stay in bytes, PB has no upper bound, and NaN,
    // which fails every comparison, ends as "Error".
    const Case cases[] = {
        {0, "0.0 B"},
        {-5, "-5.0 B"},
        {1023, "1023.0 B"},
        {1024, "1.0 KB"},
        {1000024, "976.6 KB"},  // on a bound: the lower unit
        {1000025, "1.0 MB"},
        {1000000024, "1000.0 MB"},
        {1000000025, "1.0 GB"},
        {400e9, "400.0 GB"},
        {1000000000024, "1000.0 GB"},
        {1000000000025, "1.0 TB"},
        {1000000000000024, "1000.0 TB"},
        {1000000000000025, "1.0 PB"},
        {3e18, "3000.0 PB"},
        {std::numeric_limits<double>::quiet_NaN(), "Error"},
    };
    for (const auto& c : cases) {
        // std::fixed prints large values in full, so neighbours such as 1000000024 and 1000000025
        // can be told apart in a failure message.
        EXPECT_EQ(QVVolume::bytesToString(c.bytes), c.text) << std::fixed << c.bytes;
    }
}

TEST(QVVolume, FiguresOfAHalfTerabyteVolume) {
    QVVolume v = QVVolume::initWithPath("/nonexistent-volume");
    v.maxSize = 500e9;
    v.availableSpace = 100e9;
    EXPECT_EQ(v.getUsedSpace(), 400e9);
    EXPECT_EQ(v.getRemainingSpace(), 100e9);
    // Used space is 500e9 - 100e9 = 400e9, and 400 / 500 gives 80%. The two sizes go in as raw
    // numbers, used and remaining space as text, and the percentage as both.
    Dict expected{
        {"name", Value("Name")},           {"path", Value("/nonexistent-volume")},
        {"availableSpace", Value(100e9)},  {"maxSize", Value(500e9)},
        {"usedSpace", Value("400.0 GB")},  {"remainingSpace", Value("100.0 GB")},
        {"readablePercent", Value("80%")}, {"usagePercent", Value(80.0)},
    };
    EXPECT_EQ(v.getVolumeInfoAsDict(), expected);
}

TEST(QVVolume, ReadablePercentIsRoundedToAWholeNumber) {
    QVVolume v = QVVolume::initWithPath("/nonexistent-volume");
    v.maxSize = 1000;
    // 1000 - 576 = 424 used. Together the two values pin down the rounding: cutting off would give
    // 42% for both, rounding up 43% for both.
    v.availableSpace = 576;  // 42.4% used
    EXPECT_EQ(v.getReadablePercent(), "42%");
    v.availableSpace = 574;  // 42.6% used
    EXPECT_EQ(v.getReadablePercent(), "43%");
}

TEST(QVVolume, MissingPathGivesZeroSizesAndNotANumberPercent) {
    QVVolume v = QVVolume::initWithPath("/nonexistent-volume/x");
    EXPECT_EQ(v.name, "Name");
    EXPECT_EQ(v.availableSpace, 0);
    EXPECT_EQ(v.maxSize, 0);
    // With both sizes 0 the percentage is 0 / 0, which is NaN. The dictionary still has all its
    // entries, so readers of usagePercent must expect NaN.
    Dict d = v.getVolumeInfoAsDict();
    ASSERT_EQ(d.size(), 8u);
    EXPECT_EQ(d["usedSpace"], Value("0.0 B"));
    EXPECT_EQ(d["remainingSpace"], Value("0.0 B"));
    EXPECT_EQ(d["readablePercent"], Value("nan%"));
    // NaN is unequal even to itself, so it needs isnan instead of a comparison. The type is
    // checked first.
    EXPECT_TRUE(d["usagePercent"].isReal() && std::isnan(d["usagePercent"].real()));
}

TEST(QVVolume, ExistingPathDescribesItsFileSystem) {
    qvtest::TempDir folder("qv-vol-");
    // Points into the string owned by folder, so it is valid only while folder lives.
    const char* tmpl = folder.path().c_str();
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(tmpl, &vfs), 0);
    QVVolume v = QVVolume::initWithPath(tmpl);
    EXPECT_EQ(v.maxSize, double(vfs.f_blocks) * double(vfs.f_frsize));
    EXPECT_GT(v.availableSpace, 0);
    EXPECT_LE(v.availableSpace, v.maxSize);
    Dict d = v.getVolumeInfoAsDict();
    EXPECT_EQ(d.size(), 8u);
    EXPECT_EQ(d["path"], Value(std::string(tmpl)));
    EXPECT_GE(d["usagePercent"].real(), 0);
    EXPECT_LE(d["usagePercent"].real(), 100);
}

// The entries end at the first missing value: without a path only the name is left, and
// without a name nothing.
TEST(QVVolume, DictionaryEndsAtTheFirstMissingValue) {
    QVVolume v = QVVolume::initWithPath("");
    EXPECT_EQ(v.getVolumeInfoAsDict(), (Dict{{"name", Value("Name")}}));
    v.name.clear();
    // The path is set now, but the name comes before it, so the empty name already ends the
    // dictionary.
    v.path = "/somewhere";
    EXPECT_TRUE(v.getVolumeInfoAsDict().empty());
}

TEST(QVVolume, CacheFolderPathJoinsPathAndFolderName) {
    QVVolume v = QVVolume::initWithPath("/Volumes/Data");
    EXPECT_EQ(v.getCacheFolderPath(), "/Volumes/Data/CacheItems");
}

// The plain initialiser describes the configured volume.
TEST(QVVolume, DefaultInitialiserReadsTheConfiguredVolume) {
    auto& domain = qv::SettingsDomain::standard();
    // The domain is shared by the whole program, so a value set earlier has to go before the
    // missing setting can be tested.
    domain.remove("volume");
    QVVolume none;
    EXPECT_EQ(none.path, "(null)");
    EXPECT_EQ(none.maxSize, 0);

    qvtest::TempDir folder("qv-vol-");
    const std::string tmpl = folder.path();
    // The initialiser reads the setting, so it must be stored before the volume is constructed. It
    // stays in the domain after this test.
    ASSERT_TRUE(domain.set("volume", Value(tmpl)));
    QVVolume configured;
    EXPECT_EQ(configured.path, tmpl);
    EXPECT_GT(configured.maxSize, 0);
    EXPECT_GT(configured.availableSpace, 0);
}

// Only an absolute path of an existing folder holds the cache; anything else has a reason.
TEST(QVVolume, CacheVolumeMustBeAnExistingAbsoluteFolder) {
    qvtest::TempDir dir;
    const std::string file = dir.writeFile("file", "x");
    struct Case {
        std::optional<std::string> path;
        const char* problem;  // nullptr: usable
    };
    // "(null)" is the path a volume gets when the setting is missing, and it is refused like any
    // other relative path. A trailing slash on a good folder does no harm.
    const Case cases[] = {
        {dir.path(), nullptr},
        {dir.path() + "/", nullptr},
        {std::nullopt, "the setting \"volume\" is missing"},
        {"", "the setting \"volume\" is empty"},
        {"relative/volume", "the path is not absolute"},
        {"(null)", "the path is not absolute"},
        {dir / "not-mounted", "No such file or directory"},
        {file, "it is not a folder"},
        {file + "/below", "Not a directory"},
    };
    for (const auto& c : cases) {
        const auto problem = QVVolume::cacheVolumeProblem(c.path);
        if (c.problem) {
            EXPECT_EQ(problem, std::optional<std::string>(c.problem)) << c.path.value_or("<none>");
        } else {
            // The streamed part is evaluated only when the expectation fails, and then problem
            // holds a value, so it can be dereferenced.
            EXPECT_FALSE(problem) << c.path.value_or("<none>") << ": " << *problem;
        }
    }
}

// Asked at every cycle, check and download, a lasting problem is logged once; a new one, or
// the same again after the volume was usable, is logged anew.
TEST(QVVolume, EachNewCacheVolumeProblemIsLoggedOnce) {
    qvtest::TempDir dir;
    qvtest::LogCapture log;
    const std::string missing = dir / "not-mounted";
    const char* prefix = "🚨 The cache volume ";
    // A true result means there is a problem. It is returned on every call, although only the
    // first of the three logs it.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(QVVolume::checkCacheVolume(missing));
    EXPECT_EQ(log.countStartingWith(prefix), 1);
    EXPECT_TRUE(log.contains("🚨 The cache volume \"" + missing +
                             "\" cannot be used: No such file or directory. Nothing is "
                             "downloaded until it can."));
    // An empty setting is a different problem from the missing folder, so it gets its own line.
    EXPECT_TRUE(QVVolume::checkCacheVolume(std::string()));
    EXPECT_EQ(log.countStartingWith(prefix), 2);
    // A usable folder clears the remembered problem, so the same empty setting is logged again by
    // the next call and the count reaches 3.
    EXPECT_FALSE(QVVolume::checkCacheVolume(dir.path()));
    EXPECT_TRUE(QVVolume::checkCacheVolume(std::string()));
    EXPECT_EQ(log.countStartingWith(prefix), 3);
    // Ends on a usable folder, so no remembered problem is carried into later tests.
    EXPECT_FALSE(QVVolume::checkCacheVolume(dir.path()));
}

}  // namespace
