/*
 * Opens profiling databases in various starting states and checks the resulting schema, the
 * upgrade of older tables and the exact text of each failure. Most tests prepare the file through
 * a plain connection in an inner scope, which closes before ProfilingDatabase::open sees the file.
 * Results are read back from SQLite's own catalogue, and complete schema dumps show whether an
 * open changed anything. The later tests work on an opened connection and cover deletes, failing
 * statements and the lookups for tables and columns.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "profiling/ProfilingDatabase.hpp"
#include "store/CaptureSchema.hpp"
#include "store/ProfilingServiceError.hpp"
#include "store/SQLiteStore.hpp"
#include "store/SampleTableSchema.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

using Names = std::vector<std::string>;

// Only the first column of each row is collected, as text, so a query that needs several values
// joins them with || into one string. The order is whatever the SQL asks for.
Names queryTexts(const SQLiteConnection& db, const std::string& sql) {
    Names names;
    SQLiteStatement query = db.prepare(sql);
    EXPECT_TRUE(query.valid()) << sql << ": " << db.errorMessage();
    while (query.step() == SQLiteStatement::Step::row) {
        names.push_back(query.columnText(0));
    }
    return names;
}

// Names beginning with sqlite_ are SQLite's own. AUTOINCREMENT, for one, creates sqlite_sequence,
// which would upset a comparison with an exact list.
Names tableNames(const SQLiteConnection& db) {
    return queryTexts(db,
                      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                      "'sqlite_%' ORDER BY name");
}

// cid is a column's position, so the result follows the declaration, with columns added later at
// the end. The table name is pasted into the SQL text, so it must not contain a quote.
Names columnNames(const SQLiteConnection& db, const std::string& table) {
    return queryTexts(db, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

// Every schema object with its statement text: equal dumps mean nothing changed.
Names schemaDump(const SQLiteConnection& db) {
    // Indexes that SQLite makes by itself have a null sql value. Joining null with || gives null
    // for the whole line, so COALESCE keeps the type and name visible.
    return queryTexts(db,
                      "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master "
                      "ORDER BY type, name");
}

// Runs the operation and returns the text of its ProfilingServiceError, checking on the way that
// the kind is databaseError. Finishing without an error is recorded as a failure, and exceptions
// of other types pass through to GoogleTest.
std::string failureText(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const ProfilingServiceError& error) {
        EXPECT_EQ(error.kind(), ProfilingServiceError::Kind::databaseError);
        return error.what();
    }
    ADD_FAILURE() << "no ProfilingServiceError";
    return {};
}

class ProfilingDatabaseTest : public ::testing::Test {
  protected:
    test::TemporaryDirectory folder;
    // The initializer uses folder, and members are initialised in the order of declaration, so
    // folder has to stay above path. Nothing exists at this path until a test creates it.
    std::filesystem::path path = folder / "capture.sqlite";
};

TEST_F(ProfilingDatabaseTest, NestedPathGetsItsFoldersAndExactlyTheElevenTables) {
    // None of the three folders exists yet, so open has to create them before SQLite can create
    // the file.
    const auto nested = folder / "a" / "b" / "c" / "ordax.sqlite";
    const SQLiteConnection db = ProfilingDatabase::open(nested);

    EXPECT_TRUE(std::filesystem::is_regular_file(nested));
    EXPECT_EQ(tableNames(db),
              (Names{"active_model_state", "adaptive_models", "adaptive_parameter_state",
                     "context_snapshots", "control_events", "profiling_runs", "run_outcomes",
                     "sample_experimental_probes", "samples", "throttle_boundary_history",
                     "throttle_events"}));
    // Indexes that SQLite creates for constraints have no SQL text, so the condition leaves only
    // those made by an explicit CREATE INDEX.
    EXPECT_TRUE(queryTexts(db,
                           "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS "
                           "NOT NULL")
                    .empty())
        << "the profiling connection creates no index";
    // This table is found in a database made by the live store, as a later test shows, but opening
    // for profiling alone must not add it.
    EXPECT_FALSE(ProfilingDatabase::tableExists(db, "runtime_events"));
}

TEST_F(ProfilingDatabaseTest, ConnectionUsesWriteAheadLogging) {
    const SQLiteConnection db = ProfilingDatabase::open(path);
    EXPECT_EQ(queryTexts(db, "PRAGMA journal_mode"), Names{"wal"});
}

TEST_F(ProfilingDatabaseTest, OlderTablesGainTheMissingColumnsInOrderWithNulls) {
    {
        // The tables are built with columns left out, and the scope closes this connection before
        // the upgrade begins.
        SQLiteConnection old(path);
        ASSERT_TRUE(old.execute(
            "CREATE TABLE run_outcomes(run_id INTEGER PRIMARY KEY, throttle_count_confirmed "
            "INTEGER, throttle_count_likely INTEGER, fan_cost REAL, lead_time_ms REAL, "
            "model_id_used INTEGER, pinning_indicator REAL, context_id_used INTEGER)"));
        // An existing row is needed to see what value the added columns take in old data.
        ASSERT_TRUE(old.execute("INSERT INTO run_outcomes(run_id, fan_cost) VALUES (4, 0.5)"));
        ASSERT_TRUE(old.execute(
            "CREATE TABLE samples(id INTEGER PRIMARY KEY AUTOINCREMENT, ts REAL, mode TEXT, "
            "cpu_temp REAL)"));
        ASSERT_TRUE(old.execute("INSERT INTO samples(ts, mode, cpu_temp) VALUES (1, 'quiet', 50)"));
        ASSERT_TRUE(old.execute(
            "CREATE TABLE control_events(id INTEGER PRIMARY KEY AUTOINCREMENT, ts REAL, mode "
            "TEXT, risk REAL, requested_rpm0 REAL, requested_rpm1 REAL, applied_rpm0 REAL, "
            "applied_rpm1 REAL, reason TEXT)"));
    }
    const SQLiteConnection db = ProfilingDatabase::open(path);

    Names outcomes = columnNames(db, "run_outcomes");
    // ALTER TABLE appends columns at the end, so the last three names show both that they were
    // added and in which order.
    EXPECT_EQ(Names(outcomes.end() - 3, outcomes.end()),
              (Names{"banding_index", "dominant_band_pct", "same_step_ratio"}));
    // typeof answers "null" for a null value, so one row with three nulls reads "nullnullnull". A
    // default of 0 in these REAL columns would read "real" instead.
    EXPECT_EQ(queryTexts(db,
                         "SELECT typeof(banding_index) || typeof(dominant_band_pct) || "
                         "typeof(same_step_ratio) FROM run_outcomes"),
              Names{"nullnullnull"});
    EXPECT_EQ(queryTexts(db,
                         "SELECT type FROM pragma_table_info('run_outcomes') WHERE name = "
                         "'banding_index'"),
              Names{"REAL"});

    // The samples table keeps its own columns first, then gains the rest in list order.
    Names expectedSamples{"id", "ts", "mode", "cpu_temp"};
    // ts, mode and cpu_temp are skipped because the old table already has them at positions 1 to
    // 3. The remaining columns must follow in the order of the list.
    for (const auto& column : SampleTableSchema::columns) {
        if (column.name != "ts" && column.name != "mode" && column.name != "cpu_temp") {
            expectedSamples.emplace_back(column.name);
        }
    }
    EXPECT_EQ(columnNames(db, "samples"), expectedSamples);
    // An added column must also receive its declared type, here one that is not REAL.
    EXPECT_EQ(queryTexts(db,
                         "SELECT type FROM pragma_table_info('samples') WHERE name = "
                         "'cpu_available_cpus'"),
              Names{"INTEGER"});

    Names events = columnNames(db, "control_events");
    EXPECT_EQ(Names(events.end() - 4, events.end()),
              (Names{"run_id", "flags", "attribution_json", "authority_state"}));
}

TEST_F(ProfilingDatabaseTest, SecondOpenChangesNothing) {
    {
        // Starting from an old profiling_runs table gives the first open tables to create, so the
        // second open is compared with a file that has just been brought up to date.
        SQLiteConnection old(path);
        ASSERT_TRUE(
            old.execute("CREATE TABLE profiling_runs(id INTEGER PRIMARY KEY, started_at "
                        "REAL, ended_at REAL, scenario TEXT, mode TEXT, notes TEXT)"));
    }
    // Declared outside the scope so that the dump outlives the first connection.
    Names first;
    {
        const SQLiteConnection db = ProfilingDatabase::open(path);
        first = schemaDump(db);
    }
    const SQLiteConnection db = ProfilingDatabase::open(path);
    EXPECT_EQ(schemaDump(db), first);
}

TEST_F(ProfilingDatabaseTest, DatabaseOfTheLiveStoreNeedsNoChange) {
    Names written;
    {
        SQLiteStore store(path);
        ASSERT_TRUE(store.isOpen());
        // A second connection reads the schema while the store still has the file open. Both are
        // closed at the end of the scope, the reader first.
        SQLiteConnection look(path);
        written = schemaDump(look);
    }
    const SQLiteConnection db = ProfilingDatabase::open(path);
    // A table, column or index that open added to the live store's schema would make the dumps
    // differ.
    EXPECT_EQ(schemaDump(db), written);
    EXPECT_TRUE(ProfilingDatabase::tableExists(db, "runtime_events"));
}

TEST_F(ProfilingDatabaseTest, FileThatIsNotADatabaseFailsAtTheJournalMode) {
    // SQLite does not read the file header when it opens a file, only when the first statement
    // needs it. That is why the error names the journal mode step and not the opening.
    std::ofstream(path) << std::string(4096, 'x');
    EXPECT_EQ(failureText([&] { ProfilingDatabase::open(path); }),
              "Profiling database error: failed to set WAL mode: file is not a database");
}

TEST_F(ProfilingDatabaseTest, FolderInPlaceOfTheFileCannotBeOpened) {
    // A directory at the path makes the opening itself fail, so the text has no step between the
    // prefix and SQLite's message.
    std::filesystem::create_directories(path);
    EXPECT_EQ(failureText([&] { ProfilingDatabase::open(path); }),
              "Profiling database error: unable to open database file");
}

TEST_F(ProfilingDatabaseTest, FolderThatCannotBeCreatedFailsWithTheFileSystemError) {
    // A regular file cannot contain folders. The error from creating them arrives as
    // filesystem_error and is not wrapped in a ProfilingServiceError.
    std::ofstream(folder / "plain-file") << "x";
    EXPECT_THROW(ProfilingDatabase::open(folder / "plain-file" / "inner" / "ordax.sqlite"),
                 std::filesystem::filesystem_error);
}

TEST_F(ProfilingDatabaseTest, FailedSchemaUpkeepNamesItsStep) {
    {
        SQLiteConnection old(path);
        // An index holds the name of a table the profiling connection creates.
        ASSERT_TRUE(old.execute("CREATE TABLE other(a INTEGER)"));
        // Tables and indexes share one set of names in SQLite, so this index blocks the creation
        // of the throttle_events table.
        ASSERT_TRUE(old.execute("CREATE INDEX throttle_events ON other(a)"));
    }
    EXPECT_EQ(failureText([&] { ProfilingDatabase::open(path); }),
              "Profiling database error: schema check failed: there is already an index named "
              "throttle_events");

    const auto second = folder / "second.sqlite";
    {
        SQLiteConnection old(second);
        // A view stands where an older table would gain columns.
        ASSERT_TRUE(old.execute("CREATE VIEW run_outcomes AS SELECT 1 AS run_id"));
    }
    EXPECT_EQ(failureText([&] { ProfilingDatabase::open(second); }),
              "Profiling database error: failed to alter table run_outcomes.pinning_indicator: "
              "Cannot add a column to a view");
}

TEST_F(ProfilingDatabaseTest, ExecuteDeleteAnswersTheChangedRowCount) {
    const SQLiteConnection db = ProfilingDatabase::open(path);
    // Two rows belong to run 3 and one to run 4, so the first delete answers 2 and leaves only the
    // row with ts 3.
    ASSERT_TRUE(
        db.execute("INSERT INTO throttle_events(ts, run_id) VALUES (1, 3), (2, 3), (3, 4)"));

    EXPECT_EQ(ProfilingDatabase::executeDelete(db, "DELETE FROM throttle_events WHERE run_id = ?",
                                               std::int64_t{3}),
              2);
    // No matching row is an ordinary result of 0, not an error.
    EXPECT_EQ(ProfilingDatabase::executeDelete(db, "DELETE FROM throttle_events WHERE run_id = ?",
                                               std::int64_t{99}),
              0);
    // This form takes a function that binds the parameters, whose indexes start at 1. BETWEEN
    // includes both ends, so 3 to 3 still matches the remaining row.
    EXPECT_EQ(
        ProfilingDatabase::executeDelete(db, "DELETE FROM throttle_events WHERE ts BETWEEN ? AND ?",
                                         [](SQLiteStatement& statement) {
                                             statement.bindDouble(1, 3);
                                             statement.bindDouble(2, 3);
                                         }),
        1);
}

TEST_F(ProfilingDatabaseTest, StatementFailuresNameTheirStep) {
    const SQLiteConnection db = ProfilingDatabase::open(path);
    EXPECT_EQ(failureText([&] {
                  // SQLite looks up the table while preparing, so the failure comes before
                  // anything is bound or run.
                  ProfilingDatabase::executeDelete(db, "DELETE FROM missing_table",
                                                   std::int64_t{1});
              }),
              "Profiling database error: failed to prepare delete statement: no such table: "
              "missing_table");
    // With this trigger the statement prepares normally and fails only when it runs. The text
    // given to RAISE becomes the connection's error message.
    ASSERT_TRUE(
        db.execute("CREATE TRIGGER refuse BEFORE DELETE ON throttle_events BEGIN SELECT "
                   "RAISE(ABORT, 'kept on purpose'); END"));
    // A SQLite trigger fires once per affected row, so without a matching row the delete would
    // succeed.
    ASSERT_TRUE(db.execute("INSERT INTO throttle_events(ts, run_id) VALUES (1, 3)"));
    EXPECT_EQ(failureText([&] {
                  ProfilingDatabase::executeDelete(
                      db, "DELETE FROM throttle_events WHERE run_id = ?", std::int64_t{3});
              }),
              "Profiling database error: failed to execute delete statement: kept on purpose");
    // COMMIT is valid SQL but has no open transaction to end, and the message quotes the statement
    // that failed.
    EXPECT_EQ(failureText([&] { ProfilingDatabase::executeSQL(db, "COMMIT"); }),
              "Profiling database error: failed SQL 'COMMIT': cannot commit - no transaction is "
              "active");
}

TEST_F(ProfilingDatabaseTest, TableExistsCountsTablesOnly) {
    const SQLiteConnection db = ProfilingDatabase::open(path);
    // Views and indexes stand in sqlite_master beside the tables, so a lookup by name alone would
    // find them as well.
    ASSERT_TRUE(db.execute("CREATE VIEW run_view AS SELECT id FROM profiling_runs"));
    ASSERT_TRUE(db.execute("CREATE INDEX run_index ON profiling_runs(started_at)"));

    EXPECT_TRUE(ProfilingDatabase::tableExists(db, "profiling_runs"));
    EXPECT_FALSE(ProfilingDatabase::tableExists(db, "run_view"));
    EXPECT_FALSE(ProfilingDatabase::tableExists(db, "run_index"));
    EXPECT_FALSE(ProfilingDatabase::tableExists(db, "PROFILING_RUNS_MISSING"));
}

TEST_F(ProfilingDatabaseTest, ColumnExistsComparesNamesExactly) {
    const SQLiteConnection db = ProfilingDatabase::open(path);
    EXPECT_TRUE(ProfilingDatabase::columnExists(db, "run_outcomes", "same_step_ratio"));
    // SQLite itself ignores case in column names, so this lookup is stricter than a query using
    // the name would be.
    EXPECT_FALSE(ProfilingDatabase::columnExists(db, "run_outcomes", "Same_Step_Ratio"));
    // An unknown table answers false like an unknown column and raises no error.
    EXPECT_FALSE(ProfilingDatabase::columnExists(db, "no_such_table", "id"));
}

}  // namespace
}  // namespace ordax
