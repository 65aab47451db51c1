/*
 * Answers two questions about the capture database with single-value queries. Each function opens
 * a connection of its own and keeps it only for the length of the call, so nothing is shared
 * between calls. Both go through one helper that runs a query, expects exactly one row and returns
 * its first column.
 */
#include "app/CaptureDatabaseReads.hpp"

#include <chrono>
#include <string>
#include <system_error>

#include "store/CaptureSchema.hpp"
#include "store/SQLiteConnection.hpp"
#include "store/SQLiteError.hpp"

namespace ordax::CaptureDatabaseReads {

using CaptureSchema::kRunExportedAtColumn;
using CaptureSchema::kRunsTable;
using CaptureSchema::kSamplesTable;

namespace {

// A single value of a query; absent when its one row holds NULL.
std::optional<double> scalar(const SQLiteConnection& database, const std::string& sql,
                             std::optional<double> parameter = std::nullopt) {
    SQLiteStatement statement = database.prepareChecked(sql);
    if (parameter) {
        // SQLite numbers parameters from 1 but result columns from 0, hence the 0 in the read
        // below.
        statement.bindDouble(1, *parameter);
    }
    // The queries used here are plain COUNT or MAX aggregates, which yield one row even over an
    // empty table. No row therefore means the step failed, not that there was no data.
    if (statement.step() != SQLiteStatement::Step::row) {
        throw SQLiteError(database.errorCode(), database.errorMessage());
    }
    return statement.optionalDouble(0);
}

// Read-write, as every connection of the program opens it: a reader may not
// find the write-ahead log's index otherwise. Nothing is written.
SQLiteConnection open(const std::filesystem::path& database) {
    return SQLiteConnection::openChecked(database, {std::chrono::milliseconds(2000), false});
}

}  // namespace

std::size_t unexportedRuns(const std::filesystem::path& database) {
    std::error_code error;
    if (!std::filesystem::exists(database, error)) {
        return 0;
    }
    const SQLiteConnection connection = open(database);
    const std::string runs(kRunsTable);
    // Counting in a table that does not exist would fail, so the schema is asked first.
    if (scalar(connection,
               "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '" + runs + "'")
            .value_or(0) == 0) {
        return 0;
    }
    // With the column, open runs count too, as they carry no export mark yet. Take one open run,
    // one ended and exported, and one ended but not exported: the answer is 2 with the column, and
    // 1 without it.
    const std::string waiting = connection.hasColumn(kRunsTable, kRunExportedAtColumn)
                                    ? std::string(kRunExportedAtColumn) + " IS NULL"
                                    : "ended_at IS NULL";
    return static_cast<std::size_t>(
        scalar(connection, "SELECT COUNT(*) FROM " + runs + " WHERE " + waiting).value_or(0));
}

std::optional<Date> lastSampleAt(const std::filesystem::path& database,
                                 const ProfilingRunRecord& run) {
    const auto newest = scalar(
        open(database), "SELECT MAX(ts) FROM " + std::string(kSamplesTable) + " WHERE ts >= ?",
        unixSeconds(run.startedAt));
    // MAX over no matching rows gives NULL. For a run started at 1000, samples at 990 and 1010
    // give 1010; a lone sample at 990 gives no time.
    if (!newest) {
        return std::nullopt;
    }
    return dateFromUnixSeconds(*newest);
}

}  // namespace ordax::CaptureDatabaseReads
