/*
 * Drives the run life cycle of ProfilingService against a real SQLite file: starting and ending
 * runs, closing abandoned ones, the latest-run queries, throttle events and the errors they raise.
 * Tests arrange rows through the service or through the fixture's raw connection, then check what
 * the service reads back and which messages reached the event ring. The manual clock stands at
 * kNow until a test advances it, so stored times can be compared exactly. The plan and
 * scenario-name tests need no database, and the last fixture test has two threads share one file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ProfilingTestDatabase.hpp"
#include "store/SQLiteStore.hpp"

namespace ordax {
namespace {

using Kind = ProfilingServiceError::Kind;
using test::ProfilingTestDatabase;

// Runs are placed by offsets from this time: kNow - 600 began ten minutes ago, kNow + 50 lies in
// the future.
constexpr double kNow = ProfilingTestDatabase::kStartUnixSeconds;

// Copies the caught error out so a test can check its kind, run ID and text afterwards. An
// exception of another type passes through to GoogleTest. If nothing is thrown, ADD_FAILURE marks
// the test failed but lets it go on, so some error still has to be returned.
template <class Operation>
ProfilingServiceError failure(Operation operation) {
    try {
        operation();
    } catch (const ProfilingServiceError& error) {
        return error;
    }
    ADD_FAILURE() << "no ProfilingServiceError";
    return ProfilingServiceError::databaseUnavailable();
}

// GoogleTest makes each test body a subclass of the fixture, so protected inheritance is enough to
// reach service, clock, ring and the helpers by name. Each test gets a new fixture object and with
// it its own folder and file.
class ProfilingServiceTest : public ::testing::Test, protected ProfilingTestDatabase {};

TEST_F(ProfilingServiceTest, StartRunStoresTrimmedModelAndDefaultedSourceWithUntouchedNotes) {
    // Spaces and the line break go from both ends of the model ID. The source is blank once
    // trimmed, so it turns into "unknown", while notes are stored character for character.
    const std::int64_t id = service.startRun(ProfilingScenario::gpuStress, ControlMode::quietHybrid,
                                             "  background-capture \n", " \t", "  keep me  ");

    const ProfilingRunRecord run = service.runRecord(id);
    EXPECT_EQ(run.startedAt, dateFromUnixSeconds(kNow));
    EXPECT_FALSE(run.endedAt);
    EXPECT_EQ(run.scenario, ProfilingScenario::gpuStress);
    EXPECT_EQ(run.mode, ControlMode::quietHybrid);
    EXPECT_EQ(run.modelID, "background-capture");
    EXPECT_EQ(run.modelSource, "unknown");
    EXPECT_EQ(run.notes, "  keep me  ");
    // The whole list is compared, so this also shows that a start with no open run before it
    // reports no closing.
    EXPECT_EQ(eventMessages(), std::vector<std::string>{"Profiling run " + std::to_string(id) +
                                                        " started (GPU Stress, Quiet Hybrid, model "
                                                        "background-capture)"});
    EXPECT_EQ(ring->latest()->level, EventLevel::info);
}

TEST_F(ProfilingServiceTest, LegacyStartUsesTheLegacyModel) {
    // This overload takes notes as its last argument and no model, so both model columns get fixed
    // texts of their own, not the "unknown" used for a blank source.
    const std::int64_t id =
        service.startRun(ProfilingScenario::cpuStress, ControlMode::performance, "n");
    const ProfilingRunRecord run = service.runRecord(id);
    EXPECT_EQ(run.modelID, "legacy-unspecified");
    EXPECT_EQ(run.modelSource, "legacy");
}

TEST_F(ProfilingServiceTest, BlankModelIDFailsAfterTheAbandonedRunsWereClosed) {
    // An open run left from ten minutes ago, there to show what a failing start has already done.
    const std::int64_t abandoned = insertRun(kNow - 600, std::nullopt);

    const auto error = failure([&] {
        service.startRun(ProfilingScenario::cpuStress, ControlMode::quiet, "   ", "src", "");
    });
    EXPECT_EQ(error.kind(), Kind::invalidModelID);
    EXPECT_STREQ(error.what(), "Profiling model ID is required");
    EXPECT_EQ(count("profiling_runs"), 1) << "no row is written";
    // The closing step comes before the model ID check and is not undone by the failure, so the
    // old run is ended at the clock's time although no new run exists.
    EXPECT_EQ(service.runRecord(abandoned).endedAt, dateFromUnixSeconds(kNow));
}

TEST_F(ProfilingServiceTest, StartingARunClosesTheOpenOnesSoOnlyTheNewOneIsOpen) {
    insertRun(kNow - 900, std::nullopt);
    insertRun(kNow - 300, std::nullopt);
    const std::int64_t id =
        service.startRun(ProfilingScenario::mixedStress, ControlMode::quiet, "m", "s", "");
    // ASSERT stops the test here when nothing is open, since the next line dereferences the
    // result.
    ASSERT_TRUE(service.latestOpenRun());
    EXPECT_EQ(service.latestOpenRun()->id, id);
    EXPECT_EQ(count("profiling_runs WHERE ended_at IS NULL"), 1);
}

TEST_F(ProfilingServiceTest, AbandonedRunIsNeverClosedBeforeItStarted) {
    // Fixed IDs make the order of the result and the event texts predictable.
    insertRun(kNow - 100, std::nullopt, "m", 3);
    insertRun(kNow + 50, std::nullopt, "m", 7);  // its start lies after the closing time

    // The stored end is the later of the closing time and the run's own start. Run 3 began before
    // kNow and ends at kNow; run 7 begins at kNow + 50 and ends there too, with length zero
    // instead of a negative one.
    const auto closed = service.closeAbandonedRuns(dateFromUnixSeconds(kNow));
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[0].id, 3);
    EXPECT_EQ(closed[0].endedAt, dateFromUnixSeconds(kNow));
    EXPECT_EQ(closed[1].id, 7);
    EXPECT_EQ(closed[1].endedAt, dateFromUnixSeconds(kNow + 50));
    EXPECT_EQ(service.runRecord(7).endedAt, dateFromUnixSeconds(kNow + 50));
    // The message names the end that was stored, not the time asked for: run 7 shows 02:25:23,
    // fifty seconds after 02:24:33.
    EXPECT_EQ(eventMessages(), (std::vector<std::string>{
                                   "Closed abandoned profiling run 3 at 2026-03-25T02:24:33Z",
                                   "Closed abandoned profiling run 7 at 2026-03-25T02:25:23Z"}));
    EXPECT_EQ(ring->latest()->level, EventLevel::warning);
}

TEST_F(ProfilingServiceTest, ClosingTimeIsPrintedInWholeSeconds) {
    insertRun(kNow - 100, std::nullopt, "m", 7);
    // The fraction is cut off, not rounded: 02:24:33.9 prints as 02:24:33, where rounding would
    // give 02:24:34.
    service.closeAbandonedRuns(dateFromUnixSeconds(kNow + 0.9));
    EXPECT_EQ(eventMessages(),
              std::vector<std::string>{"Closed abandoned profiling run 7 at 2026-03-25T02:24:33Z"});
}

TEST_F(ProfilingServiceTest, NothingToCloseAnswersEmptyAndReportsNothing) {
    // The only run already has an end, so it is no candidate for closing.
    insertRun(kNow - 100, kNow - 50);
    EXPECT_TRUE(service.closeAbandonedRuns(dateFromUnixSeconds(kNow)).empty());
    EXPECT_TRUE(ring->snapshot().empty());
}

TEST_F(ProfilingServiceTest, EndRunCompletesAnOpenRunNow) {
    const std::int64_t id =
        service.startRun(ProfilingScenario::cpuStress, ControlMode::quiet, "m", "s", "");
    // endRun takes no time argument; moving the clock shows that the end comes from it and is not
    // the start time again.
    clock->advance(Seconds(42));
    service.endRun(id);

    EXPECT_EQ(service.runRecord(id).endedAt, dateFromUnixSeconds(kNow + 42));
    // The start event comes first in the list, so the end event is the last one.
    EXPECT_EQ(eventMessages().back(), "Profiling run " + std::to_string(id) + " ended");
    EXPECT_EQ(service.latestCompletedRun()->id, id);
    EXPECT_FALSE(service.latestOpenRun());
}

// Ending again must not stretch the run's window over rows of a later run.
TEST_F(ProfilingServiceTest, EndingAnEndedRunFailsAndKeepsItsEnd) {
    const std::int64_t id = insertRun(kNow - 100, kNow - 50);
    // With the clock moved on, an overwritten end would read kNow + 600 and could not be mistaken
    // for the old kNow - 50.
    clock->advance(Seconds(600));

    const auto error = failure([&] { service.endRun(id); });
    EXPECT_EQ(error.kind(), Kind::invalidRunState);
    EXPECT_EQ(error.runID(), id);
    EXPECT_EQ(std::string(error.what()),
              "Profiling run " + std::to_string(id) + " is still active");
    EXPECT_EQ(service.runRecord(id).endedAt, dateFromUnixSeconds(kNow - 50));
    EXPECT_TRUE(ring->snapshot().empty()) << "no end event";
}

TEST_F(ProfilingServiceTest, EndingAnUnknownRunFailsAndReportsNothing) {
    // An open run with another ID is present, so an update that ignored the ID would show up as an
    // end on run 1.
    insertRun(kNow - 100, std::nullopt, "m", 1);
    const auto error = failure([&] { service.endRun(41); });
    EXPECT_EQ(error.kind(), Kind::runNotFound);
    EXPECT_STREQ(error.what(), "Profiling run 41 not found");
    EXPECT_FALSE(service.runRecord(1).endedAt);
    EXPECT_TRUE(ring->snapshot().empty());
}

TEST_F(ProfilingServiceTest, RunRecordOfAnUnknownIDFails) {
    const auto error = failure([&] { service.runRecord(12); });
    EXPECT_EQ(error.kind(), Kind::runNotFound);
    // The error carries the ID that was asked for, so a caller need not parse it out of the text.
    EXPECT_EQ(error.runID(), 12);
}

TEST_F(ProfilingServiceTest, RunRowsWithUnknownTextsReadAsTheirDefaults) {
    // Raw SQL is needed here because startRun takes enum values and could not store such texts.
    // Row 5 has a scenario in the wrong case and a mode that does not exist, row 6 has NULL in
    // both columns; both fall back to the same defaults.
    execute(
        "INSERT INTO profiling_runs(id, started_at, ended_at, scenario, mode, model_id, "
        "model_source, notes) VALUES (5, 10, NULL, 'cpu stress', 'turbo', NULL, NULL, NULL), "
        "(6, 11, 12, NULL, NULL, 'x', 'y', 'z')");
    const ProfilingRunRecord odd = service.runRecord(5);
    EXPECT_EQ(odd.scenario, ProfilingScenario::realWorkflowCapture);
    EXPECT_EQ(odd.mode, ControlMode::quiet);
    EXPECT_EQ(odd.modelID, "unknown");
    EXPECT_EQ(odd.modelSource, "unknown");
    EXPECT_EQ(odd.notes, "");
    const ProfilingRunRecord nulls = service.runRecord(6);
    EXPECT_EQ(nulls.scenario, ProfilingScenario::realWorkflowCapture);
    EXPECT_EQ(nulls.mode, ControlMode::quiet);
    EXPECT_EQ(nulls.endedAt, dateFromUnixSeconds(12));
}

TEST_F(ProfilingServiceTest, LatestRunQueriesBreakTiesByTheLargerID) {
    // Open runs rank by start: 4 and 9 tie at 100 and the larger ID wins, while 12 loses in spite
    // of its larger ID because it began at 50. Completed runs rank by end: 20 and 21 tie at 500,
    // and 22 loses with 400 although it started last.
    insertRun(100, std::nullopt, "m", 4);
    insertRun(100, std::nullopt, "m", 9);
    insertRun(50, std::nullopt, "m", 12);
    insertRun(10, 500, "m", 20);
    insertRun(20, 500, "m", 21);
    insertRun(30, 400, "m", 22);

    EXPECT_EQ(service.latestOpenRun()->id, 9);
    EXPECT_EQ(service.latestCompletedRun()->id, 21);
}

TEST_F(ProfilingServiceTest, LatestQueriesOnAnEmptyDatabaseFindNothing) {
    // Having no run is an ordinary answer for these queries, given as an empty optional, unlike
    // runRecord, which throws for an unknown ID.
    EXPECT_FALSE(service.latestOpenRun());
    EXPECT_FALSE(service.latestCompletedRun());
    EXPECT_FALSE(service.latestRunModelID(std::nullopt));
}

TEST_F(ProfilingServiceTest, LatestRunModelIDSkipsOpenAndBlankRunsAndFiltersBySource) {
    // Without a filter, run 5 is passed over as open, 4 for its NULL model and 3 for its blank
    // one, which leaves run 2, ended at 200. With "catalog" only run 1 qualifies, since run 5 is
    // still open.
    execute(
        "INSERT INTO profiling_runs(id, started_at, ended_at, model_id, model_source) VALUES "
        "(1, 0, 100, ' model-a ', 'catalog'), (2, 0, 200, 'model-b', 'manual'), "
        "(3, 0, 300, '   ', 'manual'), (4, 0, 400, NULL, 'manual'), (5, 0, NULL, 'model-c', "
        "'catalog')");
    EXPECT_EQ(service.latestRunModelID(std::nullopt), "model-b");
    // Trimming only decides whether an ID is blank; the stored text comes back as it is.
    EXPECT_EQ(service.latestRunModelID("catalog"), " model-a ") << "returned untrimmed";
    // A source without a match gives nothing rather than falling back to the newest run of another
    // source.
    EXPECT_FALSE(service.latestRunModelID("elsewhere"));
}

TEST_F(ProfilingServiceTest, ThrottleEventIsRecordedWithTheSampleValues) {
    TelemetrySample sample;
    sample.timestamp = dateFromUnixSeconds(kNow + 1.25);
    sample.cpuTempC = 91.5;
    sample.gpuTempC = 84.25;
    // No run 77 exists, yet the event is stored: the run ID is not checked against profiling_runs.
    // The two temperatures differ, as do the two drops, so a swapped pair of columns would be
    // noticed.
    service.recordThrottleEvent(77, "freq_droop", "moderate", sample, 0.2, 0.35);

    SQLiteStatement row = db().prepare(
        "SELECT ts, run_id, type, severity, cpu_temp, gpu_temp, cpu_freq_drop, gpu_freq_drop FROM "
        "throttle_events");
    ASSERT_EQ(row.step(), SQLiteStatement::Step::row);
    // The event's time is the sample's, 1.25 seconds ahead of the clock, which still stands at
    // kNow.
    EXPECT_DOUBLE_EQ(row.columnDouble(0), kNow + 1.25);
    EXPECT_EQ(row.columnInt64(1), 77);
    EXPECT_EQ(row.columnText(2), "freq_droop");
    EXPECT_EQ(row.columnText(3), "moderate");
    EXPECT_EQ(row.columnDouble(4), 91.5);
    EXPECT_EQ(row.columnDouble(5), 84.25);
    EXPECT_EQ(row.columnDouble(6), 0.2);
    EXPECT_EQ(row.columnDouble(7), 0.35);
    EXPECT_TRUE(ring->snapshot().empty());
}

TEST_F(ProfilingServiceTest, InsertThatDoesNotCompleteFailsAsUnavailableWithoutAnEvent) {
    // The trigger makes SQLite abort the insert of the run row while the connection itself keeps
    // working.
    execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON profiling_runs BEGIN SELECT RAISE(ABORT, "
        "'no'); END");
    const auto error = failure(
        [&] { service.startRun(ProfilingScenario::cpuStress, ControlMode::quiet, "m", "s", ""); });
    EXPECT_EQ(error.kind(), Kind::databaseUnavailable);
    EXPECT_STREQ(error.what(), "Profiling database unavailable");
    // The start message may only follow a stored row; otherwise the ring would announce a run that
    // does not exist.
    EXPECT_TRUE(ring->snapshot().empty());
}

TEST_F(ProfilingServiceTest, OperationsFailWithTheOpeningErrorWhenTheFileIsNoDatabase) {
    std::filesystem::create_directories(path);  // a folder where the file should be
    // The fixture built its service before this folder was made, so the failure to open surfaces
    // in the operation and not in the constructor.
    const auto error = failure([&] { service.latestOpenRun(); });
    EXPECT_EQ(error.kind(), Kind::databaseError);
    EXPECT_STREQ(error.what(), "Profiling database error: unable to open database file");
}

TEST(ProfilingServicePlanTest,
     DefaultPlanHasThreeQuietThenThreePerformancePassesPerStressScenario) {
    const auto plan = ProfilingService::defaultPlan();
    // Stopping on a wrong size also keeps i / 6 inside the three-element array below, since 17 / 6
    // is 2.
    ASSERT_EQ(plan.size(), 18u);
    const ProfilingScenario scenarios[] = {
        ProfilingScenario::cpuStress, ProfilingScenario::gpuStress, ProfilingScenario::mixedStress};
    for (std::size_t i = 0; i < plan.size(); ++i) {
        // Each scenario fills six places in a row. For i = 9, 9 / 6 picks gpuStress and 9 % 6 = 3
        // falls in the second half, so the mode is performance.
        EXPECT_EQ(plan[i].scenario, scenarios[i / 6]) << i;
        EXPECT_EQ(plan[i].mode, i % 6 < 3 ? ControlMode::quiet : ControlMode::performance) << i;
        EXPECT_EQ(plan[i].durationSeconds, 900) << i;
    }
}

TEST(ProfilingScenarioTest, OnlyTheExactRawTextsNameAScenario) {
    EXPECT_EQ(fromString<ProfilingScenario>("Real Workflow Capture"),
              ProfilingScenario::realWorkflowCapture);
    EXPECT_EQ(fromString<ProfilingScenario>("Mixed Stress"), ProfilingScenario::mixedStress);
    // The refused texts differ by letter case, a doubled space and a trailing space. In a stored
    // row such a text reads as realWorkflowCapture.
    EXPECT_FALSE(fromString<ProfilingScenario>("gpu stress"));
    EXPECT_FALSE(fromString<ProfilingScenario>("GPU  Stress"));
    EXPECT_FALSE(fromString<ProfilingScenario>("CPU Stress "));
}

// The live store keeps its connection while the service opens its own for every
// operation; with write-ahead logging and the busy timeout neither loses a row.
// The live store writes ten times as often as the control loop does.
TEST_F(ProfilingServiceTest, LiveStoreAndServiceShareTheFileWithoutLosingRows) {
    // SQLite creates a missing file but not a missing folder.
    std::filesystem::create_directories(path.parent_path());
    SQLiteStore store(path);
    ASSERT_TRUE(store.isOpen());
    // As at application start-up, the service has looked for open runs before any capture.
    ASSERT_FALSE(service.latestOpenRun());
    // 160 samples at 25 ms keep the writer busy for at least four seconds, time for the twenty
    // runs with their three service calls each to overlap with it.
    constexpr int kSamples = 160;
    constexpr int kRuns = 20;
    constexpr auto kSampleInterval = std::chrono::milliseconds(25);

    std::atomic<bool> failed{false};
    std::thread writer([&] {
        for (int i = 0; i < kSamples; ++i) {
            TelemetrySample sample;
            sample.timestamp = dateFromUnixSeconds(kNow + i * 0.25);
            sample.fanActualRPM = {1200.0 + i};
            store.writeSample(sample, ControlMode::quiet, ControlAuthorityState::ordax);
            std::this_thread::sleep_for(kSampleInterval);
        }
    });
    std::thread profiler([&] {
        // An exception that leaves a thread's function ends the whole program, so it is caught
        // here and turned into a test failure.
        try {
            for (int i = 0; i < kRuns; ++i) {
                const std::int64_t id = service.startRun(ProfilingScenario::cpuStress,
                                                         ControlMode::quiet, "m", "s", "");
                TelemetrySample sample;
                sample.timestamp = dateFromUnixSeconds(kNow + i);
                service.recordThrottleEvent(id, "thermal_pressure", "high", sample, 0, 0);
                // Each run thus lasts one second, and the next one starts where it ended.
                clock->advance(Seconds(1));
                service.endRun(id);
            }
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
            failed = true;
        }
    });
    // Both threads are joined before the first assertion that can return early; destroying a
    // thread that is still joinable would end the program.
    writer.join();
    profiler.join();

    ASSERT_FALSE(failed);
    // The writer loop checks nothing itself, so this count is what would reveal a lost sample.
    EXPECT_EQ(count("samples"), kSamples);
    EXPECT_EQ(count("profiling_runs WHERE ended_at IS NOT NULL"), kRuns);
    EXPECT_EQ(count("throttle_events"), kRuns);
}

}  // namespace
}  // namespace ordax
