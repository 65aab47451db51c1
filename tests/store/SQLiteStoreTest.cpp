/*
 * Checks what the store puts into its SQLite file by reading the tables through a second
 * connection. Samples, control events and runtime events go to their own tables, and a sample's
 * experimental probes go to a side table that carries the sample's id. Samples and runtime events
 * bring their own time, while a control event is stamped from the clock given to the store.
 * Further tests cover the failure observer, files that cannot be opened, locks held by another
 * connection and writes from several threads.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/SQLiteStore.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

using Step = SQLiteStatement::Step;

// Uses the time as the CPU temperature too, so a sample read back can be recognised by either:
// sampleAt(30) has timestamp 30 and cpuTempC 30.
TelemetrySample sampleAt(double unixTime) {
    TelemetrySample sample;
    sample.timestamp = dateFromUnixSeconds(unixTime);
    sample.cpuTempC = unixTime;
    sample.fanActualRPM = {1200};
    return sample;
}

// Only the DRAM figure varies, so two calls with the same number compare equal, and passing NaN
// yields probes that JSON cannot hold.
ExperimentalTelemetryProbes probes(double dramPowerW) {
    ExperimentalTelemetryProbes p;
    p.dramPowerW = dramPowerW;
    p.gpuPowerZone = "zone-1";
    p.rawPowerChannelsW = {{"CPU Energy", 4.5}};
    return p;
}

class SQLiteStoreTest : public ::testing::Test {
  protected:
    test::TemporaryDirectory folder;
    std::filesystem::path path = folder / "capture.sqlite";
    // Shared with the store, so advancing it in a test moves the time the store stamps on its next
    // control event.
    std::shared_ptr<ManualClock> clock =
        std::make_shared<ManualClock>(dateFromUnixSeconds(1'750'000'000.0));
    SQLiteStore store{path, clock};
    // Must stay declared after store, which creates the file and its tables first. Reading through
    // a separate connection shows what was really committed.
    SQLiteConnection db{path};

    // The table name is joined into the text because SQL parameters can stand for values only, not
    // for names. The statement ends with the function, so no read lock is left behind to get in
    // the way of the store's next write.
    std::int64_t count(const std::string& table) {
        SQLiteStatement query = db.prepare("SELECT COUNT(*) FROM " + table);
        query.step();
        return query.columnInt64(0);
    }
};

TEST_F(SQLiteStoreTest, ProbeSideRowIsKeyedByTheNewSampleID) {
    ASSERT_TRUE(store.isOpen());
    TelemetrySample withProbes = sampleAt(100);
    withProbes.experimentalProbes = probes(2.5);
    // The plain sample goes first and takes an id, so the side table's first row belongs to the
    // second sample. Numbering side rows by their own count would give a different id and fail the
    // comparison below.
    store.writeSample(sampleAt(50), ControlMode::quiet, ControlAuthorityState::ordax);
    store.writeSample(withProbes, ControlMode::quiet, ControlAuthorityState::ordax);

    EXPECT_EQ(count("samples"), 2);
    // The inner SELECT finds the sample by its time, which gives the expected id without assuming
    // any particular number.
    SQLiteStatement probe = db.prepare(
        "SELECT sample_id, probes_json, (SELECT id FROM samples WHERE ts = 100.0) "
        "FROM sample_experimental_probes");
    ASSERT_EQ(probe.step(), Step::row);
    EXPECT_EQ(probe.columnInt64(0), probe.columnInt64(2));
    EXPECT_EQ(decodeJSONText<ExperimentalTelemetryProbes>(probe.columnText(1)), probes(2.5));
    EXPECT_EQ(probe.step(), Step::done) << "the sample without probes has no side row";
}

TEST_F(SQLiteStoreTest, ProbesJSONCannotCarryLoseOnlyTheSideRow) {
    TelemetrySample sample = sampleAt(100);
    // JSON has no NaN, so these probes cannot be encoded. The sample row must land all the same,
    // with nothing in the side table.
    sample.experimentalProbes = probes(std::numeric_limits<double>::quiet_NaN());
    store.writeSample(sample, ControlMode::performance, ControlAuthorityState::ordax);
    EXPECT_EQ(count("samples"), 1);
    EXPECT_EQ(count("sample_experimental_probes"), 0);
}

TEST_F(SQLiteStoreTest, ControlEventRows) {
    // One fan, no attribution, and two different trailing numbers, so the risk column shows which
    // of them it takes: 0.25 and not 0.5.
    ControlDecision bare{ControlMode::quiet, {1800}, {1700}, "Holding steady", 0.5, 0.25,
                         std::nullopt};
    store.writeControlEvent(bare, std::nullopt, {}, std::nullopt, ControlAuthorityState::ordax);

    // The second event should be stamped 1'750'000'000 + 2.5. Without the advance both rows would
    // carry the same time.
    clock->advance(Seconds(2.5));
    DecisionAttribution attribution;
    attribution.riskComponents = {{"thermal", 0.5}};
    attribution.fallbackFlags = {"ramp_defaults"};
    ControlDecision full{
        ControlMode::quietHybrid, {1800, 1900}, {1700, 1750}, "Ramping", 0.9, 0.75, attribution};
    store.writeControlEvent(full, 42,
                            {ControlEventFlag::startupHoldGuard, ControlEventFlag::burstOverride},
                            attribution, ControlAuthorityState::system);

    SQLiteStatement rows = db.prepare(
        "SELECT ts, mode, authority_state, risk, requested_rpm0, requested_rpm1, applied_rpm0, "
        "applied_rpm1, reason, run_id, flags, attribution_json FROM control_events ORDER BY id");
    ASSERT_EQ(rows.step(), Step::row);
    // ts is the time of the write, not anything the decision carries.
    EXPECT_EQ(rows.columnDouble(0), 1'750'000'000.0);
    EXPECT_EQ(rows.columnText(1), "quiet");
    EXPECT_EQ(rows.columnText(2), "ordax");
    EXPECT_EQ(rows.columnDouble(3), 0.25);
    EXPECT_EQ(rows.columnDouble(4), 1800);
    // An absent second fan is stored as a real 0.0. The type is checked because columnDouble would
    // read a NULL as 0.0 as well.
    EXPECT_EQ(rows.columnType(5), SQLiteStatement::ColumnType::real);
    EXPECT_EQ(rows.columnDouble(5), 0.0);
    EXPECT_EQ(rows.columnDouble(6), 1700);
    EXPECT_EQ(rows.columnDouble(7), 0.0);
    EXPECT_EQ(rows.columnText(8), "Holding steady");
    EXPECT_TRUE(rows.isNull(9));
    // No flags are stored as an empty JSON array, whereas an absent run id or attribution is
    // stored as NULL.
    EXPECT_EQ(rows.columnText(10), "[]");
    EXPECT_TRUE(rows.isNull(11));

    ASSERT_EQ(rows.step(), Step::row);
    EXPECT_EQ(rows.columnDouble(0), 1'750'000'002.5);
    EXPECT_EQ(rows.columnText(1), "quietHybrid");
    EXPECT_EQ(rows.columnText(2), "system");
    EXPECT_EQ(rows.columnDouble(5), 1900);
    EXPECT_EQ(rows.columnDouble(7), 1750);
    EXPECT_EQ(rows.columnInt64(9), 42);
    // Flags are written under their snake_case names, in the order they were passed.
    EXPECT_EQ(rows.columnText(10), R"(["startup_hold_guard","burst_override"])");
    // Compares the decoded value instead of the text, so key order and number formatting do not
    // matter.
    EXPECT_EQ(parseJSON(rows.columnText(11)).get<DecisionAttribution>(), attribution);

    rows.reset();  // an unfinished read would hold the file's shared lock

    // An attribution JSON cannot carry is stored as NULL; the row still lands.
    DecisionAttribution broken;
    // Infinity, like NaN, has no form in JSON.
    broken.tempPathContribution = std::numeric_limits<double>::infinity();
    store.writeControlEvent(bare, 7, {}, broken, ControlAuthorityState::ordax);
    // The highest id is the newest row, and run id 7 confirms that it is the one just written.
    SQLiteStatement last = db.prepare(
        "SELECT attribution_json IS NULL, run_id FROM control_events ORDER BY id DESC LIMIT 1");
    ASSERT_EQ(last.step(), Step::row);
    EXPECT_EQ(last.columnInt64(0), 1);
    EXPECT_EQ(last.columnInt64(1), 7);
}

TEST_F(SQLiteStoreTest, RuntimeEventRows) {
    // The store's clock stands at 1'750'000'000, so a row stamped from it instead of from the
    // event would be noticed.
    const RuntimeEvent event{Uuid::random(), dateFromUnixSeconds(1'700'000'000.25),
                             "Boundary moved", EventLevel::warning,
                             RuntimeEventType::boundaryUpdated};
    store.writeRuntimeEvent(event);
    SQLiteStatement row = db.prepare("SELECT ts, level, message, event_type FROM runtime_events");
    ASSERT_EQ(row.step(), Step::row);
    EXPECT_EQ(row.columnDouble(0), 1'700'000'000.25);
    EXPECT_EQ(row.columnText(1), "warning");
    EXPECT_EQ(row.columnText(2), "Boundary moved");
    EXPECT_EQ(row.columnText(3), "boundary_updated");
}

TEST_F(SQLiteStoreTest, RecentSamplesInAscendingTimeWithTheirProbes) {
    // Written in the order 30, 10, 20, so reading back by insertion order would not pass for
    // reading by time.
    TelemetrySample late = sampleAt(30);
    late.experimentalProbes = probes(3);
    store.writeSample(late, ControlMode::quiet, ControlAuthorityState::ordax);
    store.writeSample(sampleAt(10), ControlMode::quiet, ControlAuthorityState::ordax);
    store.writeSample(sampleAt(20), ControlMode::quiet, ControlAuthorityState::ordax);

    const auto all = store.recentTelemetrySamples(dateFromUnixSeconds(0));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].cpuTempC, 10);
    EXPECT_EQ(all[1].cpuTempC, 20);
    EXPECT_EQ(all[2].cpuTempC, 30);
    EXPECT_FALSE(all[0].experimentalProbes.has_value());
    EXPECT_EQ(all[2].experimentalProbes, probes(3));
    EXPECT_EQ(all[2].fanActualRPM, std::vector<double>{1200});

    // The lower bound is inclusive: the sample at exactly 20 is kept, and the one at 10 is not.
    const auto fromTwenty = store.recentTelemetrySamples(dateFromUnixSeconds(20));
    ASSERT_EQ(fromTwenty.size(), 2u);
    EXPECT_EQ(fromTwenty[0].cpuTempC, 20);
    EXPECT_TRUE(store.recentTelemetrySamples(dateFromUnixSeconds(30.5)).empty());
}

// The application's data folder may not exist yet on a first launch; a store
// that could not open there lost every capture row without a trace.
// The loop writes four samples a second: a stored one must cost the watcher
// nothing, and a run of failures is told once, with SQLite's reason.
TEST_F(SQLiteStoreTest, SampleWritesAreToldOnlyWhenTheyBeginOrStopFailing) {
    std::vector<std::optional<std::string>> told;
    // The callback holds told by reference, and told dies with the test body while store, a
    // fixture member, lives longer. No sample may be written after the body ends with this
    // observer in place; it is taken away further down.
    store.observeSampleWrites(
        [&told](const std::optional<std::string>& failure) { told.push_back(failure); });
    store.writeSample(sampleAt(1), ControlMode::quiet);
    EXPECT_TRUE(told.empty());

    // The trigger makes each insert into samples fail, and the text given to RAISE becomes
    // SQLite's error message, which is what the observer should be told.
    db.executeChecked(
        "CREATE TRIGGER refuse BEFORE INSERT ON samples BEGIN SELECT RAISE(ABORT, 'disk on "
        "fire'); END");
    // Three writes fail in a row, for times 2, 3 and 4, yet only the first of them is told.
    for (int i = 2; i < 5; ++i) {
        store.writeSample(sampleAt(i), ControlMode::quiet);
    }
    EXPECT_EQ(told, (std::vector<std::optional<std::string>>{"disk on fire"}));

    db.executeChecked("DROP TRIGGER refuse");
    // The first success after the failures is told as nullopt; the second changes nothing and is
    // not told.
    store.writeSample(sampleAt(5), ControlMode::quiet);
    store.writeSample(sampleAt(6), ControlMode::quiet);
    EXPECT_EQ(told, (std::vector<std::optional<std::string>>{"disk on fire", std::nullopt}));
    // The samples for 1, 5 and 6 landed, and the three refused ones are not made up for later.
    EXPECT_EQ(count("samples"), 3);

    // An empty function removes the observer. The trigger is then put back so that the next write
    // would have something to tell.
    store.observeSampleWrites({});
    db.executeChecked(
        "CREATE TRIGGER refuse BEFORE INSERT ON samples BEGIN SELECT RAISE(ABORT, 'x'); END");
    store.writeSample(sampleAt(7), ControlMode::quiet);
    EXPECT_EQ(told.size(), 2U) << "an observer taken away is not called";
}

TEST(SQLiteStoreOpen, AStoreThatCannotOpenTellsWhyAtItsFirstSampleOnly) {
    test::TemporaryDirectory folder;
    // A regular file stands where a folder is needed, so neither the folder nor the database
    // inside it can be made, whatever rights the test runs with.
    std::ofstream(folder / "plain-file") << "x";
    SQLiteStore store(folder / "plain-file" / "capture.sqlite");
    std::vector<std::optional<std::string>> told;
    store.observeSampleWrites(
        [&told](const std::optional<std::string>& failure) { told.push_back(failure); });
    // The open failed in the constructor, before an observer could be set, so the reason has to be
    // kept until a sample is written. The second sample meets the same failure and adds nothing.
    store.writeSample(sampleAt(1), ControlMode::quiet);
    store.writeSample(sampleAt(2), ControlMode::quiet);
    ASSERT_EQ(told.size(), 1U);
    ASSERT_TRUE(told.front().has_value());
    EXPECT_FALSE(told.front()->empty());
}

TEST(SQLiteStoreOpen, MakesTheMissingFoldersOfItsFileAndWritesThere) {
    test::TemporaryDirectory folder;
    // Three levels are absent, so creating just the last folder would not be enough.
    const auto path = folder / "not" / "made" / "yet" / "capture.sqlite";
    SQLiteStore store(path);
    ASSERT_TRUE(store.isOpen());
    store.writeSample(sampleAt(7), ControlMode::quiet);
    store.writeRuntimeEvent(RuntimeEvent{Uuid::random(), dateFromUnixSeconds(7), "kept",
                                         EventLevel::info, RuntimeEventType::generic});

    SQLiteConnection look(path);
    // Two scalar subqueries fetch both results in one row.
    SQLiteStatement rows =
        look.prepare("SELECT (SELECT COUNT(*) FROM samples), (SELECT message FROM runtime_events)");
    ASSERT_EQ(rows.step(), Step::row);
    EXPECT_EQ(rows.columnInt64(0), 1);
    EXPECT_EQ(rows.columnText(1), "kept");
}

TEST(SQLiteStoreOpen, FolderThatCannotBeMadeGivesAStoreWhoseWritesDoNothingAndNeverFail) {
    test::TemporaryDirectory folder;
    std::ofstream(folder / "plain-file") << "x";
    const auto path = folder / "plain-file" / "capture.sqlite";
    SQLiteStore store(path);
    EXPECT_FALSE(store.isOpen());
    // Probes are added so that the side-table write is attempted on the closed store too.
    TelemetrySample sample = sampleAt(1);
    sample.experimentalProbes = probes(1);
    store.writeSample(sample, ControlMode::quiet);
    store.writeControlEvent(ControlDecision{}, 1, {ControlEventFlag::burstOverride}, std::nullopt);
    store.writeRuntimeEvent(RuntimeEvent{});
    EXPECT_TRUE(store.recentTelemetrySamples(dateFromUnixSeconds(0)).empty());
    // The file in the way must not have been removed or turned into a folder.
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "plain-file"));
}

// Switching a file to write-ahead logging needs it to itself: left to the
// profiling service, the switch competes with the live writes and can outlast
// the busy timeout, failing the profiling operation.
TEST_F(SQLiteStoreTest, PutsItsFileInWriteAheadLogging) {
    // Asked through db and not through the store: write-ahead logging is recorded in the database
    // file itself, so another connection sees it, unlike settings that belong to one connection.
    SQLiteStatement mode = db.prepare("PRAGMA journal_mode");
    ASSERT_EQ(mode.step(), Step::row);
    EXPECT_EQ(mode.columnText(0), "wal");
}

// The profiling service holds the write lock for a while during a capture; a
// live write that meets it waits instead of being lost.
TEST_F(SQLiteStoreTest, WriteWaitsOutAnotherConnectionsLock) {
    // The table it writes to was created by the fixture's store, so that store must have opened
    // first.
    SQLiteConnection profiler(path);
    ASSERT_TRUE(profiler.execute("BEGIN IMMEDIATE"));
    ASSERT_TRUE(profiler.execute("INSERT INTO profiling_runs(started_at) VALUES (1.0)"));

    std::promise<void> writerStarting;
    auto released = std::async(std::launch::async, [&] {
        writerStarting.get_future().wait();
        // The hold has to stay well below the store's busy timeout, or the writes below would be
        // lost instead of delayed.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return profiler.execute("COMMIT");
    });
    writerStarting.set_value();
    store.writeSample(sampleAt(1), ControlMode::performance, ControlAuthorityState::ordax);
    store.writeRuntimeEvent(RuntimeEvent{Uuid::random(), dateFromUnixSeconds(2), "m",
                                         EventLevel::info, RuntimeEventType::generic});
    // Joins the helper thread and confirms its commit. The counts come afterwards, since the
    // profiling row is invisible to other connections until then.
    EXPECT_TRUE(released.get());

    EXPECT_EQ(count("samples"), 1);
    EXPECT_EQ(count("runtime_events"), 1);
    EXPECT_EQ(count("profiling_runs"), 1);
}

TEST_F(SQLiteStoreTest, ConcurrentWritersAreSerialised) {
    // Four threads with 25 samples each make 100 rows per table.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. Everything
        // else may be taken by reference, as all threads are joined before the test ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Gives each sample a number of its own, from 0 to 3024, used both as its time and
                // as its DRAM power.
                TelemetrySample sample = sampleAt(t * 1000 + i);
                sample.experimentalProbes = probes(t * 1000 + i);
                store.writeSample(sample, ControlMode::quiet, ControlAuthorityState::ordax);
                store.writeRuntimeEvent(RuntimeEvent{Uuid::random(), dateFromUnixSeconds(i), "tick",
                                                     EventLevel::info, RuntimeEventType::generic});
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(count("samples"), kThreads * kPerThread);
    EXPECT_EQ(count("runtime_events"), kThreads * kPerThread);
    // Each probe row belongs to the sample written with it.
    SQLiteStatement mismatched = db.prepare(
        "SELECT COUNT(*) FROM samples JOIN sample_experimental_probes ON sample_id = samples.id "
        "WHERE json_extract(probes_json, '$.dramPowerW') != samples.ts");
    ASSERT_EQ(mismatched.step(), Step::row);
    EXPECT_EQ(mismatched.columnInt64(0), 0);
    EXPECT_EQ(count("sample_experimental_probes"), kThreads * kPerThread);
}

}  // namespace
}  // namespace ordax
