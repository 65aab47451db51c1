/*
 * Checks how GPU clock throttling is flagged row by row and how the floor ratio behind those flags
 * is learnt from stored runs. The first tests build rows in memory and compare one flag per row,
 * with the ratio passed in directly. The corpus tests fill a database with runs, outcomes and
 * samples, then read the learnt ratio back. The last ones put a cache between the two: flagging
 * takes its ratio from the cache, which opens the database only while it holds no answer.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "learning/LearningDatabase.hpp"
#include "learning/LearningRows.hpp"
#include "learning/StrictGPUClockFloor.hpp"
#include "shared/Defaults.hpp"
#include "shared/ExperimentalTelemetryProbes.hpp"
#include "store/ProfilingServiceError.hpp"

namespace ordax {
namespace {

using test::sampleRow;
using test::SampleValues;
namespace Floor = StrictGPUClockFloor;

LearnedModel baselineAt(double gpuMHz) {
    LearnedModel model = Defaults::defaultModel();
    model.baselineGPUFreqMHz = gpuMHz;
    return model;
}

// A busy GPU row; rows without probes always show credible demand.
PersistedSampleRow busy(double ts, double mhz, std::string mode = "quiet") {
    return sampleRow({.ts = ts, .gpuUtil = 99, .gpuFreq = mhz, .mode = std::move(mode)});
}

// Without a ratio only the strict floor near the reference clock applies. The default baseline of
// 1200 lies below the 1300 MHz used in most rows, so there the peak seen in the window sets the
// reference.
std::vector<bool> flags(const std::vector<PersistedSampleRow>& rows,
                        std::optional<double> ratio = std::nullopt, double baselineMHz = 1200) {
    return Floor::gpuClockThrottleFlags(rows, baselineAt(baselineMHz), std::nullopt, ratio);
}

TEST(GPUClockThrottleFlags, JudgeAgainstTheWindowPeakAndTheFloorRatio) {
    // Peak 1300 beats the reference clock 1200: 900 is below 1288 …
    const std::vector<PersistedSampleRow> rows{busy(0, 1300), busy(1, 900)};
    EXPECT_EQ(flags(rows), (std::vector<bool>{false, true}));
    // … but not below min(1288, 0.6 × 1300 = 780) once 1 MHz of tolerance is added.
    EXPECT_EQ(flags(rows, 0.6), (std::vector<bool>{false, false}));
    // 0.75 × 1300 = 975 is lower than 1288 and so becomes the floor; 900 is still under it.
    EXPECT_EQ(flags(rows, 0.75), (std::vector<bool>{false, true}));
    // A ratio outside (0, 1) is no ratio.
    EXPECT_EQ(flags(rows, 1.0), (std::vector<bool>{false, true}));
}

// The first row stays unflagged although 1400 follows two seconds later, so the peak is taken from
// rows up to the judged one and not from later ones.
TEST(GPUClockThrottleFlags, QuietRowsNeitherGetAFlagNorRaiseThePeak) {
    PersistedSampleRow light = busy(1, 1500);
    light.gpuUtil = 94.9;
    // Without the light row in the window the peak is 1400: 1400 is no throttle.
    EXPECT_EQ(flags({busy(0, 1300), light, busy(2, 1400)}),
              (std::vector<bool>{false, false, false}));
    // A row without a usable clock still takes its place in the result, which keeps flags and rows
    // aligned by index.
    PersistedSampleRow unusable = busy(1, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(flags({unusable}), std::vector<bool>{false});
}

TEST(GPUClockThrottleFlags, ModesKeepTheirOwnWindowOfSixtySeconds) {
    EXPECT_EQ(flags({busy(0, 1500, "quiet"), busy(1, 1300, "performance")}),
              (std::vector<bool>{false, false}));
    // At 59 s the 1500 peak still counts and 1300 is far below it. At 61 s it has left the window,
    // the reference falls back to the row's own 1300, and nothing is flagged.
    EXPECT_EQ(flags({busy(0, 1500), busy(59, 1300)}), (std::vector<bool>{false, true}));
    EXPECT_EQ(flags({busy(0, 1500), busy(61, 1300)}), (std::vector<bool>{false, false}));
}

TEST(GPUClockThrottleFlags, NeedCredibleDemand) {
    // Probes that are present but empty differ from no probes at all: they take away the demand
    // that a row without probes is granted.
    const std::string noDemand = encodeJSONText(ExperimentalTelemetryProbes{});
    PersistedSampleRow calm = busy(1, 900);
    calm.experimentalProbesJSON = noDemand;
    EXPECT_EQ(flags({busy(0, 1300), calm}), (std::vector<bool>{false, false}));
    // A public graphics limit is demand enough.
    calm.graphicsPerformanceLimit = 80;
    EXPECT_EQ(flags({busy(0, 1300), calm}), (std::vector<bool>{false, true}));
}

TEST(GPUClockThrottleFlags, TheReferenceIsTheLargestOfPeakOwnMaximumAndCalibration) {
    const std::vector<PersistedSampleRow> one{busy(0, 1300)};
    EXPECT_EQ(flags(one), std::vector<bool>{false});
    EXPECT_EQ(flags(one, std::nullopt, 1400), std::vector<bool>{true});

    HardwareCapabilityCalibration calibration;
    calibration.gpu.learnedHighQualifiedMHz = 1400;
    // The calibration's clock replaces the baseline's, even a larger baseline.
    EXPECT_EQ(Floor::gpuClockThrottleFlags(one, baselineAt(2000), calibration, std::nullopt),
              std::vector<bool>{true});
    // A calibration without a learnt clock must not hide the baseline: the reference is again the
    // larger of 1200 and the row's own 1300.
    calibration.gpu.learnedHighQualifiedMHz.reset();
    EXPECT_EQ(Floor::gpuClockThrottleFlags(one, baselineAt(1200), calibration, std::nullopt),
              std::vector<bool>{false});

    PersistedSampleRow ownMax = busy(0, 1300);
    // Peak and baseline alone would leave this row unflagged, as the first check of this test
    // shows; the row's own maximum raises the reference.
    ownMax.gpuMaxFreq = 1398;
    EXPECT_EQ(flags({ownMax}), std::vector<bool>{true});
}

// Samples carry no run id, so a timestamp alone decides which run they belong to. Runs last 100 s
// and the tests start them 1000 s apart, so they never overlap.
class StrictGPUClockFloorCorpus : public test::LearningDatabase {
  protected:
    // A run from start to start + 100 s with its outcome.
    std::int64_t run(double start, const std::string& mode = "systemAuto", int confirmed = 0,
                     int likely = 0, bool ended = true, bool withOutcome = true) {
        SQLiteStatement insert =
            db.prepare("INSERT INTO profiling_runs(started_at, ended_at, mode) VALUES(?, ?, ?)");
        insert.bindDouble(1, start);
        // A parameter left unbound is stored as NULL, which is what marks the run as still open.
        if (ended) {
            insert.bindDouble(2, start + 100);
        }
        insert.bindText(3, mode);
        EXPECT_EQ(insert.step(), SQLiteStatement::Step::done);
        // Read before the outcome is inserted, because that insert can change the connection's
        // last row id.
        const std::int64_t id = db.lastInsertRowID();
        if (withOutcome) {
            SQLiteStatement outcome = db.prepare(
                "INSERT INTO run_outcomes(run_id, throttle_count_confirmed, throttle_count_likely) "
                "VALUES(?, ?, ?)");
            outcome.bindInt64(1, id);
            outcome.bindInt64(2, confirmed);
            outcome.bindInt64(3, likely);
            EXPECT_EQ(outcome.step(), SQLiteStatement::Step::done);
        }
        return id;
    }

    void sample(double ts, double gpuUtil, double gpuFreq) {
        SQLiteStatement insert =
            db.prepare("INSERT INTO samples(ts, gpu_util, gpu_freq) VALUES(?, ?, ?)");
        insert.bindDouble(1, ts);
        insert.bindDouble(2, gpuUtil);
        insert.bindDouble(3, gpuFreq);
        EXPECT_EQ(insert.step(), SQLiteStatement::Step::done);
    }

    // Twelve busy samples of 1000 … 1110 MHz in the run starting at start.
    void busySamples(double start, int count = 12) {
        // The clocks rise, so measured against the highest clock so far every ratio would be 1.
        // The expected values need the peak of the whole run, which comes last: 1110 MHz for
        // twelve samples.
        for (int i = 0; i < count; ++i) {
            sample(start + 1 + i, 95, 1000 + 10 * i);
        }
    }

    std::optional<double> learnt(bool systemAutoOnly) {
        return Floor::learnedStrictGPUClockFloorRatio(systemAutoOnly, db);
    }
};

TEST_F(StrictGPUClockFloorCorpus, IsTheLowerQuartileOfClockToPeakRatios) {
    run(0);
    run(1000);
    busySamples(0);
    busySamples(1000);
    // 24 ratios in pairs; the truncated index 0.25 × 23 = 5 is the third pair, 1020 MHz.
    ASSERT_TRUE(learnt(true).has_value());
    // 0.25 × 23 is 5.75, and rounding it to 6 instead would pick the fourth pair, 1030 MHz.
    EXPECT_DOUBLE_EQ(*learnt(true), 1020.0 / 1110.0);
}

TEST_F(StrictGPUClockFloorCorpus, NeedsTwoRunsAndTwentyFourRatios) {
    run(0);
    busySamples(0, 30);
    EXPECT_EQ(learnt(false), std::nullopt);  // one run
    run(1000);
    run(2000);
    busySamples(1000, 1);
    busySamples(2000, 1);
    EXPECT_TRUE(learnt(false).has_value());  // 32 ratios from three runs

    // 23 ratios from three runs give none.
    db.executeChecked("DELETE FROM samples");
    busySamples(0, 8);
    busySamples(1000, 8);
    busySamples(2000, 7);
    EXPECT_EQ(learnt(false), std::nullopt);
    // Lands at 2051 s, inside the third run, and brings the count to exactly 24.
    busySamples(2000 + 50, 1);
    EXPECT_TRUE(learnt(false).has_value());
}

TEST_F(StrictGPUClockFloorCorpus, SamplesAllAtTheirPeakTeachNothing) {
    run(0);
    run(1000);
    // Twelve samples in each of two runs meet both minimums, so only the value of the quartile can
    // rule the ratio out.
    for (int i = 0; i < 12; ++i) {
        sample(1 + i, 99, 1300);
        sample(1001 + i, 99, 1300);
    }
    EXPECT_EQ(learnt(false), std::nullopt);  // P25 of 1.0 is not below 1
}

TEST_F(StrictGPUClockFloorCorpus, LearnsOnlyFromBusySamplesOfEndedThrottleFreeRuns) {
    run(0);
    run(1000);
    busySamples(0);
    busySamples(1000);
    const auto expected = learnt(false);
    // Without this check two empty results would compare equal at the end and the test would prove
    // nothing.
    ASSERT_TRUE(expected.has_value());
    // Low-clock samples that must not count: a throttled run, an open run, a run
    // without an outcome, light load, zero clocks, and samples outside every run.
    run(2000, "systemAuto", 1, 0);
    run(3000, "systemAuto", 0, 2);
    run(4000, "systemAuto", 0, 0, false);
    run(5000, "systemAuto", 0, 0, true, false);
    for (double start : {2000.0, 3000.0, 4000.0, 5000.0}) {
        busySamples(start);
        sample(start + 50, 99, 100);
    }
    // This sample and the next lie inside the first run, so only the light load and the zero clock
    // can exclude them. The third, at 150 s, falls between the first run's end at 100 s and the
    // second's start at 1000 s.
    sample(50, 89.9, 10);
    sample(51, 99, 0);
    sample(150, 99, 10);
    EXPECT_EQ(learnt(false), expected);
}

TEST_F(StrictGPUClockFloorCorpus, SystemAutoRunsAreAskedFirst) {
    run(0, "quiet");
    run(1000, "quiet");
    busySamples(0);
    busySamples(1000);
    EXPECT_EQ(learnt(true), std::nullopt);
    EXPECT_TRUE(learnt(false).has_value());
    // With no systemAuto run to learn from, the answer falls back to runs of every mode.
    EXPECT_EQ(Floor::learnedRatioPreferringSystemAuto(db), learnt(false));
}

TEST_F(StrictGPUClockFloorCorpus, AQueryThatCannotBePreparedNamesItsStep) {
    db.executeChecked("DROP TABLE run_outcomes");
    try {
        learnt(true);
        ADD_FAILURE() << "no error";
    } catch (const ProfilingServiceError& error) {
        // The whole text is compared: the error's prefix, the step that failed, then SQLite's own
        // message.
        EXPECT_STREQ(error.what(),
                     "Profiling database error: failed to query learned GPU floor corpus: no such "
                     "table: run_outcomes");
    }
}

TEST_F(StrictGPUClockFloorCorpus, TheCacheLearnsOnceUntilEmptied) {
    run(0);
    run(1000);
    busySamples(0);
    busySamples(1000);
    int opened = 0;
    // Opens a second connection to the fixture's file, so changes made through db are visible to
    // it; the counter shows when the cache really went to the database.
    const Floor::Cache::DatabaseOpener open = [&] {
        ++opened;
        return SQLiteConnection::openChecked(path, {});
    };
    Floor::Cache cache;
    EXPECT_FALSE(cache.isValid());

    EXPECT_DOUBLE_EQ(cache.current(open).value(), 1020.0 / 1110.0);
    EXPECT_TRUE(cache.isValid());
    // With the samples gone a new query would find nothing, so the unchanged ratio below can only
    // come from the cache.
    db.executeChecked("DELETE FROM samples");
    EXPECT_DOUBLE_EQ(cache.current(open).value(), 1020.0 / 1110.0);  // cached
    EXPECT_EQ(opened, 1);

    cache.invalidate();
    EXPECT_FALSE(cache.isValid());
    EXPECT_EQ(cache.current(open), std::nullopt);  // learnt afresh: nothing left
    // Having learnt that there is no ratio is also a valid state; validity, not the value, tells
    // it from a cache that was never filled.
    EXPECT_TRUE(cache.isValid());
    EXPECT_EQ(opened, 2);
}

TEST_F(StrictGPUClockFloorCorpus, AnUnreadableDatabaseIsCachedAsNoRatio) {
    int opened = 0;
    // The return type is spelled out because a body that only throws would be deduced as returning
    // void.
    const Floor::Cache::DatabaseOpener failing = [&]() -> SQLiteConnection {
        ++opened;
        throw ProfilingServiceError::databaseError("unable to open database file");
    };
    Floor::Cache cache;
    EXPECT_EQ(cache.current(failing), std::nullopt);
    EXPECT_TRUE(cache.isValid());
    EXPECT_EQ(cache.current(failing), std::nullopt);
    EXPECT_EQ(opened, 1);  // no retry until a refresh empties the cache

    // A query failure is cached the same way.
    db.executeChecked("DROP TABLE run_outcomes");
    // Needed first, or the failure cached above would answer and the query would never run.
    cache.invalidate();
    // Opening succeeds here and preparing the query fails. The error that a direct call throws is
    // turned into an empty ratio by the cache.
    EXPECT_EQ(cache.current([&] { return SQLiteConnection::openChecked(path, {}); }), std::nullopt);
    EXPECT_TRUE(cache.isValid());
}

TEST_F(StrictGPUClockFloorCorpus, NoRowsLeaveTheCacheAlone) {
    Floor::Cache cache;
    const Floor::Cache::DatabaseOpener open = [&] {
        ADD_FAILURE() << "opened for no rows";
        return SQLiteConnection::openChecked(path, {});
    };
    EXPECT_TRUE(
        Floor::gpuClockThrottleFlags({}, Defaults::defaultModel(), std::nullopt, cache, open)
            .empty());
    EXPECT_FALSE(cache.isValid());

    // A stored ratio makes the cache valid, so the opener, which fails the test when called, stays
    // unused in the calls below too.
    cache.store(0.75);
    EXPECT_EQ(Floor::gpuClockThrottleFlags({busy(0, 1300), busy(1, 900)}, baselineAt(1200),
                                           std::nullopt, cache, open),
              (std::vector<bool>{false, true}));
    // Storing again replaces the ratio without emptying the cache first. The floor drops from 975
    // to 780, and 900 is no longer below it.
    cache.store(0.6);
    EXPECT_EQ(Floor::gpuClockThrottleFlags({busy(0, 1300), busy(1, 900)}, baselineAt(1200),
                                           std::nullopt, cache, open),
              (std::vector<bool>{false, false}));
}

}  // namespace
}  // namespace ordax
