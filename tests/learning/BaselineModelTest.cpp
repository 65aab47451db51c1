/*
 * Pins the numbers of the baseline model: reference clocks, throttle temperature, the two
 * temperature targets and the fan lag. The first tests build sample rows by hand, pass them to
 * deriveModel or to one of its estimates, and compare with values worked out from percentiles,
 * margins and bounds. The last group goes through run IDs instead: RunsInMemory gives a run's
 * window, the samples inside it and its throttle events, and the result must equal a derivation
 * from the same rows given directly. Its counters show whether readers were called.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "learning/BaselineModel.hpp"
#include "learning/LearningRows.hpp"
#include "shared/Defaults.hpp"
#include "store/ProfilingServiceError.hpp"

namespace ordax {
namespace {

using namespace BaselineModel;
using test::sampleRow;
using test::throttleEvent;

// Runs held in memory, answering as the profiling service's readers do.
class RunsInMemory final : public RunRowSource {
  public:
    // The test data fills this by position: start, end, throttle rows. An empty end marks a run
    // that is still active.
    struct Run {
        double start = 0;
        std::optional<double> end;
        std::vector<ThrottleRow> throttleRows;
    };

    std::map<std::int64_t, Run> runs;
    // No run is recorded with the samples here: a run gets the rows whose time falls in its
    // window.
    std::vector<PersistedSampleRow> samples;  // ascending ts
    int throttleReads = 0;
    int reads = 0;

    RunWindow runWindow(std::int64_t runID) override {
        ++reads;
        const auto found = runs.find(runID);
        if (found == runs.end()) {
            throw ProfilingServiceError::runNotFound(runID);
        }
        RunWindow window{dateFromUnixSeconds(found->second.start), std::nullopt};
        if (found->second.end) {
            window.endedAt = dateFromUnixSeconds(*found->second.end);
        }
        return window;
    }
    std::vector<PersistedSampleRow> sampleRows(Date from, Date to) override {
        ++reads;
        std::vector<PersistedSampleRow> rows;
        for (const auto& row : samples) {
            // Both ends belong to the window, so the sample at 200 s counts for the run that
            // starts at 200.
            if (row.ts >= unixSeconds(from) && row.ts <= unixSeconds(to)) {
                rows.push_back(row);
            }
        }
        return rows;
    }
    std::vector<ThrottleRow> throttleRows(std::int64_t runID) override {
        ++reads;
        ++throttleReads;
        // at() throws std::out_of_range for an unknown run, which the tests' catch of
        // ProfilingServiceError would not take; the run has to be looked up through runWindow
        // first.
        return runs.at(runID).throttleRows;
    }
};

// Loaded rows at the given clocks and a hot temperature of 80 °C.
std::vector<PersistedSampleRow> loadedRows(double start, int count, double pFreq) {
    std::vector<PersistedSampleRow> rows;
    // One row a second, alike but for the time, so any percentile of the P clock is the value
    // passed in.
    for (int i = 0; i < count; ++i) {
        rows.push_back(sampleRow({.ts = start + i,
                                  .cpuTemp = 80,
                                  .cpuUtil = 90,
                                  .totalPower = 60,
                                  .pFreq = pFreq,
                                  .gpuFreq = 1250,
                                  .eFreq = 2000}));
    }
    return rows;
}

TEST(DeriveModel, NoSampleRowsGiveTheDefaultModel) {
    EXPECT_EQ(deriveModel(std::vector<PersistedSampleRow>{}, {}), Defaults::defaultModel());
    // An event at 99 °C changes nothing while there are no samples to go with it.
    EXPECT_EQ(
        deriveModel(std::vector<PersistedSampleRow>{}, {throttleEvent(1, "thermal_pressure", 99)}),
        Defaults::defaultModel());
}

TEST(DeriveModel, BaselineClocksAreTheLoadedRowsEightyFifthPercentile) {
    std::vector<PersistedSampleRow> rows = loadedRows(0, 10, 3500);
    rows.push_back(
        sampleRow({.ts = 20, .cpuTemp = 50, .cpuUtil = 10, .pFreq = 4500, .gpuFreq = 1500}));
    LearnedModel model = deriveModel(rows, {});
    EXPECT_EQ(model.baselinePFreqMHz, 3500);  // the light row is left out
    EXPECT_EQ(model.baselineGPUFreqMHz, 1250);
    EXPECT_EQ(model.baselineEFreqMHz, 2000);
    EXPECT_EQ(model.riskWeights, Defaults::defaultModel().riskWeights);
    EXPECT_EQ(model.quietFanCapRatio, 0.75);

    // No loaded row: every row counts. No E clock read: the default stays.
    std::vector<PersistedSampleRow> light;
    for (int i = 0; i < 10; ++i) {
        light.push_back(sampleRow(
            {.ts = double(i), .cpuTemp = 50, .cpuUtil = 20, .pFreq = 1000.0 + i, .gpuFreq = 400}));
    }
    model = deriveModel(light, {});
    EXPECT_EQ(model.baselinePFreqMHz, 1007);  // index 0.85 × 9 = 7.65 → 7
    EXPECT_EQ(model.baselineGPUFreqMHz, 400);
    EXPECT_EQ(model.baselineEFreqMHz, 1500);
}

// Light rows at 50 °C: throttle events from 64 °C on pass validation.
std::vector<PersistedSampleRow> calmRows() {
    std::vector<PersistedSampleRow> rows;
    for (int i = 0; i < 10; ++i) {
        rows.push_back(
            sampleRow({.ts = double(i), .cpuTemp = 50, .cpuUtil = 10, .totalPower = 10}));
    }
    return rows;
}

TEST(EstimateLearnedThrottle, RestsOnValidatedEventsAloneWhenThereAreAny) {
    // A lone validated event is taken as it stands, here 95 °C, without the two degrees that are
    // added to a hot load.
    EXPECT_EQ(estimateLearnedThrottle(calmRows(), {throttleEvent(1, "thermal_pressure", 95)}), 95);
    EXPECT_EQ(estimateLearnedThrottle(calmRows(), {throttleEvent(1, "thermal_pressure", 97),
                                                   throttleEvent(2, "thermal_pressure", 91)}),
              91);  // P50 of two: index 0.5 → 0
    // Three: P35 at index 0.7 → 0. No cap for validated events.
    EXPECT_EQ(estimateLearnedThrottle(calmRows(), {throttleEvent(1, "thermal_pressure", 97),
                                                   throttleEvent(2, "thermal_pressure", 91),
                                                   throttleEvent(3, "thermal_pressure", 93)}),
              91);
    EXPECT_EQ(estimateLearnedThrottle(calmRows(), {throttleEvent(1, "thermal_pressure", 104)}),
              104);
}

TEST(EstimateLearnedThrottle, OtherwiseTwoDegreesAboveTheHotLoadWithin86To98) {
    const struct {
        double hot;
        double expected;
    } cases[] = {{99, 98}, {70, 86}, {90, 92}, {0, 90}};
    // 99 + 2 = 101 is cut to 98, and 70 + 2 = 72 is raised to 86. A reading of 0 gives the 90 used
    // without rows; taken as a temperature it would give 2, raised to 86.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hot);
        const std::vector<PersistedSampleRow> rows{
            sampleRow({.ts = 1, .cpuTemp = c.hot, .cpuUtil = 90})};
        EXPECT_EQ(estimateLearnedThrottle(rows, {}), c.expected);
    }
    EXPECT_EQ(estimateLearnedThrottle({}, {}), 90);
}

TEST(DeriveModel, TargetsSitBelowTheThrottleByMarginsFromTheSpanToRest) {
    // Loaded rows at 93 °C (throttle 95) and resting rows at 55 °C that draw
    // nothing, so no pair heats: cooling efficiency 0, uncertainty 4.2.
    std::vector<PersistedSampleRow> rows;
    for (int i = 0; i < 10; ++i) {
        rows.push_back(
            sampleRow({.ts = double(i), .cpuTemp = 93, .cpuUtil = 90, .totalPower = 50}));
    }
    for (int i = 10; i < 20; ++i) {
        rows.push_back(sampleRow({.ts = double(i), .cpuTemp = 55, .cpuUtil = 10}));
    }
    const LearnedModel model = deriveModel(rows, {});
    EXPECT_EQ(model.learnedThrottleTempC, 95);
    // Span 40, base 5.6: quiet margin 5.6 + 4.2 × 0.14 = 6.188, performance 5.6.
    EXPECT_NEAR(model.quietTempTargetC, 88.812, 1e-9);
    EXPECT_NEAR(model.performanceTempTargetC, 89.4, 1e-9);
}

TEST(DeriveModel, MarginsStayWithinTwoAndTenDegrees) {
    // Resting at 20 °C under a 95 °C throttle: base 10.5, both margins capped at 10.
    std::vector<PersistedSampleRow> wide;
    for (int i = 0; i < 10; ++i) {
        wide.push_back(
            sampleRow({.ts = double(i), .cpuTemp = 93, .cpuUtil = 90, .totalPower = 50}));
        wide.push_back(sampleRow({.ts = i + 0.5, .cpuTemp = 20, .cpuUtil = 10}));
    }
    const LearnedModel capped = deriveModel(wide, {});
    // Span 95 − 20 = 75, base 75 × 0.14 = 10.5; with the margin capped at 10, both targets are 95
    // − 10 = 85.
    EXPECT_EQ(capped.quietTempTargetC, 85);
    EXPECT_EQ(capped.performanceTempTargetC, 85);

    // Resting 1.5 °C under the throttle: the span is raised to 2, base 0.28, and
    // the quiet margin 0.868 is raised to 2.
    std::vector<PersistedSampleRow> narrow;
    for (int i = 0; i < 10; ++i) {
        narrow.push_back(
            sampleRow({.ts = double(i), .cpuTemp = 86, .cpuUtil = 90, .totalPower = 50}));
        narrow.push_back(sampleRow({.ts = i + 0.5, .cpuTemp = 86.5, .cpuUtil = 10}));
    }
    const LearnedModel floored = deriveModel(narrow, {});
    // The loaded rows set this, 86 + 2, although the resting ones are warmer at 86.5.
    EXPECT_EQ(floored.learnedThrottleTempC, 88);
    EXPECT_EQ(floored.quietTempTargetC, 86);
    // The floor of 2 applies to the quiet margin; the performance margin keeps its 0.28, giving
    // 87.72.
    EXPECT_NEAR(floored.performanceTempTargetC, 88 - 0.28, 1e-12);
}

// Rows with hot temperatures and fan-0 targets, 250 ms apart.
std::vector<PersistedSampleRow> fanRun(const std::vector<double>& hot,
                                       const std::vector<double>& target) {
    std::vector<PersistedSampleRow> rows;
    // Runs over hot, so target must be at least as long.
    for (std::size_t i = 0; i < hot.size(); ++i) {
        rows.push_back(sampleRow({.ts = 0.25 * i, .cpuTemp = hot[i], .fan0Target = target[i]}));
    }
    return rows;
}

// The lag is the mean over the answered rises: (1 + 2) / 2 samples × 250 ms = 375. Cut to seven
// rows, the data still holds the first rise and its answer, so it is the row count that brings
// back the default of 1200.
TEST(EstimateFanLag, CountsSamplesFromARiseToTheFansAnswer) {
    // Rises at rows 2 and 6; the fans answer 1 and 2 samples later (exactly
    // 120 RPM above the target before each rise counts).
    const std::vector<double> hot{0.5, 0.5, 1.5, 1.5, 1.5, 1.5, 2.5, 2.5, 2.5, 2.5};
    const std::vector<double> target{1000, 1000, 1000, 1120, 1120, 1120, 1120, 1120, 1240, 1240};
    EXPECT_EQ(estimateFanLagMs(fanRun(hot, target)), 375);

    // The same rows less three: seven rows are too few.
    EXPECT_EQ(estimateFanLagMs(
                  fanRun({hot.begin(), hot.begin() + 7}, {target.begin(), target.begin() + 7})),
              1200);
}

TEST(EstimateFanLag, FallsBackOrIsBoundedTo300To4000) {
    std::vector<double> flat(30, 50.0);
    std::vector<double> none(30, 1000.0);
    EXPECT_EQ(estimateFanLagMs(fanRun(flat, none)), 1200);  // no rise

    // A rise of exactly 0.12 °C starts no scan.
    std::vector<double> hot(10, 0.5);
    std::fill(hot.begin() + 2, hot.end(), 0.62);
    std::vector<double> target(10, 1000);
    // The target jumps one sample after the step at row 2, so whether a lag is found depends on
    // the size of the step alone.
    std::fill(target.begin() + 3, target.end(), 2000);
    EXPECT_EQ(estimateFanLagMs(fanRun(hot, target)), 1200);
    std::fill(hot.begin() + 2, hot.end(), 0.63);
    EXPECT_EQ(estimateFanLagMs(fanRun(hot, target)), 300);  // one sample: 250 ms, raised

    hot.assign(30, 50);
    std::fill(hot.begin() + 2, hot.end(), 51);
    target.assign(30, 1000);
    // Rows 22 to 24 stay 0.1 RPM under the bar of 1000 + 120 and must not count as the answer.
    std::fill(target.begin() + 22, target.end(), 1119.9);
    std::fill(target.begin() + 25, target.end(), 1120);
    // The only rise is at row 2; the target of 1120 arrives at row 25: 23
    // samples, 5750 ms, capped.
    EXPECT_EQ(estimateFanLagMs(fanRun(hot, target)), 4000);
    // The scan looks past a target that falls back below the bar.
    target.assign(30, 1000);
    // The rise is still at row 2. Row 4 drops, row 5 clears 1120 by itself, and three samples of
    // 250 ms make 750; the later rows back at 1000 do not undo it.
    target[4] = 900;
    target[5] = 1130;
    EXPECT_EQ(estimateFanLagMs(fanRun(hot, target)), 750);
}

TEST(EstimateFanLag, TakesTheLargestUsableTargetOfAnyFan) {
    std::vector<PersistedSampleRow> rows = fanRun({0.5, 0.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5},
                                                  {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000});
    // Fan 0 stays at 1000, so the answer has to come from the larger of both targets, two samples
    // after the rise at row 2.
    rows[4].fan1Target = 1200;  // the second fan answers at row 4
    EXPECT_EQ(estimateFanLagMs(rows), 500);
}

// Three runs with windows apart from one another: run 1 (0 to 100 s) holds the calm rows and an
// event, run 2 (200 to 300 s) holds the loaded rows, and run 3 is open. GoogleTest builds the
// fixture anew for each test, so the read counters start at 0.
class DeriveModelFromStoredRuns : public ::testing::Test {
  protected:
    RunsInMemory source;

    void SetUp() override {
        source.runs[1] = {0, 100, {throttleEvent(50, "thermal_pressure", 95)}};
        source.runs[2] = {200, 300, {}};
        source.runs[3] = {400, std::nullopt, {}};
        for (const auto& row : calmRows()) {
            source.samples.push_back(row);
        }
        for (const auto& row : loadedRows(200, 10, 3000)) {
            source.samples.push_back(row);
        }
    }
};

TEST_F(DeriveModelFromStoredRuns, ReadsTheRunsRowsInItsWindow) {
    // Equality shows that run 2's loaded rows stay out; the event at 95 °C then sets the throttle
    // temperature.
    EXPECT_EQ(deriveModel(1, source), deriveModel(calmRows(), source.runs[1].throttleRows));
    EXPECT_EQ(deriveModel(1, source).learnedThrottleTempC, 95);
    EXPECT_EQ(deriveModel(2, source).baselinePFreqMHz, 3000);
}

TEST_F(DeriveModelFromStoredRuns, AnUnknownOrOpenRunFails) {
    // Caught by hand, not with EXPECT_THROW, because the kind and the message are checked as well.
    try {
        deriveModel(9, source);
        ADD_FAILURE() << "no error";
    } catch (const ProfilingServiceError& error) {
        EXPECT_EQ(error.kind(), ProfilingServiceError::Kind::runNotFound);
        EXPECT_STREQ(error.what(), "Profiling run 9 not found");
    }
    try {
        deriveModel(3, source);
        ADD_FAILURE() << "no error";
    } catch (const ProfilingServiceError& error) {
        EXPECT_EQ(error.kind(), ProfilingServiceError::Kind::invalidRunState);
        EXPECT_STREQ(error.what(), "Profiling run 3 is still active");
    }
    EXPECT_THROW(extractLeadSignalFeatures(3, Defaults::defaultModel(), source),
                 ProfilingServiceError);
    // One unknown run in the middle fails the whole list; the known runs around it are not pooled
    // without it.
    EXPECT_THROW(deriveModel(std::vector<std::int64_t>{1, 9, 2}, source), ProfilingServiceError);
}

TEST_F(DeriveModelFromStoredRuns, PoolsListedRunsInOrder) {
    EXPECT_EQ(deriveModel(std::vector<std::int64_t>{}, source), Defaults::defaultModel());
    // An empty list is answered before any reader is called.
    EXPECT_EQ(source.reads, 0);

    std::vector<PersistedSampleRow> pooled = calmRows();
    const auto loaded = loadedRows(200, 10, 3000);
    pooled.insert(pooled.end(), loaded.begin(), loaded.end());
    // Rows are joined in list order. Run 2 has no throttle events, so run 1's are the whole pool.
    EXPECT_EQ(deriveModel(std::vector<std::int64_t>{1, 2}, source),
              deriveModel(pooled, source.runs[1].throttleRows));

    // A run listed twice adds its rows twice.
    pooled.insert(pooled.end(), loaded.begin(), loaded.end());
    EXPECT_EQ(deriveModel(std::vector<std::int64_t>{1, 2, 2}, source),
              deriveModel(pooled, source.runs[1].throttleRows));
}

TEST_F(DeriveModelFromStoredRuns, FeaturesOfARunReadNoThrottleRows) {
    const auto features = extractLeadSignalFeatures(2, Defaults::defaultModel(), source);
    EXPECT_EQ(features.size(), 10u);
    EXPECT_EQ(source.throttleReads, 0);
}

}  // namespace
}  // namespace ordax
