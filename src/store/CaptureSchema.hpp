#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/SQLiteConnection.hpp"
#include "store/SQLiteError.hpp"

namespace ordax {

// The whole layout of the capture database: twelve tables, four indexes and
// the upgrade that adds columns missing from files written by older versions.
// Every statement is fixed text built from the names below; nothing here ever
// drops or renames a column.
namespace CaptureSchema {

struct ColumnDefinition {
    std::string_view name;
    std::string_view definition;  // SQL type, with the key clause for the first column
};

struct TableDefinition {
    std::string_view name;
    std::vector<ColumnDefinition> columns;  // empty for samples, which SampleTableSchema describes
};

// A column added to an existing table when absent.
struct ColumnAddition {
    std::string_view table;
    std::string_view column;
    std::string_view sqlType;
    // Run with the addition, in one transaction, to give the rows already
    // there their value; empty: they keep NULL.
    std::string_view backfill = {};
};

inline constexpr std::string_view kSamplesTable = "samples";
inline constexpr std::string_view kRuntimeEventsTable = "runtime_events";
inline constexpr std::string_view kRunsTable = "profiling_runs";
// When a run's export (and its archive, when one was asked for) was complete;
// NULL while the run still waits for it.
inline constexpr std::string_view kRunExportedAtColumn = "exported_at";

// In creation order.
const std::vector<TableDefinition>& tables();
// "CREATE TABLE IF NOT EXISTS <name>(" and one indented column per line.
std::string createTableStatement(std::string_view table);

inline constexpr std::array<std::string_view, 4> indexStatements{{
    "CREATE INDEX IF NOT EXISTS idx_samples_ts\nON samples(ts)",
    "CREATE INDEX IF NOT EXISTS idx_runtime_events_ts\nON runtime_events(ts)",
    "CREATE INDEX IF NOT EXISTS idx_control_events_ts\nON control_events(ts)",
    "CREATE INDEX IF NOT EXISTS idx_profiling_runs_started_at\nON profiling_runs(started_at)",
}};

// The columns the upgrade checks, in order: every samples column, then the
// later additions to the other tables.
const std::vector<ColumnAddition>& columnAdditions();
std::string addColumnStatement(const ColumnAddition& addition);
// Adds the column and runs its backfill, both or neither; the database's own
// error when either failed.
std::optional<SQLiteError> addColumn(const SQLiteConnection& connection,
                                     const ColumnAddition& addition);

// The live store's form: every table, the indexes, every addition; a failing
// statement is skipped and the next one runs.
void createAndUpgradeForLiveStore(const SQLiteConnection& connection);

// The profiling service's form: everything but runtime_events, its addition
// and the indexes; throws SQLiteError at the first failure.
void createAndUpgradeForProfiling(const SQLiteConnection& connection);

}  // namespace CaptureSchema

}  // namespace ordax
