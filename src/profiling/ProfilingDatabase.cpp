/*
 * Opens SQLite connections for the profiling service and brings the file's schema up to date on
 * the way, so a caller gets a connection whose tables and later columns are in place. The way in
 * is open, which ends by running ensureTables; that creates the tables first and then adds the
 * columns columnExists does not find. The other helpers run single statements on a connection the
 * caller supplies, and nothing is kept between calls. A failed prepare or delete is thrown with
 * the name of the step in front.
 */
#include "profiling/ProfilingDatabase.hpp"

#include <sqlite3.h>

#include "store/CaptureSchema.hpp"
#include "store/ProfilingServiceError.hpp"

namespace ordax::ProfilingDatabase {

namespace {

[[noreturn]] void fail(const SQLiteConnection& db, std::string_view step) {
    throw ProfilingServiceError::databaseError(step, db);
}

// The profiling connection leaves runtime_events to the live store.
bool profilingOwns(std::string_view table) {
    return table != CaptureSchema::kRuntimeEventsTable;
}

}  // namespace

SQLiteConnection open(const std::filesystem::path& dbPath) {
    // SQLite creates a missing file but not a missing folder, so the folder has to be there before
    // the connection is opened.
    SQLiteConnection::createFolderFor(dbPath);
    // Debian's SQLite is built serialized, so every connection carries its own
    // mutex, as the full-mutex open flag would ask for.
    // The busy timeout is set below, where its result is checked.
    SQLiteConnection db(dbPath, SQLiteConnection::Options{});
    if (!db.isOpen()) {
        throw ProfilingServiceError::databaseError(db.openResultCode() != SQLITE_OK
                                                       ? db.errorMessage()
                                                       : "sqlite3_open_v2 failed with code " +
                                                             std::to_string(db.openResultCode()));
    }
    // Set before the WAL switch and the schema work, so that the statements that follow can wait
    // up to 2000 ms for a lock held elsewhere instead of failing at once.
    if (sqlite3_busy_timeout(db.handle(), static_cast<int>(kBusyTimeout.count())) != SQLITE_OK) {
        fail(db, "failed to set busy timeout: ");
    }
    if (!db.useWriteAheadLogging()) {
        fail(db, "failed to set WAL mode: ");
    }
    ensureTables(db);
    return db;
}

void ensureTables(const SQLiteConnection& db) {
    for (const auto& table : CaptureSchema::tables()) {
        if (profilingOwns(table.name) &&
            !db.execute(CaptureSchema::createTableStatement(table.name))) {
            fail(db, "schema check failed: ");
        }
    }
    // Columns come after the tables, since a column can only be added to a table that exists.
    // Those already present are skipped because SQLite rejects a duplicate column.
    for (const auto& addition : CaptureSchema::columnAdditions()) {
        if (!profilingOwns(addition.table) || columnExists(db, addition.table, addition.column)) {
            continue;
        }
        if (const auto failure = CaptureSchema::addColumn(db, addition)) {
            throw ProfilingServiceError::databaseError(
                "failed to alter table " + std::string(addition.table) + "." +
                std::string(addition.column) + ": " + failure->what());
        }
    }
}

bool columnExists(const SQLiteConnection& db, std::string_view table, std::string_view column) {
    SQLiteStatement info = db.prepare("PRAGMA table_info(" + std::string(table) + ")");
    if (!info) {
        fail(db, "failed table_info for " + std::string(table) + ": ");
    }
    // A step error ends the listing like its last row.
    while (info.step() == SQLiteStatement::Step::row) {
        // Result column 1 is the column's name.
        if (auto name = info.optionalText(1); name && *name == column) {
            return true;
        }
    }
    return false;
}

bool tableExists(const SQLiteConnection& db, std::string_view name) {
    SQLiteStatement query =
        db.prepare("SELECT 1\nFROM sqlite_master\nWHERE type = 'table' AND name = ?\nLIMIT 1");
    if (!query) {
        fail(db, "failed table existence query: ");
    }
    query.bindText(1, name);
    return query.step() == SQLiteStatement::Step::row;
}

void executeSQL(const SQLiteConnection& db, std::string_view sql) {
    if (!db.execute(sql)) {
        fail(db, "failed SQL '" + std::string(sql) + "': ");
    }
}

std::int64_t executeDelete(const SQLiteConnection& db, std::string_view sql,
                           const std::function<void(SQLiteStatement&)>& bind) {
    SQLiteStatement statement = db.prepare(sql);
    if (!statement) {
        fail(db, "failed to prepare delete statement: ");
    }
    bind(statement);
    if (statement.step() != SQLiteStatement::Step::done) {
        // The message is taken while the failed statement still stands.
        fail(db, "failed to execute delete statement: ");
    }
    // Counts the rows of the DELETE that just finished on this connection, 0 if none matched. It
    // has to be read before another statement changes rows there.
    return sqlite3_changes64(db.handle());
}

std::int64_t executeDelete(const SQLiteConnection& db, std::string_view sql, std::int64_t runID) {
    return executeDelete(db, sql,
                         [runID](SQLiteStatement& statement) { statement.bindInt64(1, runID); });
}

}  // namespace ordax::ProfilingDatabase
