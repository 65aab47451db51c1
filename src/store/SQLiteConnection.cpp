/*
 * Owns one SQLite handle and runs statements through it. A failed open leaves the handle null but
 * keeps the result code, from which the error calls then answer. The plain calls report failure by
 * their result, while the checked ones turn the same failure into a SQLiteError. Both kinds build
 * on prepare, whose empty statement fails at its first step.
 */
#include "store/SQLiteConnection.hpp"

#include <sqlite3.h>

#include <utility>

namespace ordax {

SQLiteConnection::SQLiteConnection(const std::filesystem::path& path, Options options) {
    // Read-only never creates a file, so opening a missing one fails in that mode.
    const int flags =
        options.readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    sqlite3* database = nullptr;
    openResult_ = sqlite3_open_v2(path.c_str(), &database, flags, nullptr);
    if (openResult_ != SQLITE_OK) {
        // A failed open may still hand out a handle in an error state: keep none.
        sqlite3_close_v2(database);
        return;
    }
    database_ = database;
    // With extended codes off, errors arrive as primary codes: a busy snapshot is reported as 5
    // (SQLITE_BUSY), not 517.
    sqlite3_extended_result_codes(database_, 0);
    // Without a timeout no busy handler is set, and a statement that meets a lock fails at once.
    if (options.busyTimeout.count() > 0) {
        sqlite3_busy_timeout(database_, static_cast<int>(options.busyTimeout.count()));
    }
}

SQLiteConnection::~SQLiteConnection() {
    sqlite3_close_v2(database_);
}

// The moved-from connection looks like one whose open failed, so its calls still fail with a code
// and a message.
SQLiteConnection::SQLiteConnection(SQLiteConnection&& other) noexcept
    : database_(std::exchange(other.database_, nullptr)),
      openResult_(std::exchange(other.openResult_, SQLITE_CANTOPEN)) {}

SQLiteConnection& SQLiteConnection::operator=(SQLiteConnection&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(database_);
        database_ = std::exchange(other.database_, nullptr);
        openResult_ = std::exchange(other.openResult_, SQLITE_CANTOPEN);
    }
    return *this;
}

SQLiteConnection SQLiteConnection::openChecked(const std::filesystem::path& path, Options options) {
    SQLiteConnection connection(path, options);
    if (!connection.isOpen()) {
        // The failed handle is already closed, so the text comes from the result code alone.
        throw SQLiteError(
            connection.openResult_,
            "Could not open the database: " + std::string(sqlite3_errstr(connection.openResult_)));
    }
    return connection;
}

void SQLiteConnection::createFolderFor(const std::filesystem::path& path) {
    const std::filesystem::path folder = path.parent_path();
    // A bare file name such as "a.db" has no parent path, and there is nothing to create.
    if (!folder.empty()) {
        std::filesystem::create_directories(folder);
    }
}

SQLiteStatement SQLiteConnection::prepare(std::string_view sql) const {
    if (database_ == nullptr) {
        return {};
    }
    sqlite3_stmt* statement = nullptr;
    // The length is passed because a view need not end in a null character. SQLite compiles only
    // the first statement of the text, and the null tail pointer drops the rest unseen.
    if (sqlite3_prepare_v2(database_, sql.data(), static_cast<int>(sql.size()), &statement,
                           nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return {};
    }
    return SQLiteStatement(statement);
}

SQLiteStatement SQLiteConnection::prepareChecked(std::string_view sql) const {
    SQLiteStatement statement = prepare(sql);
    if (!statement) {
        throwLastError("prepare");
    }
    return statement;
}

bool SQLiteConnection::execute(std::string_view sql) const {
    SQLiteStatement statement = prepare(sql);
    SQLiteStatement::Step result = statement.step();
    while (result == SQLiteStatement::Step::row) {
        result = statement.step();
    }
    return result == SQLiteStatement::Step::done;
}

bool SQLiteConnection::useWriteAheadLogging() const {
    return execute("PRAGMA journal_mode=WAL;");
}

void SQLiteConnection::executeChecked(std::string_view sql) const {
    SQLiteStatement statement = prepareChecked(sql);
    SQLiteStatement::Step result = statement.step();
    while (result == SQLiteStatement::Step::row) {
        result = statement.step();
    }
    // The statement is still alive here, so the connection's error is read before finalizing it.
    if (result != SQLiteStatement::Step::done) {
        throwLastError("step");
    }
}

bool SQLiteConnection::hasColumn(std::string_view table, std::string_view column) const {
    SQLiteStatement statement = prepare("PRAGMA table_info(" + std::string(table) + ")");
    while (statement.step() == SQLiteStatement::Step::row) {
        // Result column 1 is the column's name.
        if (statement.columnText(1) == column) {
            return true;
        }
    }
    return false;
}

std::int64_t SQLiteConnection::lastInsertRowID() const {
    return database_ == nullptr ? 0 : sqlite3_last_insert_rowid(database_);
}

int SQLiteConnection::errorCode() const {
    return database_ == nullptr ? openResult_ : sqlite3_errcode(database_);
}

std::string SQLiteConnection::errorMessage() const {
    if (database_ == nullptr) {
        // A default-constructed connection has no handle yet an OK code. Misuse is reported for
        // it, since the text for OK would read as "not an error".
        return sqlite3_errstr(openResult_ == SQLITE_OK ? SQLITE_MISUSE : openResult_);
    }
    return sqlite3_errmsg(database_);
}

void SQLiteConnection::throwLastError(std::string_view context) const {
    throw SQLiteError(errorCode(),
                      "Database " + std::string(context) + " failed: " + errorMessage());
}

}  // namespace ordax
