/*
 * Checks how QVCacheItem records are built from list entries and database rows, and how their
 * sizes, percentages, status texts and dictionary form follow from the fields. List entries go
 * through initWithDictionary as JSON; rows go through initWithResultSet from an in-memory SQLite
 * table; the remaining cases fill the fields by hand. The fixture sets the time zone and the main
 * scheduler before each case, because date parsing depends on the one and the time stamped on a
 * row on the other.
 */
#include "daemon/sync/QVCacheItem.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/ManualScheduler.h"
#include "platform/Sqlite.h"
#include "tests/sync/SyncTestSupport.h"

namespace {

using nlohmann::json;
using qv::QVCacheItem;

class CacheItemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Changes TZ for the whole process, and nothing sets it back after the case.
        qvtest::useFixedTimeZone();
        qv::setMainScheduler(&scheduler);
    }
    // The scheduler is a member and is destroyed after this runs, so the global pointer to it has
    // to be cleared first or it would dangle.
    void TearDown() override { qv::setMainScheduler(nullptr); }
    qv::ManualScheduler scheduler;
};

// The list's dates are year-day-month in local time; a text that names no real day gives none.
TEST_F(CacheItemTest, ReadsListDatesAsYearDayMonthInLocalTime) {
    struct Case {
        // Held as JSON rather than text, so that a number and null can be tried as dates too.
        json lastModified;
        // Midnight UTC of 2019-12-25 is 1577232000; eight hours of 3600 seconds more give
        // 1577260800.
        std::optional<double> expected;  // seconds since 1970
    };
    // 2019-12-25 08:00 UTC is 10:00 in the fixed zone (UTC+2).
    const Case cases[] = {
        {"2019-25-12 10:00:00", 1577260800.0},
        {"2019-12-25 10:00:00", std::nullopt},  // month 25
        {"2019-31-04 10:00:00", std::nullopt},  // 31 April
        {"2019-25-12 24:00:00", std::nullopt},
        {"2019-25-12", std::nullopt},
        {"2019-25-12 10:00:00 extra", std::nullopt},
        {"", std::nullopt},
        {12345, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        auto item = QVCacheItem::initWithDictionary({{"id", 1}, {"lastModified", c.lastModified}});
        auto got = item.lastModified();
        if (c.expected) {
            // Ends the whole test on an empty date, since the next line dereferences it.
            ASSERT_TRUE(got.has_value()) << c.lastModified;
            EXPECT_DOUBLE_EQ(got->secondsSince1970, *c.expected) << c.lastModified;
        } else {
            EXPECT_FALSE(got.has_value()) << c.lastModified;
        }
    }
}

TEST_F(CacheItemTest, MakesTextIdentifiersUrlsAndFileNamesFromListEntries) {
    struct Case {
        json dict;
        std::string itemId;
        std::string url;
        // A missing url gives the literal text "(null)" as name, while a text that is no URL gives
        // no name at all. Otherwise the name is the last path part, without a trailing slash but
        // with its query and fragment: "/a/app.ipa?x=1" gives "app.ipa?x=1".
        std::optional<std::string> fileName;
    };
    const Case cases[] = {
        {{{"id", 42}, {"url", "https://cdn.example/a/app.ipa?x=1"}},
         "42",
         "https://cdn.example/a/app.ipa?x=1",
         "app.ipa?x=1"},
        {{{"id", "A1B"}, {"url", "https://cdn.example/files/"}},
         "A1B",
         "https://cdn.example/files/",
         "files"},
        {{{"url", "https://cdn.example/x.pdf#page=2"}},
         "(null)",
         "https://cdn.example/x.pdf#page=2",
         "x.pdf#page=2"},
        {{{"id", 7}}, "7", "(null)", "(null)"},
        {{{"id", 8}, {"url", "not a url"}}, "8", "not a url", std::nullopt},
    };
    for (const auto& c : cases) {
        auto item = QVCacheItem::initWithDictionary(c.dict);
        EXPECT_EQ(item.itemId(), c.itemId) << c.dict;
        EXPECT_EQ(item.URL, c.url) << c.dict;
        EXPECT_EQ(item.fileName(), c.fileName) << c.dict;
        EXPECT_EQ(item.status, qv::kQVCacheItemWaiting);
    }
}

TEST_F(CacheItemTest, SizeBecomesItemAndDownloadedSizeAndFilePathIsKept) {
    auto item = QVCacheItem::initWithDictionary(
        {{"id", 1}, {"size", 2048}, {"filePath", "/v/CacheItems/a"}, {"other", true}});
    ASSERT_TRUE(item.itemSize.has_value());
    EXPECT_EQ(*item.itemSize, qv::Value(2048));
    EXPECT_EQ(item.downloadedSize, 2048.0);
    EXPECT_EQ(item.filePath(), "/v/CacheItems/a");
    // The listed size fills both fields, so the result is 2048 / 2048 = 100% before any file has
    // been looked at.
    EXPECT_DOUBLE_EQ(item.getDownloadedPercent(), 100.0);

    auto bare = QVCacheItem::initWithDictionary({{"id", 1}});
    EXPECT_FALSE(bare.itemSize.has_value());
    EXPECT_FALSE(bare.filePath().has_value());
}

TEST_F(CacheItemTest, ElementsThatAreNotObjectsCannotMakeARecord) {
    EXPECT_ANY_THROW(QVCacheItem::initWithDictionary(json(5)));
    EXPECT_ANY_THROW(QVCacheItem::initWithDictionary(json::array()));
}

// The percentage of a downloaded file is what lies on disk against the listed size.
TEST_F(CacheItemTest, DownloadedPercentFollowsTheFileOnDisk) {
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "app.ipa", std::string(1000, 'x'));
    auto item = QVCacheItem::initWithDictionary({{"id", 1}, {"size", 1000}});

    item.setFilePath(dir / "app.ipa");
    item.updateDownloadSize();
    EXPECT_DOUBLE_EQ(item.getDownloadedPercent(), 100.0);

    // The list entry had already set the downloaded size to 1000, so only a missing file shows
    // that updateDownloadSize replaces that value. It clears it, and an empty size counts as 0 of
    // 1000.
    item.setFilePath(dir / "gone.ipa");
    item.updateDownloadSize();
    EXPECT_FALSE(item.downloadedSize.has_value());
    EXPECT_DOUBLE_EQ(item.getDownloadedPercent(), 0.0);

    // A listed size of 0 is divided by as it stands: 1000 / 0 is infinite, and with the file gone
    // 0 / 0 is NaN. Code that uses the percentage has to expect both.
    auto unsized = QVCacheItem::initWithDictionary({{"id", 2}, {"size", 0}});
    unsized.setFilePath(dir / "app.ipa");
    unsized.updateDownloadSize();
    EXPECT_FALSE(std::isfinite(unsized.getDownloadedPercent()));
    unsized.setFilePath(dir / "gone.ipa");
    unsized.updateDownloadSize();
    EXPECT_TRUE(std::isnan(unsized.getDownloadedPercent()));
}

TEST_F(CacheItemTest, ReadableTexts) {
    QVCacheItem item;
    item.itemSize = qv::Value(1.5);
    EXPECT_EQ(item.readableItemSize(), "1.50 GB");
    item.itemSize = qv::Value(1000);
    // 427 / 1000 is 42.7%, which tells rounding (43) from cutting off (42).
    item.downloadedSize = 427;
    EXPECT_EQ(item.readableDownloadPercent(), "43%");
    item.status = 2;
    EXPECT_TRUE(item.isBusy());
    item.status = 3;
    EXPECT_FALSE(item.isBusy());
}

TEST_F(CacheItemTest, StatusTextsAndNoneOutsideTheTable) {
    // The status is a signed number, so values on both sides of the table, 5 and -1, must give no
    // text.
    const std::pair<std::int64_t, std::optional<std::string>> cases[] = {
        {0, "waiting"}, {1, "queue"},      {2, "inProgress"},  {3, "success"},
        {4, "fail"},    {5, std::nullopt}, {-1, std::nullopt},
    };
    for (const auto& [status, text] : cases) {
        QVCacheItem item;
        item.status = status;
        EXPECT_EQ(item.getStatusString(), text) << status;
    }
}

// The dictionary form stops before the first missing value.
TEST_F(CacheItemTest, DictionaryEndsBeforeFirstMissingValue) {
    QVCacheItem item;
    item.setItemId("9");
    EXPECT_EQ(item.itemAsDict(), (qv::Dict{{"id", "9"}}));

    // Name and size now appear, but the missing date ends the dictionary, so the status is left
    // out although it has a value. The size is written as text with six decimals.
    item.setFileName("a.pdf");
    item.itemSize = qv::Value(1.5);
    EXPECT_EQ(item.itemAsDict(),
              (qv::Dict{{"id", "9"}, {"fileName", "a.pdf"}, {"size", "1.500000"}}));

    // With the date set the rest follows. A missing path does not end the dictionary; it is
    // written as "(null)".
    item.setLastModified(qv::Date{100});
    item.status = 3;
    EXPECT_EQ(item.itemAsDict(), (qv::Dict{{"id", "9"},
                                           {"fileName", "a.pdf"},
                                           {"size", "1.500000"},
                                           {"lastModified", qv::Date{100}},
                                           {"filePath", "(null)"},
                                           {"status", 3}}));
    // The keys come out in alphabetical order, and the date is in UTC despite the fixed local
    // zone: 100 seconds are 00:01:40.
    EXPECT_EQ(item.description(),
              "<QVCacheItem> {fileName = a.pdf; filePath = (null); id = 9; lastModified = "
              "1970-01-01 00:01:40 +0000; size = 1.500000; status = 3}, status: success");

    // The search text starts at ", status: " because the missing path also prints "(null)".
    item.status = 5;
    EXPECT_NE(item.description().find(", status: (null)"), std::string::npos);
}

// A record read from a row takes identifier, name, path and status; the rest is not stored.
TEST_F(CacheItemTest, RowGivesStoredColumnsAndTimeOfReading) {
    qv::sqlite::Database::Options options;
    options.create = true;
    std::string error;
    auto db = qv::sqlite::Database::open(":memory:", options, error);
    ASSERT_TRUE(db) << error;
    ASSERT_TRUE(
        db->exec("CREATE TABLE items (id TEXT, fileName TEXT, lastModified REAL, status INTEGER, "
                 "size, path TEXT);"
                 "INSERT INTO items VALUES ('5', 'a.pdf', 12.0, 3, 99, '/c/a.pdf');"
                 "INSERT INTO items (id) VALUES (77);"));
    std::vector<QVCacheItem> rows;
    ASSERT_TRUE(db->query("SELECT * FROM items", {}, [&](const qv::sqlite::Row& row) {
        rows.push_back(QVCacheItem::initWithResultSet(row));
    }));
    ASSERT_EQ(rows.size(), 2u);

    const auto& full = rows[0];
    EXPECT_EQ(full.itemId(), "5");
    EXPECT_EQ(full.fileName(), "a.pdf");
    EXPECT_EQ(full.filePath(), "/c/a.pdf");
    EXPECT_EQ(full.status, 3);
    // The stored 12.0 is passed over for the scheduler's time. That clock moves only by hand, so
    // reading and comparing see the same instant.
    EXPECT_EQ(full.lastModified(), qv::Date::fromTimePoint(scheduler.now()));
    EXPECT_FALSE(full.itemSize.has_value());
    EXPECT_FALSE(full.downloadedSize.has_value());
    EXPECT_FALSE(full.URL.has_value());

    const auto& bare = rows[1];
    // 77 was inserted as a number; the TEXT column turns it into text.
    EXPECT_EQ(bare.itemId(), "77");
    EXPECT_FALSE(bare.fileName().has_value());
    EXPECT_FALSE(bare.filePath().has_value());
    // The second row's status is NULL, which reads as 0, the waiting status.
    EXPECT_EQ(bare.status, 0);
}

}  // namespace
