/*
 * Runs SQL over one SQLite connection and converts values in both directions. A query looks up or
 * prepares its statement by the SQL text, binds the parameters in order, steps through the rows,
 * handing each to the callback, and then releases the statement for its next use. The kept
 * statements belong to the connection and are finalized before it closes. Failures after opening
 * are logged with the connection's current message, so logging comes before the statement is
 * released.
 */
#include "platform/Sqlite.h"

#include <sqlite3.h>

#include "platform/Log.h"

namespace qv::sqlite {

Param::Param(const Value& v) {
    // Leaves the variant at std::monostate, which is bound as NULL.
    if (v.isNull()) return;
    if (v.isString()) {
        v_ = v.string();
    } else if (v.isInteger()) {
        v_ = v.integer();
    } else if (v.isReal()) {
        v_ = v.real();
    } else if (v.isBool()) {
        v_ = std::int64_t{v.boolean() ? 1 : 0};
    } else if (v.isDate()) {
        v_ = v.date().secondsSince1970;
    } else if (v.isData()) {
        v_ = Blob{std::string(v.data().begin(), v.data().end())};
    } else {
        v_ = v.description();
    }
}

namespace {

// The variant's active type picks the sqlite3_bind call. `index` counts from 1, as SQLite numbers
// its parameters.
bool bind(sqlite3_stmt* stmt, int index, const Param& p) {
    struct Binder {
        sqlite3_stmt* stmt;
        int index;
        int operator()(std::monostate) const { return sqlite3_bind_null(stmt, index); }
        int operator()(std::int64_t i) const { return sqlite3_bind_int64(stmt, index, i); }
        int operator()(double d) const { return sqlite3_bind_double(stmt, index, d); }
        int operator()(const std::string& s) const {
            return sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()),
                                     SQLITE_TRANSIENT);
        }
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the binding does not depend on how long
        // the Param lives. An empty Blob still has a non-null data pointer and is stored as a
        // zero-length blob, not as NULL.
        int operator()(const Blob& b) const {
            return sqlite3_bind_blob(stmt, index, b.bytes.data(), static_cast<int>(b.bytes.size()),
                                     SQLITE_TRANSIENT);
        }
    };
    return std::visit(Binder{stmt, index}, p.storage()) == SQLITE_OK;
}

// Ends a use of a kept statement: its read ends at once, so a writer in another process is
// not held up, and no value stays bound into the next use.
void release(sqlite3_stmt* stmt) {
    // A reset alone keeps the bound values, hence the second call. The reset's result repeats an
    // error of the last step, which query() has already logged.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
}

// Call it after the column was fetched as text or blob: that fetch may convert the value, and the
// byte count must be that of the converted form. The explicit length keeps embedded zero bytes.
std::string columnBytes(sqlite3_stmt* stmt, int i, const void* bytes) {
    return std::string(static_cast<const char*>(bytes),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
}

}  // namespace

int Row::index(std::string_view column) const {
    const int count = sqlite3_column_count(stmt_);
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(stmt_, i);
        // The sizes are compared first because the comparison covers only column.size()
        // characters: without that, "id" would also match "id_old". When two columns share a name,
        // the first wins.
        if (name && std::string_view(name).size() == column.size() &&
            sqlite3_strnicmp(name, column.data(), static_cast<int>(column.size())) == 0)
            return i;
    }
    return -1;
}

std::optional<std::int64_t> Row::integer(std::string_view column) const {
    const int i = index(column);
    // NULL is tested before the conversion, which would turn it into 0.
    if (i < 0 || sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(stmt_, i);
}

std::optional<double> Row::real(std::string_view column) const {
    const int i = index(column);
    if (i < 0 || sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_double(stmt_, i);
}

std::optional<std::string> Row::text(std::string_view column) const {
    const int i = index(column);
    if (i < 0 || sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    const unsigned char* text = sqlite3_column_text(stmt_, i);
    if (!text) return std::nullopt;
    return columnBytes(stmt_, i, text);
}

std::optional<std::string> Row::blob(std::string_view column) const {
    const int i = index(column);
    if (i < 0 || sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    const void* bytes = sqlite3_column_blob(stmt_, i);
    // SQLite gives a null pointer for a zero-length blob. SQL NULL has returned above, so this
    // answers an empty string rather than nullopt.
    return bytes ? columnBytes(stmt_, i, bytes) : std::string();
}

std::unique_ptr<Database> Database::open(const std::string& path, const Options& options,
                                         std::string& error) {
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed.
        // The text is copied before the close; closing a null handle does nothing.
        error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return nullptr;
    }
    // Set before the schema runs, so that the schema too waits for another connection's lock.
    sqlite3_busy_timeout(db, static_cast<int>(options.busyTimeout.count()));
    if (!options.schema.empty()) {
        char* message = nullptr;
        if (sqlite3_exec(db, options.schema.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            error = message ? message : sqlite3_errmsg(db);
            sqlite3_free(message);
            sqlite3_close_v2(db);
            return nullptr;
        }
    }
    std::unique_ptr<Database> database(new Database(db, options.label));
    if (!options.journalMode.empty()) database->exec("PRAGMA journal_mode=" + options.journalMode);
    if (!options.synchronous.empty()) database->exec("PRAGMA synchronous=" + options.synchronous);
    return database;
}

Database::Database(sqlite3* db, std::string label) : db_(db), label_(std::move(label)) {}

Database::~Database() {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
}

void Database::logError(std::string_view sql) const {
    log("🚨 {} error: {} ({})", label_, sqlite3_errmsg(db_), sql);
}

sqlite3_stmt* Database::statement(const std::string& sql, Params params) {
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK || !stmt) {
            // Not kept: a table made later (or a file repaired) lets the next use prepare it.
            logError(sql);
            sqlite3_finalize(stmt);
            return nullptr;
        }
        it = statements_.emplace(sql, stmt).first;
    }
    // Pre-incrementing gives the first parameter index 1. If one fails to bind, those already
    // bound are cleared, so the kept statement carries nothing into its next use.
    int index = 0;
    for (const Param& p : params) {
        if (!bind(it->second, ++index, p)) {
            logError(sql);
            release(it->second);
            return nullptr;
        }
    }
    return it->second;
}

bool Database::run(const std::string& sql, Params params) {
    return query(sql, params, [](const Row&) {});
}

bool Database::query(const std::string& sql, Params params,
                     const std::function<void(const Row&)>& onRow) {
    sqlite3_stmt* stmt = statement(sql, params);
    if (!stmt) return false;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) onRow(Row(stmt));
    // The loop ends on SQLITE_DONE or on an error. Rows delivered before an error have already
    // reached `onRow`, so a false result can follow a partial read.
    const bool ok = rc == SQLITE_DONE;
    if (!ok) logError(sql);
    release(stmt);
    return ok;
}

bool Database::exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    logError(sql);
    return false;
}

int Database::changes() const {
    return sqlite3_changes(db_);
}

bool Database::inTransaction() const {
    // SQLite turns autocommit off at BEGIN and on again at COMMIT or ROLLBACK, so 0 means a
    // transaction is open.
    return sqlite3_get_autocommit(db_) == 0;
}

}  // namespace qv::sqlite
