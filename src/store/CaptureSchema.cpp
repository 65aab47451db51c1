/*
 * Creates the capture tables and brings existing files up to date, working from one list of tables
 * and one of column additions. A shared routine creates missing tables, then in the live form the
 * indexes, then adds each listed column the file lacks; tables come first because a column can
 * only be added to a table that exists. The two public entry points differ in the form they pass,
 * which decides whether runtime_events and the indexes take part and whether a failure throws or
 * is passed over.
 */
#include "store/CaptureSchema.hpp"

#include "store/SampleTableSchema.hpp"

namespace ordax::CaptureSchema {

namespace {

// AUTOINCREMENT keeps SQLite from giving a deleted row's id to a later row, so an id kept
// elsewhere does not come to name a different row.
constexpr std::string_view kAutoincrementKey = "INTEGER PRIMARY KEY AUTOINCREMENT";

enum class Form { liveStore, profiling };

// Asked for both tables and column additions: the profiling form must skip the runtime_events
// addition too, or it would alter a table it never created and throw.
bool belongsTo(Form form, std::string_view table) {
    return form == Form::liveStore || table != kRuntimeEventsTable;
}

// Runs one schema statement; the profiling form stops at a failure, the live form carries on.
void run(const SQLiteConnection& connection, Form form, std::string_view sql) {
    if (form == Form::profiling) {
        connection.executeChecked(sql);
    } else {
        connection.execute(sql);
    }
}

// IF NOT EXISTS leaves an existing table exactly as it is, whatever columns it lacks, so the
// additions pass is what upgrades older files. Running the whole routine again on a current file
// changes nothing.
void createAndUpgrade(const SQLiteConnection& connection, Form form) {
    for (const auto& table : tables()) {
        if (belongsTo(form, table.name)) {
            run(connection, form, createTableStatement(table.name));
        }
    }
    // Indexes are made before the column additions, so an index over a column still to be added
    // would fail on this pass, and the live form would go on without it.
    if (form == Form::liveStore) {
        for (std::string_view statement : indexStatements) {
            run(connection, form, statement);
        }
    }
    // SQLite's ADD COLUMN has no IF NOT EXISTS clause, so each column is looked up first; on a
    // current file every addition ends here.
    for (const auto& addition : columnAdditions()) {
        if (!belongsTo(form, addition.table) ||
            connection.hasColumn(addition.table, addition.column)) {
            continue;
        }
        // The live form drops the failure and tries the next addition; the column is still absent
        // at the next start and is tried again then.
        if (auto failure = addColumn(connection, addition); failure && form == Form::profiling) {
            throw SQLiteError(failure->code(),
                              "Database step failed: " + std::string(failure->what()));
        }
    }
}

}  // namespace

// Built once, on first use. The definitions hold the full current layout except exported_at, which
// even a new profiling_runs table receives through columnAdditions(); its backfill then finds no
// rows to change.
const std::vector<TableDefinition>& tables() {
    static const std::vector<TableDefinition> definitions = {
        {kSamplesTable, {}},
        {"control_events",
         {{"id", kAutoincrementKey},
          {"ts", "REAL"},
          {"mode", "TEXT"},
          {"authority_state", "TEXT"},
          {"risk", "REAL"},
          {"requested_rpm0", "REAL"},
          {"requested_rpm1", "REAL"},
          {"applied_rpm0", "REAL"},
          {"applied_rpm1", "REAL"},
          {"reason", "TEXT"},
          {"run_id", "INTEGER"},
          {"flags", "TEXT"},
          {"attribution_json", "TEXT"}}},
        {"profiling_runs",
         {{"id", kAutoincrementKey},
          {"started_at", "REAL"},
          {"ended_at", "REAL"},
          {"scenario", "TEXT"},
          {"mode", "TEXT"},
          {"model_id", "TEXT"},
          {"model_source", "TEXT"},
          {"notes", "TEXT"}}},
        {"throttle_events",
         {{"id", kAutoincrementKey},
          {"ts", "REAL"},
          {"run_id", "INTEGER"},
          {"type", "TEXT"},
          {"severity", "TEXT"},
          {"cpu_temp", "REAL"},
          {"gpu_temp", "REAL"},
          {"cpu_freq_drop", "REAL"},
          {"gpu_freq_drop", "REAL"}}},
        {kRuntimeEventsTable,
         {{"id", kAutoincrementKey},
          {"ts", "REAL"},
          {"level", "TEXT"},
          {"message", "TEXT"},
          {"event_type", "TEXT"}}},
        {"adaptive_models",
         {{"id", kAutoincrementKey},
          {"created_at", "REAL"},
          {"machine_key", "TEXT"},
          {"status", "TEXT"},
          {"model_json", "TEXT"},
          {"metrics_json", "TEXT"},
          {"trained_run_ids", "TEXT"},
          {"quarantine_reason", "TEXT"},
          {"model_version", "INTEGER"}}},
        {"active_model_state",
         {{"machine_key", "TEXT PRIMARY KEY"},
          {"active_model_id", "INTEGER"},
          {"updated_at", "REAL"}}},
        {"run_outcomes",
         {{"run_id", "INTEGER PRIMARY KEY"},
          {"throttle_count_confirmed", "INTEGER"},
          {"throttle_count_likely", "INTEGER"},
          {"fan_cost", "REAL"},
          {"lead_time_ms", "REAL"},
          {"model_id_used", "INTEGER"},
          {"pinning_indicator", "REAL"},
          {"context_id_used", "INTEGER"},
          {"banding_index", "REAL"},
          {"dominant_band_pct", "REAL"},
          {"same_step_ratio", "REAL"}}},
        {"adaptive_parameter_state",
         {{"machine_key", "TEXT PRIMARY KEY"},
          {"params_json", "TEXT"},
          {"normalizers_json", "TEXT"},
          {"updated_at", "REAL"}}},
        {"throttle_boundary_history",
         {{"id", kAutoincrementKey},
          {"machine_key", "TEXT"},
          {"run_id", "INTEGER"},
          {"estimate_json", "TEXT"},
          {"created_at", "REAL"}}},
        {"context_snapshots",
         {{"id", kAutoincrementKey},
          {"machine_key", "TEXT"},
          {"run_id", "INTEGER"},
          {"snapshot_json", "TEXT"},
          {"created_at", "REAL"}}},
        {"sample_experimental_probes",
         {{"sample_id", "INTEGER PRIMARY KEY"}, {"probes_json", "TEXT"}}},
    };
    return definitions;
}

// Looks the name up in tables(), except for samples, whose entry there has no columns. For
// active_model_state the lines between the parentheses are "machine_key TEXT PRIMARY KEY",
// "active_model_id INTEGER" and "updated_at REAL", with a comma after the first two.
std::string createTableStatement(std::string_view table) {
    if (table == kSamplesTable) {
        return SampleTableSchema::createTableStatement();
    }
    for (const auto& definition : tables()) {
        if (definition.name != table) {
            continue;
        }
        std::string text = "CREATE TABLE IF NOT EXISTS " + std::string(table) + "(\n";
        bool first = true;
        for (const auto& column : definition.columns) {
            if (!first) {
                text += ",\n";
            }
            first = false;
            text += "    ";
            text += column.name;
            text += ' ';
            text += column.definition;
        }
        text += "\n)";
        return text;
    }
    // A name that tables() does not list gives empty text, not an error.
    return {};
}

const std::vector<ColumnAddition>& columnAdditions() {
    static const std::vector<ColumnAddition> additions = [] {
        std::vector<ColumnAddition> list;
        // Each samples column is a candidate, so a column new to SampleTableSchema reaches older
        // files without an entry below.
        for (const auto& column : SampleTableSchema::columns) {
            list.push_back({kSamplesTable, column.name, column.sqlType});
        }
        const ColumnAddition later[] = {
            {"control_events", "run_id", "INTEGER"},
            {"control_events", "flags", "TEXT"},
            {"control_events", "attribution_json", "TEXT"},
            {"control_events", "authority_state", "TEXT"},
            {kRunsTable, "model_id", "TEXT"},
            {kRunsTable, "model_source", "TEXT"},
            {"adaptive_models", "quarantine_reason", "TEXT"},
            {"adaptive_models", "model_version", "INTEGER"},
            {kRuntimeEventsTable, "event_type", "TEXT"},
            {"run_outcomes", "pinning_indicator", "REAL"},
            {"run_outcomes", "context_id_used", "INTEGER"},
            {"run_outcomes", "banding_index", "REAL"},
            {"run_outcomes", "dominant_band_pct", "REAL"},
            {"run_outcomes", "same_step_ratio", "REAL"},
            // Nothing tells whether a run that ended before this column
            // existed was exported: it counts as done rather than being
            // exported again, perhaps for the second time, at the next launch.
            {kRunsTable, kRunExportedAtColumn, "REAL",
             "UPDATE profiling_runs SET exported_at = ended_at WHERE ended_at IS NOT NULL"},
        };
        list.insert(list.end(), std::begin(later), std::end(later));
        return list;
    }();
    return additions;
}

// The type text must be one SQLite accepts for an added column, which rules out PRIMARY KEY and
// UNIQUE.
std::string addColumnStatement(const ColumnAddition& addition) {
    return "ALTER TABLE " + std::string(addition.table) + " ADD COLUMN " +
           std::string(addition.column) + " " + std::string(addition.sqlType);
}

// With a backfill this opens its own transaction, and SQLite does not nest them, so the caller
// must not already be inside one.
std::optional<SQLiteError> addColumn(const SQLiteConnection& connection,
                                     const ColumnAddition& addition) {
    // Reads the connection's latest error, so it has to be called before another statement runs on
    // that connection.
    const auto failed = [&connection] {
        return SQLiteError(connection.errorCode(), connection.errorMessage());
    };
    // A single ALTER TABLE is atomic by itself and needs no explicit transaction.
    if (addition.backfill.empty()) {
        if (!connection.execute(addColumnStatement(addition))) {
            return failed();
        }
        return std::nullopt;
    }
    // IMMEDIATE takes the write lock now, so no other connection can add the column between the
    // check below and the ALTER. If the column is already there, both the ALTER and the backfill
    // are skipped and the empty transaction commits as a success.
    if (!connection.execute("BEGIN IMMEDIATE TRANSACTION")) {
        return failed();
    }
    // Another connection may have added it while this one waited for the lock.
    const bool added =
        connection.hasColumn(addition.table, addition.column) ||
        (connection.execute(addColumnStatement(addition)) && connection.execute(addition.backfill));
    // A failed COMMIT can leave the transaction open, so it falls through to the rollback like a
    // failed statement.
    if (added && connection.execute("COMMIT")) {
        return std::nullopt;
    }
    // The error is captured before ROLLBACK, which would replace it with its own result.
    SQLiteError error = failed();
    connection.execute("ROLLBACK");
    return error;
}

void createAndUpgradeForLiveStore(const SQLiteConnection& connection) {
    createAndUpgrade(connection, Form::liveStore);
}

void createAndUpgradeForProfiling(const SQLiteConnection& connection) {
    createAndUpgrade(connection, Form::profiling);
}

}  // namespace ordax::CaptureSchema
