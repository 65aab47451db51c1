#include <gtest/gtest.h>

#include <map>

#include "store/CaptureSchema.hpp"
#include "store/SQLiteStore.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

using Names = std::vector<std::string>;

// The layout every reader of the capture database relies on, column by column.
const std::map<std::string, Names> kExpectedTables = {
    {"samples",
     {"id",
      "ts",
      "mode",
      "control_authority",
      "cpu_temp",
      "gpu_temp",
      "soc_temp",
      "cpu_util",
      "gpu_util",
      "cpu_w",
      "gpu_w",
      "total_w",
      "e_freq",
      "p_freq",
      "gpu_freq",
      "gpu_max_freq",
      "thermal_state",
      "system_thermal_warning",
      "cpu_speed_limit",
      "cpu_available_cpus",
      "cpu_scheduler_limit",
      "graphics_perf_limit",
      "performance_warning_code",
      "performance_warning_supported",
      "fan0_rpm",
      "fan1_rpm",
      "fan0_target",
      "fan1_target",
      "fan0_max_rpm",
      "fan1_max_rpm",
      "fans_json"}},
    {"control_events",
     {"id", "ts", "mode", "authority_state", "risk", "requested_rpm0", "requested_rpm1",
      "applied_rpm0", "applied_rpm1", "reason", "run_id", "flags", "attribution_json"}},
    {"profiling_runs",
     {"id", "started_at", "ended_at", "scenario", "mode", "model_id", "model_source", "notes",
      "exported_at"}},
    {"throttle_events",
     {"id", "ts", "run_id", "type", "severity", "cpu_temp", "gpu_temp", "cpu_freq_drop",
      "gpu_freq_drop"}},
    {"runtime_events", {"id", "ts", "level", "message", "event_type"}},
    {"adaptive_models",
     {"id", "created_at", "machine_key", "status", "model_json", "metrics_json", "trained_run_ids",
      "quarantine_reason", "model_version"}},
    {"active_model_state", {"machine_key", "active_model_id", "updated_at"}},
    {"run_outcomes",
     {"run_id", "throttle_count_confirmed", "throttle_count_likely", "fan_cost", "lead_time_ms",
      "model_id_used", "pinning_indicator", "context_id_used", "banding_index", "dominant_band_pct",
      "same_step_ratio"}},
    {"adaptive_parameter_state", {"machine_key", "params_json", "normalizers_json", "updated_at"}},
    {"throttle_boundary_history", {"id", "machine_key", "run_id", "estimate_json", "created_at"}},
    {"context_snapshots", {"id", "machine_key", "run_id", "snapshot_json", "created_at"}},
    {"sample_experimental_probes", {"sample_id", "probes_json"}},
};

// The values are compared with the SQL text SQLite keeps, so the line break before ON is part of
// the expectation.
const std::map<std::string, std::string> kExpectedIndexes = {
    {"idx_samples_ts", "CREATE INDEX idx_samples_ts\nON samples(ts)"},
    {"idx_runtime_events_ts", "CREATE INDEX idx_runtime_events_ts\nON runtime_events(ts)"},
    {"idx_control_events_ts", "CREATE INDEX idx_control_events_ts\nON control_events(ts)"},
    {"idx_profiling_runs_started_at",
     "CREATE INDEX idx_profiling_runs_started_at\nON profiling_runs(started_at)"},
};

// Primary keys as the tables declare them: (table, column, declared type, pk).
struct ColumnInfo {
    std::string name;
    std::string type;
    bool primaryKey;
};

std::vector<ColumnInfo> columnInfo(const SQLiteConnection& db, const std::string& table) {
    std::vector<ColumnInfo> columns;
    SQLiteStatement pragma = db.prepare("PRAGMA table_info(" + table + ")");
    while (pragma.step() == SQLiteStatement::Step::row) {
        columns.push_back({pragma.columnText(1), pragma.columnText(2), pragma.columnInt64(5) != 0});
    }
    return columns;
}

Names columnNames(const SQLiteConnection& db, const std::string& table) {
    Names names;
    for (const auto& column : columnInfo(db, table)) {
        names.push_back(column.name);
    }
    return names;
}

// Every schema object the program made (SQLite's own have no SQL text or an sqlite_ name).
std::map<std::string, std::string> schemaObjects(const SQLiteConnection& db,
                                                 std::string_view type) {
    std::map<std::string, std::string> objects;
    // The name filter is needed besides the NULL test: AUTOINCREMENT makes SQLite add
    // sqlite_sequence, which does have SQL text, while the indexes it makes for keys have none.
    SQLiteStatement query = db.prepare(
        "SELECT name, sql FROM sqlite_master WHERE type = ? AND sql IS NOT NULL AND name NOT "
        "LIKE 'sqlite_%'");
    query.bindText(1, type);
    while (query.step() == SQLiteStatement::Step::row) {
        objects[query.columnText(0)] = query.columnText(1);
    }
    return objects;
}

// GoogleTest builds a new fixture for each test, so no test sees another's file. The folder must
// stay declared before the path, which is built from it.
class CaptureSchemaTest : public ::testing::Test {
  protected:
    test::TemporaryDirectory folder;
    std::filesystem::path path = folder / "capture.sqlite";
};

TEST_F(CaptureSchemaTest, NewFileGetsExactlyTheTablesAndIndexes) {
    { SQLiteStore store(path); }
    SQLiteConnection db(path);
    const auto tables = schemaObjects(db, "table");
    // The loop below visits only the expected names, so an additional table would show up in this
    // count alone.
    ASSERT_EQ(tables.size(), kExpectedTables.size());
    for (const auto& [table, columns] : kExpectedTables) {
        EXPECT_EQ(columnNames(db, table), columns) << table;
    }
    EXPECT_EQ(schemaObjects(db, "index"), kExpectedIndexes);

    // Keys and types as declared, and no defaults or constraints beyond the keys.
    const auto samples = columnInfo(db, "samples");
    // Positions follow the expected list above, whose columns were just compared: 0 is id, 19 is
    // cpu_available_cpus and 30, the last, is fans_json.
    EXPECT_EQ(samples[0].type, "INTEGER");
    EXPECT_TRUE(samples[0].primaryKey);
    EXPECT_EQ(samples[19].name, "cpu_available_cpus");
    EXPECT_EQ(samples[19].type, "INTEGER");
    EXPECT_EQ(samples[30].type, "TEXT");
    for (const auto& [table, key] :
         std::map<std::string, std::string>{{"active_model_state", "machine_key"},
                                            {"adaptive_parameter_state", "machine_key"},
                                            {"run_outcomes", "run_id"},
                                            {"sample_experimental_probes", "sample_id"}}) {
        const auto columns = columnInfo(db, table);
        EXPECT_EQ(columns[0].name, key);
        EXPECT_TRUE(columns[0].primaryKey) << table;
        EXPECT_FALSE(columns[1].primaryKey) << table;
    }
    EXPECT_NE(tables.at("control_events").find("id INTEGER PRIMARY KEY AUTOINCREMENT"),
              std::string::npos);
    EXPECT_EQ(tables.at("sample_experimental_probes"),
              "CREATE TABLE sample_experimental_probes(\n    sample_id INTEGER PRIMARY KEY,\n    "
              "probes_json TEXT\n)");
}

// The maps hold each object's whole SQL text, and SQLite rewrites a table's text when a column is
// added. A second opening that added a column again would therefore fail here, even with the same
// set of tables.
TEST_F(CaptureSchemaTest, ReopeningChangesNothing) {
    { SQLiteStore store(path); }
    SQLiteConnection db(path);
    const auto tables = schemaObjects(db, "table");
    const auto indexes = schemaObjects(db, "index");
    { SQLiteStore again(path); }
    CaptureSchema::createAndUpgradeForProfiling(db);
    EXPECT_EQ(schemaObjects(db, "table"), tables);
    EXPECT_EQ(schemaObjects(db, "index"), indexes);
}

// The old tables are made by hand with fewer columns than a new file has, and two of them hold a
// row, so the upgrade must alter them in place rather than make them anew.
TEST_F(CaptureSchemaTest, OlderFilesGainMissingColumnsAndKeepTheirRows) {
    {
        SQLiteConnection old(path);
        ASSERT_TRUE(old.execute(
            "CREATE TABLE control_events(id INTEGER PRIMARY KEY AUTOINCREMENT, ts REAL, mode TEXT, "
            "risk REAL, reason TEXT)"));
        ASSERT_TRUE(
            old.execute("INSERT INTO control_events(ts, mode, risk, reason) VALUES (1.5, 'quiet', "
                        "0.25, 'kept')"));
        ASSERT_TRUE(old.execute(
            "CREATE TABLE samples(id INTEGER PRIMARY KEY AUTOINCREMENT, ts REAL, fan0_rpm REAL)"));
        ASSERT_TRUE(old.execute("INSERT INTO samples(ts, fan0_rpm) VALUES (2.0, 1200)"));
        ASSERT_TRUE(
            old.execute("CREATE TABLE runtime_events(id INTEGER PRIMARY KEY, ts REAL, "
                        "level TEXT, message TEXT)"));
    }
    { SQLiteStore store(path); }

    SQLiteConnection db(path);
    // Added columns go to the end, so authority_state comes last here but fourth in a new file,
    // and a column's position depends on the file's age. The five old columns gain four; the
    // requested and applied rpm columns are not among them.
    EXPECT_EQ(columnNames(db, "control_events"),
              (Names{"id", "ts", "mode", "risk", "reason", "run_id", "flags", "attribution_json",
                     "authority_state"}));
    EXPECT_TRUE(db.hasColumn("samples", "fans_json"));
    // Three old columns plus 28 added ones make the 31 of a new file.
    EXPECT_EQ(columnNames(db, "samples").size(), 31u);
    EXPECT_TRUE(db.hasColumn("runtime_events", "event_type"));

    SQLiteStatement row = db.prepare("SELECT mode, reason, authority_state FROM control_events");
    ASSERT_EQ(row.step(), SQLiteStatement::Step::row);
    EXPECT_EQ(row.columnText(0), "quiet");
    EXPECT_EQ(row.columnText(1), "kept");
    // A row written before the upgrade reads NULL in an added column, so readers must expect that.
    EXPECT_TRUE(row.isNull(2));
    SQLiteStatement sample = db.prepare("SELECT fan0_rpm, fans_json FROM samples");
    ASSERT_EQ(sample.step(), SQLiteStatement::Step::row);
    EXPECT_EQ(sample.columnDouble(0), 1200.0);
    EXPECT_TRUE(sample.isNull(1));
}

TEST_F(CaptureSchemaTest, ProfilingFormLeavesRuntimeEventsAndIndexesToTheLiveStore) {
    SQLiteConnection db(path);
    CaptureSchema::createAndUpgradeForProfiling(db);
    const auto tables = schemaObjects(db, "table");
    // The twelve expected tables less runtime_events.
    EXPECT_EQ(tables.size(), 11u);
    EXPECT_FALSE(tables.contains("runtime_events"));
    EXPECT_TRUE(schemaObjects(db, "index").empty());
}

TEST_F(CaptureSchemaTest, ProfilingFormStopsAtTheFirstFailure) {
    {
        // A read-only connection cannot create the file, so it has to exist first, and the marker
        // table gives it content on disk.
        SQLiteConnection create(path);
        ASSERT_TRUE(create.execute("CREATE TABLE marker(x)"));
    }
    // Reading works on this connection but creating a table fails, which makes both forms meet the
    // same errors.
    const auto readOnly = SQLiteConnection::openChecked(path, {.readOnly = true});
    EXPECT_THROW(CaptureSchema::createAndUpgradeForProfiling(readOnly), SQLiteError);
    // The live form carries on quietly over the same failures.
    EXPECT_NO_THROW(CaptureSchema::createAndUpgradeForLiveStore(readOnly));
}

}  // namespace
}  // namespace ordax
