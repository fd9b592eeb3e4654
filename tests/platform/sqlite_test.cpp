#include "platform/Sqlite.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/TestSupport.h"

namespace qv::sqlite {
namespace {

using namespace std::chrono_literals;

class SqliteTest : public ::testing::Test {
  protected:
    // The file at `path`, made when missing, with `adjust` applied to its options.
    std::unique_ptr<Database> open(const std::function<void(Database::Options&)>& adjust = {}) {
        Database::Options options;
        options.label = "Test database";
        options.create = true;
        if (adjust) adjust(options);
        std::string error;
        auto db = Database::open(path, options, error);
        EXPECT_TRUE(db) << error;
        return db;
    }

    qvtest::TempDir dir;
    const std::string path = dir / "test.db";
};

// Each parameter type lands in the column with its own storage class and reads back as it was
// given, bytes beyond ASCII and NUL bytes included.
TEST_F(SqliteTest, ParametersRoundTripByType) {
    auto db = open();
    ASSERT_TRUE(db->exec("CREATE TABLE t (n INTEGER PRIMARY KEY, v)"));
    const std::string withNul("a\0b", 3);
    struct Case {
        const char* name;
        Param param;
        const char* storage;
        std::string text;  // the value as SQLite writes it as text
    };
    const Case cases[] = {
        {"null", Param(), "null", ""},
        {"empty optional", std::optional<std::string>(), "null", ""},
        {"int64", std::int64_t{1} << 40, "integer", "1099511627776"},
        {"double", 1.5, "real", "1.5"},
        {"text", std::string("Grüße 🚀"), "text", "Grüße 🚀"},
        {"text that looks like a number", "12", "text", "12"},
        {"blob", Blob{withNul}, "blob", withNul},
        {"optional text", std::optional<std::string>("x"), "text", "x"},
        {"date", Date{1700000000.5}, "real", "1700000000.5"},
        {"value text", Value("y"), "text", "y"},
        {"value integer", Value(7), "integer", "7"},
        {"value real", Value(0.25), "real", "0.25"},
        {"value bool", Value(true), "integer", "1"},
        {"value date", Value(Date{3.5}), "real", "3.5"},
        {"value data", Value(Data{0, 255}), "blob", std::string("\0\xff", 2)},
        {"optional value", std::optional<Value>(Value(9)), "integer", "9"},
        {"empty optional value", std::optional<Value>(), "null", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        ASSERT_TRUE(db->run("INSERT INTO t (n, v) VALUES (?, ?)", {n, c.param})) << c.name;
        std::string storage;
        std::optional<std::string> bytes;
        ASSERT_TRUE(db->query("SELECT typeof(v) AS kind, v FROM t WHERE n = ?", {n},
                              [&](const Row& row) {
                                  storage = row.text("kind").value_or("?");
                                  bytes = storage == "blob" ? row.blob("v") : row.text("v");
                              }))
            << c.name;
        EXPECT_EQ(storage, c.storage) << c.name;
        EXPECT_EQ(bytes.value_or(""), c.text) << c.name;
        EXPECT_EQ(bytes.has_value(), std::string(c.storage) != "null") << c.name;
    }
}

// Columns are found by name whatever their case and place; a missing column reads as NULL, and
// SQLite's conversions apply to a column read as another type.
TEST_F(SqliteTest, ColumnsAreReadByName) {
    auto db = open();
    int rows = 0;
    ASSERT_TRUE(
        db->query("SELECT NULL AS gone, '12 MB' AS Size, 3 AS status", {}, [&](const Row& row) {
            ++rows;
            EXPECT_EQ(row.integer("STATUS"), 3);
            EXPECT_EQ(row.text("status"), "3");
            EXPECT_EQ(row.integer("size"), 12);
            EXPECT_EQ(row.real("size"), 12.0);
            EXPECT_EQ(row.text("size"), "12 MB");
            EXPECT_FALSE(row.text("gone"));
            EXPECT_FALSE(row.blob("gone"));
            EXPECT_FALSE(row.integer("stat"));
            EXPECT_FALSE(row.text("statuses"));
        }));
    EXPECT_EQ(rows, 1);
}

// A statement that cannot be prepared, bound or run is one log line that names the database
// and the statement, and the kept statements stay usable after it.
TEST_F(SqliteTest, EachFailedStatementIsOneLogLineNamingIt) {
    auto db = open([](auto& o) { o.label = "Item database"; });
    ASSERT_TRUE(db->exec("CREATE TABLE t (k TEXT PRIMARY KEY)"));
    const std::string insert = "INSERT INTO t (k) VALUES (?)";
    ASSERT_TRUE(db->run(insert, {"a"}));
    struct Case {
        const char* name;
        std::function<bool()> call;
        std::string line;
    };
    const Case cases[] = {
        {"no such table", [&] { return db->run("DELETE FROM missing"); },
         "🚨 Item database error: no such table: missing (DELETE FROM missing)"},
        {"constraint", [&] { return db->run(insert, {"a"}); },
         "🚨 Item database error: UNIQUE constraint failed: t.k (" + insert + ")"},
        {"parameter out of range",
         [&] {
             return db->run(insert, {"b", "c"});
         },
         "🚨 Item database error: column index out of range (" + insert + ")"},
        {"exec", [&] { return db->exec("COMMIT"); },
         "🚨 Item database error: cannot commit - no transaction is active (COMMIT)"},
    };
    for (const auto& c : cases) {
        qvtest::LogCapture log;
        EXPECT_FALSE(c.call()) << c.name;
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.name;
        // The kept statement was reset: the next use binds afresh and runs.
        EXPECT_TRUE(db->run(insert, {std::string("after ") + c.name})) << c.name;
    }
    // A statement that failed for want of its table is prepared again once the table is made.
    ASSERT_TRUE(db->exec("CREATE TABLE missing (x)"));
    EXPECT_TRUE(db->run("DELETE FROM missing"));
}

// What cannot be opened is answered with its reason and left to the owner to log; a journal
// mode asked for is the file's.
TEST_F(SqliteTest, OpeningAnswersWhyItFailed) {
    qvtest::LogCapture log;
    std::string error;
    Database::Options options;
    EXPECT_FALSE(Database::open(dir / "absent.db", options, error));
    EXPECT_EQ(error, "unable to open database file");
    qvtest::writeFile(dir / "text.db", std::string(4096, 'z'));
    options.schema = "CREATE TABLE t (x)";
    EXPECT_FALSE(Database::open(dir / "text.db", options, error));
    EXPECT_EQ(error, "file is not a database");
    EXPECT_TRUE(log.lines().empty());

    auto db = open([](auto& o) {
        o.journalMode = "WAL";
        o.synchronous = "OFF";
    });
    std::optional<std::string> mode;
    std::optional<std::int64_t> synchronous;
    db->query("PRAGMA journal_mode", {}, [&](const Row& row) { mode = row.text("journal_mode"); });
    db->query("PRAGMA synchronous", {},
              [&](const Row& row) { synchronous = row.integer("synchronous"); });
    EXPECT_EQ(mode, "wal");
    EXPECT_EQ(synchronous, 0);
}

// A write waits for another connection's write lock as long as the busy time-out allows, and
// no longer: without one it fails at once.
TEST_F(SqliteTest, BusyTimeOutWaitsForAnotherConnectionsLock) {
    ASSERT_TRUE(open()->exec("CREATE TABLE t (x)"));
    auto holder = open();
    auto impatient = open([](auto& o) { o.busyTimeout = 0ms; });
    auto patient = open([](auto& o) { o.busyTimeout = 60s; });

    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
    {
        qvtest::LogCapture log;
        EXPECT_FALSE(impatient->run("INSERT INTO t VALUES (1)"));
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   "🚨 Test database error: database is locked (INSERT INTO t "
                                   "VALUES (1))"});
    }
    // Given up while the patient writer waits for it (on a loaded machine perhaps before it
    // starts: the write must land either way).
    std::thread release([&] {
        std::this_thread::sleep_for(100ms);
        holder->exec("COMMIT");
    });
    const bool written = patient->run("INSERT INTO t VALUES (2)");
    release.join();
    EXPECT_TRUE(written);
    std::int64_t rows = 0;
    patient->query("SELECT count(*) AS n FROM t", {},
                   [&](const Row& row) { rows = row.integer("n").value_or(-1); });
    EXPECT_EQ(rows, 1);
}

}  // namespace
}  // namespace qv::sqlite
