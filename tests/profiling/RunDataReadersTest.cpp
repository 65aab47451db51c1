/*
 * Checks what ProfilingService reads back for a run and what it deletes when an exported run is
 * pruned. The reader tests insert sample, control, throttle and outcome rows directly, then check
 * which rows are chosen, in what order, and what NULL or unreadable columns turn into. The prune
 * tests put a finished run beside a later run and machine-wide rows, prune, and count what is
 * left; where a prune is refused or fails, a text dump of the database must be the same before and
 * after. One test covers the export mark on a file with an older table layout.
 */
#include <gtest/gtest.h>

#include "ProfilingTestDatabase.hpp"

namespace ordax {
namespace {

using test::ProfilingTestDatabase;

class RunDataReadersTest : public ::testing::Test, protected ProfilingTestDatabase {
  protected:
    // Stores one control event with fixed figures. The four RPM values all differ, so a reader
    // that mixes up requested and applied, or fan 0 and fan 1, is noticed. An absent optional is
    // stored as NULL; mode cannot be NULL here, so tests that need that insert their own row.
    void insertControlEvent(double ts, std::optional<std::int64_t> runID,
                            const std::string& mode = "quiet",
                            std::optional<std::string> authority = "ordax",
                            std::optional<std::string> flags = "[]",
                            std::optional<std::string> attribution = std::nullopt) {
        SQLiteStatement insert = db().prepare(
            "INSERT INTO control_events(ts, mode, authority_state, risk, requested_rpm0, "
            "requested_rpm1, applied_rpm0, applied_rpm1, reason, run_id, flags, attribution_json) "
            "VALUES (?, ?, ?, 0.5, 1000, 1100, 900, 950, 'why', ?, ?, ?)");
        insert.bindDouble(1, ts);
        insert.bindText(2, mode);
        insert.bindOptionalText(3, authority);
        insert.bindOptionalInt64(4, runID);
        insert.bindOptionalText(5, flags);
        insert.bindOptionalText(6, attribution);
        ASSERT_EQ(insert.step(), SQLiteStatement::Step::done) << db().errorMessage();
    }

    // Keeps only the timestamps, in the order the service returned them, so one comparison covers
    // both selection and sorting.
    std::vector<double> controlTimes(std::int64_t runID, double from, double to) {
        std::vector<double> times;
        for (const auto& row :
             service.controlRows(runID, dateFromUnixSeconds(from), dateFromUnixSeconds(to))) {
            times.push_back(row.ts);
        }
        return times;
    }

    ControlEventRow onlyControlRow() {
        auto rows = service.controlRows(1, dateFromUnixSeconds(0), dateFromUnixSeconds(1000));
        EXPECT_EQ(rows.size(), 1u);
        // With no row the expectation above has already failed; the empty row spares the test a
        // front() on an empty vector.
        return rows.empty() ? ControlEventRow{} : rows.front();
    }
};

TEST_F(RunDataReadersTest, SamplesInsideTheWindowBothEndsIncludedWithTheirProbes) {
    TelemetrySample withProbes;
    withProbes.timestamp = dateFromUnixSeconds(150);
    withProbes.cpuTempC = 71.5;
    withProbes.experimentalProbes = ExperimentalTelemetryProbes{};
    withProbes.experimentalProbes->gpuLostPerformanceReason = "NONE";
    // The rows go in as 150, 200, 100, so a sorted result shows that the reader orders by time and
    // not by insertion.
    insertSample(withProbes);
    insertSample(200);
    insertSample(100);
    // This sample and the next miss the window by a thousandth of a second on either side, while
    // 100 and 200 themselves count as inside.
    insertSample(99.999);
    insertSample(200.001);

    const auto rows = service.sampleRows(dateFromUnixSeconds(100), dateFromUnixSeconds(200));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].ts, 100);
    EXPECT_FALSE(rows[0].experimentalProbesJSON) << "a sample without a probe row";
    EXPECT_EQ(rows[1].ts, 150);
    EXPECT_EQ(rows[1].cpuTemp, 71.5);
    ASSERT_TRUE(rows[1].experimentalProbesJSON);
    // Decoded values are compared, not the JSON text, so the order of keys in the stored text does
    // not matter.
    EXPECT_EQ(decodeJSONText<ExperimentalTelemetryProbes>(*rows[1].experimentalProbesJSON),
              *withProbes.experimentalProbes);
    EXPECT_EQ(rows[2].ts, 200);
}

TEST_F(RunDataReadersTest, ControlEventsOfTheRunAndUntaggedOnesInsideTheWindow) {
    insertControlEvent(100, std::nullopt);  // at the start
    insertControlEvent(200, std::nullopt);  // at the end
    insertControlEvent(150, 9);             // another run's, inside the window
    insertControlEvent(50, 1);              // the run's own, outside the window
    insertControlEvent(99, std::nullopt);   // untagged, outside
    insertControlEvent(201, std::nullopt);

    // An event tagged with the run counts wherever it lies, so 50 is included; an untagged one
    // counts only from 100 to 200, both ends included. Run 9's event is left out although it lies
    // inside the window. Sorting by time puts 50 first although it was inserted fourth.
    EXPECT_EQ(controlTimes(1, 100, 200), (std::vector<double>{50, 100, 200}));
}

TEST_F(RunDataReadersTest, ControlRowAuthorityFallsBackToTheModeDefault) {
    struct Case {
        std::optional<std::string> mode;
        std::optional<std::string> authority;
        ControlMode expectedMode;
        ControlAuthorityState expectedAuthority;
    };
    // An authority text that is recognised exactly is taken as it is. An empty, NULL or
    // differently capitalised one gives way to the mode's default: system for quietHybrid and
    // systemAuto, ordax for performance and quiet. An unknown or NULL mode becomes quiet first,
    // which is why "turbo" without an authority ends up with ordax.
    const Case cases[] = {
        {"quietHybrid", "ordax", ControlMode::quietHybrid, ControlAuthorityState::ordax},
        {"performance", "system", ControlMode::performance, ControlAuthorityState::system},
        {"quietHybrid", "", ControlMode::quietHybrid, ControlAuthorityState::system},
        {"quietHybrid", std::nullopt, ControlMode::quietHybrid, ControlAuthorityState::system},
        {"systemAuto", "Ordax", ControlMode::systemAuto, ControlAuthorityState::system},
        {"performance", std::nullopt, ControlMode::performance, ControlAuthorityState::ordax},
        {"turbo", std::nullopt, ControlMode::quiet, ControlAuthorityState::ordax},
        {std::nullopt, std::nullopt, ControlMode::quiet, ControlAuthorityState::ordax},
    };
    for (const auto& c : cases) {
        // onlyControlRow expects exactly one event, so the previous case's row has to go first.
        execute("DELETE FROM control_events");
        SQLiteStatement insert = db().prepare(
            "INSERT INTO control_events(ts, mode, authority_state, run_id) VALUES "
            "(10, ?, ?, 1)");
        insert.bindOptionalText(1, c.mode);
        insert.bindOptionalText(2, c.authority);
        ASSERT_EQ(insert.step(), SQLiteStatement::Step::done);
        const ControlEventRow row = onlyControlRow();
        EXPECT_EQ(row.mode, c.expectedMode) << c.mode.value_or("NULL");
        EXPECT_EQ(row.authorityState, c.expectedAuthority)
            << c.mode.value_or("NULL") << " " << c.authority.value_or("NULL");
    }
}

TEST_F(RunDataReadersTest, ControlRowColumnsAndNullsReadAsTheirDefaults) {
    // The row is still found without a timestamp because it is tagged with run 1, and tagged rows
    // are not filtered by time.
    execute("INSERT INTO control_events(ts, run_id) VALUES (NULL, 1)");
    const ControlEventRow row = onlyControlRow();
    EXPECT_EQ(row.ts, 0);
    EXPECT_EQ(row.risk, 0);
    EXPECT_EQ(row.appliedRPM1, 0);
    EXPECT_EQ(row.reason, "");
    EXPECT_EQ(row.runID, 1);
    EXPECT_TRUE(row.flags.empty());
    EXPECT_FALSE(row.attribution);
}

TEST_F(RunDataReadersTest, UnreadableFlagsAndAttributionDoNotFailTheRead) {
    struct Case {
        std::optional<std::string> flags;
        std::vector<std::string> expected;
    };
    // Flags are read all or nothing: one number among the strings empties the whole list instead
    // of leaving "burst_override" alone. An object, broken JSON and NULL give an empty list as
    // well.
    const Case cases[] = {
        {R"(["burst_override","performance_warning_observed"])",
         {"burst_override", "performance_warning_observed"}},
        {R"(["burst_override", 3])", {}},
        {R"({"burst_override": true})", {}},
        {"not json", {}},
        {std::nullopt, {}},
    };
    DecisionAttribution attribution;
    attribution.riskComponents = {{"thermal", 0.25}};
    attribution.fallbackFlags = {"ramp_defaults"};
    for (const auto& c : cases) {
        execute("DELETE FROM control_events");
        insertControlEvent(10, 1, "quiet", "ordax", c.flags, encodeJSONText(attribution));
        // Valid JSON with the wrong type inside. Only this row's attribution is lost; the row
        // itself and its neighbour at 10 are still returned.
        insertControlEvent(11, 1, "quiet", "ordax", c.flags, R"({"riskComponents": 5})");
        const auto rows = service.controlRows(1, dateFromUnixSeconds(0), dateFromUnixSeconds(100));
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].flags, c.expected) << c.flags.value_or("NULL");
        EXPECT_EQ(rows[0].attribution, attribution);
        EXPECT_FALSE(rows[1].attribution);
        EXPECT_EQ(rows[0].requestedRPM0, 1000);
        EXPECT_EQ(rows[0].requestedRPM1, 1100);
        EXPECT_EQ(rows[0].appliedRPM0, 900);
        EXPECT_EQ(rows[0].appliedRPM1, 950);
        EXPECT_EQ(rows[0].risk, 0.5);
        EXPECT_EQ(rows[0].reason, "why");
    }
}

TEST_F(RunDataReadersTest, ThrottleRowsOfTheRunOldestFirst) {
    // The row at 30 goes in before the one at 20 to show the sorting, and run 2's row at 25 lies
    // between them to show that rows are chosen by run and not by time.
    execute(
        "INSERT INTO throttle_events(ts, run_id, type, severity, cpu_temp, gpu_temp, "
        "cpu_freq_drop, gpu_freq_drop) VALUES (30, 1, 'burst_ramp', 'high', 90, 80, 0.1, 0.2), "
        "(20, 1, NULL, NULL, NULL, NULL, NULL, NULL), (25, 2, 'freq_droop', 'moderate', 1, 1, 1, "
        "1)");
    const auto rows = service.throttleRows(1);
    ASSERT_EQ(rows.size(), 2u);
    // NULL texts read as "unknown" and NULL numbers as 0, so an incomplete row still appears in
    // the result.
    EXPECT_EQ(rows[0], (ThrottleRow{20, "unknown", "unknown", 0, 0, 0, 0}));
    EXPECT_EQ(rows[1], (ThrottleRow{30, "burst_ramp", "high", 90, 80, 0.1, 0.2}));
}

TEST_F(RunDataReadersTest, RunOutcomeRowReadsNullIdsAsAbsentAndOtherNullsAsZero) {
    // A run without an outcome gives an empty optional, not an error.
    EXPECT_FALSE(service.runOutcomeRow(3));
    execute(
        "INSERT INTO run_outcomes(run_id, throttle_count_confirmed, throttle_count_likely, "
        "fan_cost, lead_time_ms, model_id_used, pinning_indicator, context_id_used) VALUES "
        "(3, 2, 5, 0.75, 1200, NULL, 0.25, 8)");
    const auto outcome = service.runOutcomeRow(3);
    ASSERT_TRUE(outcome);
    // The NULL model ID stays absent, so it cannot be taken for a model numbered 0. The last three
    // zeros stand for columns the insert left out.
    EXPECT_EQ(*outcome, (RunOutcomeExportRow{3, 2, 5, 0.75, 1200, std::nullopt, 0.25, 8, 0, 0, 0}));
}

// Fixture for pruning. Tests call arrange() themselves instead of getting it from SetUp, because
// some of them need other runs or an empty database; until then both run IDs are 0.
class RunPruneTest : public ::testing::Test, protected ProfilingTestDatabase {
  protected:
    std::int64_t run = 0;
    std::int64_t laterRun = 0;

    // An ended run from 100 to 200 with rows in every table, and the rows of a
    // later run and of the machine around it that must survive the prune.
    void arrange() {
        run = insertRun(100, 200);
        // The later run begins one second after the first ends, so a prune that reaches too far
        // would take its rows.
        laterRun = insertRun(201, 300);
        TelemetrySample withProbes;
        withProbes.timestamp = dateFromUnixSeconds(150);
        withProbes.experimentalProbes = ExperimentalTelemetryProbes{};
        insertSample(withProbes);
        insertSample(100);
        insertSample(200);
        // The copy keeps the probes, so the later run has a probe row as well and deleting probes
        // without regard to their sample would show.
        TelemetrySample laterProbes = withProbes;
        laterProbes.timestamp = dateFromUnixSeconds(250);
        insertSample(laterProbes);
        const std::string id = std::to_string(run);
        const std::string later = std::to_string(laterRun);
        // Three of these go with the run: the untagged one at 100, inside its window, and its own
        // at 150 and 50. The one at 160 lies inside the window but is tagged with the later run,
        // and the untagged one at 250 lies outside, so both stay.
        execute("INSERT INTO control_events(ts, run_id) VALUES (100, NULL), (150, " + id +
                "), (50, " + id + "), (160, " + later + "), (250, NULL)");
        execute("INSERT INTO throttle_events(ts, run_id) VALUES (150, " + id + "), (250, " + later +
                ")");
        execute("INSERT INTO run_outcomes(run_id) VALUES (" + id + "), (" + later + ")");
        execute("INSERT INTO throttle_boundary_history(machine_key, run_id) VALUES ('mac', " + id +
                "), ('mac', " + later + ")");
        // Both snapshots belong to the pruned run, which shows that more than one per run is
        // deleted.
        execute("INSERT INTO context_snapshots(machine_key, run_id) VALUES ('mac', " + id +
                "), ('mac', " + id + ")");
        // The model, the pointer to it and the parameter state belong to the machine and carry no
        // run ID, so a prune must leave them. In the fresh table the model gets ID 1, which the
        // next insert refers to.
        execute("INSERT INTO adaptive_models(machine_key, status) VALUES ('mac', 'active')");
        execute("INSERT INTO active_model_state(machine_key, active_model_id) VALUES ('mac', 1)");
        execute("INSERT INTO adaptive_parameter_state(machine_key) VALUES ('mac')");
    }

    // Opening the capture file does not create this table, so a test that wants runtime events has
    // to add it. For the run from 100 to 200 the events at 100 and 200 go, while 90 and 201 stay.
    void addRuntimeEvents() {
        execute(
            "CREATE TABLE runtime_events(id INTEGER PRIMARY KEY AUTOINCREMENT, ts REAL, level "
            "TEXT, message TEXT, event_type TEXT)");
        // 90 lies farther before the start than any sample of the run's first tick.
        execute("INSERT INTO runtime_events(ts) VALUES (90), (100), (200), (201)");
    }
};

TEST_F(RunPruneTest, DeletesEveryRowOfTheRunAndNothingElse) {
    arrange();
    addRuntimeEvents();
    const ProfilingExportPruneResult result = service.pruneExportedRunData(run);

    // Three samples, one probe row, three control events, one throttle event, two runtime events,
    // one outcome, one boundary row, two snapshots and the run itself add up to 15.
    const ProfilingExportPruneResult expected{3, 1, 3, 1, 2, 1, 1, 2, 1};
    EXPECT_EQ(result, expected);
    EXPECT_EQ(result.totalRowsDeleted(), 15);
    EXPECT_EQ(eventMessages(),
              std::vector<std::string>{"Pruned exported run " + std::to_string(run) +
                                       " from local SQLite history (15 rows)."});
    EXPECT_EQ(count("samples"), 1);
    EXPECT_EQ(count("sample_experimental_probes"), 1);
    EXPECT_EQ(count("control_events"), 2);
    EXPECT_EQ(count("throttle_events"), 1);
    EXPECT_EQ(count("runtime_events"), 2);
    EXPECT_EQ(count("run_outcomes"), 1);
    EXPECT_EQ(count("throttle_boundary_history"), 1);
    EXPECT_EQ(count("context_snapshots"), 0);
    EXPECT_EQ(count("adaptive_models"), 1);
    EXPECT_EQ(count("active_model_state"), 1);
    EXPECT_EQ(count("adaptive_parameter_state"), 1);
    EXPECT_NO_THROW(service.runRecord(laterRun));
    EXPECT_THROW(service.runRecord(run), ProfilingServiceError);
    // The run row is gone too, so pruning again fails instead of reporting zero rows.
    EXPECT_THROW(service.pruneExportedRunData(run), ProfilingServiceError) << "a second prune";
}

// The loop's last tick of a capture may store its sample just after the run
// ended; such a straggler belongs to the run, not to the next one.
TEST_F(RunPruneTest, SamplesStoredAfterTheEndGoWithTheRunUpToTheNextRun) {
    arrange();
    TelemetrySample straggler;
    straggler.timestamp = dateFromUnixSeconds(200.5);
    straggler.experimentalProbes = ExperimentalTelemetryProbes{};
    insertSample(straggler);
    insertSample(201);  // the later run's first sample

    const ProfilingExportPruneResult result = service.pruneExportedRunData(run);
    // The samples at 100, 150 and 200 plus the straggler at 200.5. Its probe row goes along with
    // the one at 150.
    EXPECT_EQ(result.sampleRowsDeleted, 4);
    EXPECT_EQ(result.probeRowsDeleted, 2);
    // Those left are at 201 and 250. The reach past the end stops at the next run's start, so 201
    // is not taken.
    EXPECT_EQ(count("samples"), 2) << "the later run keeps its samples";

    // The last run's stragglers have no later run to stop at.
    insertSample(305);
    // The samples at 201, 250 and 305 go; the last lies five seconds after the end at 300.
    service.pruneExportedRunData(laterRun);
    EXPECT_EQ(count("samples"), 0);
    EXPECT_EQ(count("sample_experimental_probes"), 0);
}

// A run's first tick stores the sample it took before the run began, stamped
// up to a few tenths of a second before the start; it was left behind by every
// prune (12 such rows became 32 over 21 captures). Its neighbour inside the
// previous run's window, and a straggler of that run after its end, are the
// previous run's.
TEST_F(RunPruneTest, ASampleStampedJustBeforeTheStartGoesWithTheRunAndTheEarlierRunKeepsItsOwn) {
    const std::int64_t earlier = insertRun(100, 150);
    const std::int64_t pruned = insertRun(160, 200);
    insertSample(149.9);  // the earlier run's last sample
    insertSample(150.1);  // the earlier run's straggler after its end
    insertSample(159.9);  // taken before the start, stored by the run's first tick
    insertSample(160);
    insertSample(200);

    const ProfilingExportPruneResult result = service.pruneExportedRunData(pruned);

    // 159.9, 160 and 200. The sample at 159.9 is a tenth of a second before the start and goes
    // with this run, while 150.1, also in the gap between the runs, stays because it belongs to
    // the one before.
    EXPECT_EQ(result.sampleRowsDeleted, 3);
    EXPECT_EQ(count("samples"), 2);
    // The window up to 151 takes in both the sample at 149.9 and the straggler at 150.1.
    EXPECT_EQ(service.sampleRows(dateFromUnixSeconds(100), dateFromUnixSeconds(151)).size(), 2U)
        << "the earlier run keeps its rows";
    EXPECT_NO_THROW(service.runRecord(earlier));

    // Without a run before it, the reach stops a few seconds before the start.
    const std::int64_t later = insertRun(1000, 1100);
    insertSample(999.8);
    insertSample(900);  // nobody's: no run was active then
    service.pruneExportedRunData(earlier);
    // The samples at 149.9 and 150.1 went with the earlier run. The one at 900 stays although no
    // run starts between 150 and 900, so the reach after an end is limited as well.
    EXPECT_EQ(count("samples"), 2);
    service.pruneExportedRunData(later);
    // 999.8 lies a fifth of a second before the start and is taken; 900 lies a hundred seconds
    // before it and is not.
    EXPECT_EQ(count("samples"), 1);
}

// Runs ended before the export mark existed count as done: nothing says they
// were not exported, and a launch must not export them all again.
TEST_F(RunPruneTest, AnOlderFileMarksItsEndedRunsExportedAndOnlyLaterRunsWait) {
    const std::filesystem::path old = folder / "old.sqlite";
    {
        // The inner scope closes this connection before the service opens the same file.
        SQLiteConnection legacy(old);
        // A runs table without any column for the export mark, as a file has it before the service
        // first opens it.
        ASSERT_TRUE(legacy.execute(
            "CREATE TABLE profiling_runs(id INTEGER PRIMARY KEY AUTOINCREMENT, started_at REAL, "
            "ended_at REAL, scenario TEXT, mode TEXT, model_id TEXT, model_source TEXT, notes "
            "TEXT)"));
        ASSERT_TRUE(legacy.execute(
            "INSERT INTO profiling_runs(started_at, ended_at, model_id) VALUES (10, 20, 'a'), "
            "(30, NULL, 'b')"));
    }
    ProfilingService upgraded(ring, old, clock);
    // Run "a" ended before the upgrade and counts as exported; run "b" is still open, and an open
    // run does not wait for export either.
    EXPECT_TRUE(upgraded.unexportedRuns().empty());

    // Run "b" now gets its end after the upgrade, so the blanket mark did not cover it and it
    // becomes the one run that waits.
    upgraded.closeAbandonedRuns(dateFromUnixSeconds(40));
    const auto waiting = upgraded.unexportedRuns();
    ASSERT_EQ(waiting.size(), 1U);
    EXPECT_EQ(waiting[0].modelID, "b");
    upgraded.markRunExported(waiting[0].id);
    EXPECT_TRUE(upgraded.unexportedRuns().empty());
    // Marking an unknown run throws, so a wrong ID cannot pass for a successful mark.
    EXPECT_THROW(upgraded.markRunExported(99), ProfilingServiceError);
}

TEST_F(RunPruneTest, WithoutARuntimeEventsTableTheirCountIsZero) {
    arrange();
    const ProfilingExportPruneResult result = service.pruneExportedRunData(run);
    EXPECT_EQ(result.runtimeEventRowsDeleted, 0);
    // The 15 rows of the full prune less the two runtime events. The missing table is passed over
    // and does not fail the prune.
    EXPECT_EQ(result.totalRowsDeleted(), 13);
}

TEST_F(RunPruneTest, OpenRunIsRefusedAndNothingIsDeleted) {
    arrange();
    const std::int64_t open = insertRun(400, std::nullopt);
    // A row tagged with the open run gives the prune something it could wrongly delete, which the
    // dump would show.
    execute("INSERT INTO throttle_events(ts, run_id) VALUES (410, " + std::to_string(open) + ")");
    const auto before = contentDump();

    try {
        service.pruneExportedRunData(open);
        ADD_FAILURE() << "an open run was pruned";
    } catch (const ProfilingServiceError& error) {
        EXPECT_EQ(error.kind(), ProfilingServiceError::Kind::invalidRunState);
        EXPECT_EQ(std::string(error.what()),
                  "Profiling run " + std::to_string(open) + " is still active");
    }
    EXPECT_EQ(contentDump(), before);
    EXPECT_TRUE(ring->snapshot().empty());
}

TEST_F(RunPruneTest, FailureInTheSixthDeletionLeavesEveryTableAsBefore) {
    arrange();
    // With this table present, five deletions have already run when the outcomes are reached, so
    // there is work to undo.
    addRuntimeEvents();
    // The trigger makes SQLite abort a delete on run_outcomes, and its text comes back at the end
    // of the service's error message.
    execute(
        "CREATE TRIGGER keep_outcomes BEFORE DELETE ON run_outcomes BEGIN SELECT "
        "RAISE(ABORT, 'outcomes are kept'); END");
    const auto before = contentDump();

    try {
        service.pruneExportedRunData(run);
        ADD_FAILURE() << "the prune succeeded";
    } catch (const ProfilingServiceError& error) {
        EXPECT_STREQ(error.what(),
                     "Profiling database error: failed to execute delete statement: outcomes are "
                     "kept");
    }
    // The earlier deletions share a transaction with the failing one and are rolled back with it;
    // a prune that committed table by table would leave half a run behind.
    EXPECT_EQ(contentDump(), before);
    EXPECT_TRUE(ring->snapshot().empty());
    // The transaction is gone: the live store can write again at once.
    execute("INSERT INTO samples(ts) VALUES (500)");
}

TEST_F(RunPruneTest, UnknownRunIsNotFound) {
    try {
        service.pruneExportedRunData(404);
        ADD_FAILURE() << "an unknown run was pruned";
    } catch (const ProfilingServiceError& error) {
        // An unknown run is reported with a different kind than an open one, so a caller can tell
        // "nothing there" from "not yet".
        EXPECT_EQ(error.kind(), ProfilingServiceError::Kind::runNotFound);
    }
}

}  // namespace
}  // namespace ordax
