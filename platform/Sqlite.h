#pragma once
// The one way the daemon reaches SQLite: a connection opened with the busy time-out and
// journal mode its owner asks for, statements prepared once and kept, parameters bound by
// their type, columns read by name, and every failed statement logged as one line that names
// it: "🚨 <label> error: <message> (<statement>)".
//
// A Database is not locked: its owner runs one statement at a time (each owner holds a mutex
// around its calls), so the connection is opened without SQLite's own mutex.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/Value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qv::sqlite {

// Bytes to be stored as a BLOB rather than as text.
struct Blob {
    std::string bytes;
};

// One statement parameter; its C++ type decides the column type. It holds a copy of its
// value, so it may outlive what it was made from.
class Param {
  public:
    Param() = default;  // NULL
    Param(std::nullopt_t) {}
    Param(int i) : v_(std::int64_t{i}) {}
    Param(long i) : v_(std::int64_t{i}) {}
    Param(long long i) : v_(std::int64_t{i}) {}
    Param(double d) : v_(d) {}
    Param(const char* s) : v_(std::string(s)) {}
    Param(std::string_view s) : v_(std::string(s)) {}
    Param(const std::string& s) : v_(s) {}
    Param(Blob b) : v_(std::move(b)) {}
    Param(Date d) : v_(d.secondsSince1970) {}
    // Texts as text, numbers and booleans as numbers, dates as seconds since 1970, data as a
    // blob; arrays and dictionaries have no column type and are stored as their text.
    Param(const Value& v);
    template <typename T>
    Param(const std::optional<T>& v) {
        if (v) *this = Param(*v);
    }

    using Storage = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
    const Storage& storage() const { return v_; }

  private:
    Storage v_;
};

using Params = std::initializer_list<Param>;

// The current row of a statement; valid only inside the callback that is given it. Columns
// are found by name, case-insensitively; a column that is missing reads as NULL.
class Row {
  public:
    explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

    // SQLite's own conversions apply: a text read as a number gives its leading number.
    std::optional<std::int64_t> integer(std::string_view column) const;
    std::optional<double> real(std::string_view column) const;
    std::optional<std::string> text(std::string_view column) const;
    std::optional<std::string> blob(std::string_view column) const;

  private:
    int index(std::string_view column) const;  // -1 when there is no such column
    sqlite3_stmt* stmt_;
};

class Database {
  public:
    struct Options {
        explicit Options(std::string label = {}, std::chrono::milliseconds busyTimeout = {})
            : label(std::move(label)), busyTimeout(busyTimeout) {}
        std::string label;                      // names the database in its error lines
        std::chrono::milliseconds busyTimeout;  // how long a statement waits for a lock
        bool create = false;                    // make the file when it is missing
        std::string journalMode;                // "WAL", ...; empty keeps the file's
        std::string synchronous;  // "NORMAL", "OFF", ...; empty keeps SQLite's default
        // Statements run at the opening (CREATE TABLE IF NOT EXISTS ...); when they fail, the
        // opening fails.
        std::string schema;
    };

    // Opens the file at `path`. Answers nullptr and the reason in `error` when the file
    // cannot be opened or the schema cannot be made; nothing is logged then, so that the
    // owner says in its own words what it cannot open. A journal mode or synchronous level
    // that the file refuses is logged, and the database is used as it is.
    static std::unique_ptr<Database> open(const std::string& path, const Options& options,
                                          std::string& error);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs a statement that returns no rows, with its parameters; answers whether it succeeded.
    bool run(const std::string& sql, Params params = {});
    // Runs a query and calls `onRow` with each of its rows; answers whether every row was read.
    // `onRow` must not run the same statement again: there is one prepared copy of each.
    bool query(const std::string& sql, Params params, const std::function<void(const Row&)>& onRow);
    // Runs statements without parameters, such as "BEGIN" or a schema; not kept prepared.
    bool exec(const std::string& sql);
    // Rows changed by the last statement that changed rows.
    int changes() const;
    // Whether a transaction is open (a failed COMMIT may have ended it already).
    bool inTransaction() const;

  private:
    Database(sqlite3* db, std::string label);
    // The statement for `sql`, prepared on first use and kept; nullptr after logging.
    sqlite3_stmt* statement(const std::string& sql, Params params);
    void logError(std::string_view sql) const;

    sqlite3* db_;
    std::string label_;
    std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

}  // namespace qv::sqlite
