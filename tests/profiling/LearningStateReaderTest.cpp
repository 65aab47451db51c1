/*
 * Checks how stored learning state is read back from a test database as export rows. A test
 * inserts rows with plain SQL, calls a static reader on the same connection and compares the
 * result, mostly as whole rows, so the order of the aggregate initialisers must follow the fields
 * of the row types. Models, boundaries, snapshots and parameter state are filtered by machine key,
 * while run outcomes are read without one. NULL columns turn into defaults or absent values, and a
 * query that cannot be prepared throws.
 */
#include <gtest/gtest.h>

#include "ProfilingTestDatabase.hpp"
#include "profiling/LearningStateReader.hpp"

namespace ordax {
namespace {

using test::ProfilingTestDatabase;

class LearningStateReaderTest : public ::testing::Test, protected ProfilingTestDatabase {};

TEST_F(LearningStateReaderTest, MachineWithoutRowsHasEmptyStateButEveryOutcomeIsListed) {
    // Run 9 goes in before run 2, so the expected order 2, 9 shows sorting by run id rather than
    // by insertion.
    execute("INSERT INTO run_outcomes(run_id, fan_cost) VALUES (9, 0.5), (2, 0.25)");
    execute("INSERT INTO adaptive_models(machine_key, created_at) VALUES ('other', 1)");

    EXPECT_TRUE(LearningStateReader::adaptiveModelRows(db(), "mac16,5").empty());
    EXPECT_TRUE(LearningStateReader::throttleBoundaryRows(db(), "mac16,5").empty());
    EXPECT_TRUE(LearningStateReader::contextSnapshotRows(db(), "mac16,5").empty());
    EXPECT_FALSE(LearningStateReader::adaptiveParameterStateRow(db(), "mac16,5"));
    const auto outcomes = LearningStateReader::runOutcomeRows(db());
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].runID, 2);
    EXPECT_EQ(outcomes[1].runID, 9);
}

TEST_F(LearningStateReaderTest, RegistryRowsNewestFirstWithNullDefaults) {
    execute(
        "INSERT INTO adaptive_models(id, created_at, machine_key, status, model_json, "
        "metrics_json, trained_run_ids, quarantine_reason, model_version) VALUES "
        "(1, 100.0, 'mac', NULL, NULL, NULL, NULL, NULL, NULL), "
        "(2, 200.0, 'mac', 'active', '{\"a\":1}', '{\"m\":2}', '[4,5]', '', 4294967301), "
        "(3, 300.0, 'other', 'active', '{}', '{}', '[]', NULL, 1)");
    const auto rows = LearningStateReader::adaptiveModelRows(db(), "mac");
    ASSERT_EQ(rows.size(), 2u);
    // The stored version 4294967301 is 2^32 + 5, so keeping its low 32 bits leaves 5.
    EXPECT_EQ(rows[0], (AdaptiveModelExportRow{2, 200.0, "active", "{\"a\":1}", "{\"m\":2}",
                                               "[4,5]", std::string(), 5}))
        << "an empty reason stays empty; the version is read as 32 bits";
    EXPECT_EQ(rows[1],
              (AdaptiveModelExportRow{1, 100.0, "unknown", "{}", "{}", "[]", std::nullopt, 0}));
}

TEST_F(LearningStateReaderTest, OutcomeNullsReadAsAbsentIdsAndZeros) {
    execute(
        "INSERT INTO run_outcomes(run_id, throttle_count_confirmed, model_id_used, "
        "context_id_used, banding_index, dominant_band_pct, same_step_ratio) VALUES "
        "(7, 3, NULL, 12, NULL, 0.4, 0.125)");
    const auto outcomes = LearningStateReader::runOutcomeRows(db());
    ASSERT_EQ(outcomes.size(), 1u);
    // A NULL model_id_used becomes an absent value, whereas the NULL banding_index becomes 0. The
    // columns left out of the insert also read as 0 here.
    EXPECT_EQ(outcomes[0],
              (RunOutcomeExportRow{7, 3, 0, 0, 0, std::nullopt, 0, 12, 0, 0.4, 0.125}));
}

TEST_F(LearningStateReaderTest, BoundaryAndSnapshotRowsOldestIdFirstForTheMachineOnly) {
    execute(
        "INSERT INTO throttle_boundary_history(id, machine_key, run_id, estimate_json, "
        "created_at) VALUES (7, 'mac', 70, '{\"x\":7}', 700), (3, 'mac', NULL, NULL, NULL), "
        "(5, 'other', 50, '{}', 500)");
    execute(
        "INSERT INTO context_snapshots(id, machine_key, run_id, snapshot_json, created_at) "
        "VALUES (8, 'mac', 80, '{\"s\":8}', 800), (2, 'mac', NULL, NULL, NULL), "
        "(4, 'other', 40, '{}', 400)");

    // Id 7 was inserted before id 3, and the other machine's id 5 lies between them, so both the
    // sort and the filter show. In row 3 the NULL run id and time read as 0 and the NULL JSON as
    // an empty object.
    EXPECT_EQ(LearningStateReader::throttleBoundaryRows(db(), "mac"),
              (std::vector<ThrottleBoundaryExportRow>{{3, 0, "{}", 0}, {7, 70, "{\"x\":7}", 700}}));
    EXPECT_EQ(LearningStateReader::contextSnapshotRows(db(), "mac"),
              (std::vector<ContextSnapshotExportRow>{{2, 0, "{}", 0}, {8, 80, "{\"s\":8}", 800}}));
}

TEST_F(LearningStateReaderTest, ParameterStateOfTheMachine) {
    execute(
        "INSERT INTO adaptive_parameter_state(machine_key, params_json, normalizers_json, "
        "updated_at) VALUES ('mac', NULL, '{\"n\":1}', 12.5), ('other', '{}', '{}', 1)");
    EXPECT_EQ(LearningStateReader::adaptiveParameterStateRow(db(), "mac"),
              (AdaptiveParameterStateExportRow{"{}", "{\"n\":1}", 12.5}));
}

TEST_F(LearningStateReaderTest, QueryThatCannotBePreparedNamesItsReader) {
    // Without its table a statement fails while being prepared, before any row is read. The
    // database's own message is expected at the end of the error text.
    execute("DROP TABLE context_snapshots");
    execute("DROP TABLE adaptive_parameter_state");
    try {
        LearningStateReader::contextSnapshotRows(db(), "mac");
        ADD_FAILURE() << "read a dropped table";
    } catch (const ProfilingServiceError& error) {
        EXPECT_STREQ(error.what(),
                     "Profiling database error: failed to query context snapshots: no such table: "
                     "context_snapshots");
    }
    try {
        LearningStateReader::adaptiveParameterStateRow(db(), "mac");
        ADD_FAILURE() << "read a dropped table";
    } catch (const ProfilingServiceError& error) {
        EXPECT_STREQ(error.what(),
                     "Profiling database error: failed to query adaptive parameter state rows: no "
                     "such table: adaptive_parameter_state");
    }
}

}  // namespace
}  // namespace ordax
