/*
 * Checks the three learnt states derived from recorded rows: where the machine throttles, how it
 * behaves at rest, and the scales that normalise its risk features. Each derivation takes its
 * input and, where needed, the current time as arguments, so the tests build rows by hand and
 * compare exact figures. The first two take one run's rows, the third a list of runs. The cases
 * follow each result from plentiful data down to its fallback for sparse or absent data.
 */
#include <gtest/gtest.h>

#include <vector>

#include "learning/LearnedControlState.hpp"
#include "learning/LearningRows.hpp"
#include "shared/Defaults.hpp"

namespace ordax {
namespace {

using namespace LearnedControlState;
using test::sampleRow;
using test::throttleEvent;

// Far from the sample times used below, so a timestamp shows whether it came from the last row or
// from the caller.
const Date kNow = dateFromUnixSeconds(1'760'000'000.0);

// Only the learnt throttle temperature varies; it feeds the boundary fallback and the headroom
// scale.
LearnedModel throttlingAt(double celsius) {
    LearnedModel model = Defaults::defaultModel();
    model.learnedThrottleTempC = celsius;
    return model;
}

// Light-load rows at 50 °C: the validation floor is 68, so thermal-pressure
// events from 64 °C on count.
std::vector<PersistedSampleRow> calmRun(int count = 10) {
    std::vector<PersistedSampleRow> rows;
    for (int i = 0; i < count; ++i) {
        rows.push_back(
            sampleRow({.ts = 1000.0 + i, .cpuTemp = 50, .cpuUtil = 10, .totalPower = 10}));
    }
    return rows;
}

// Events start at 1000 s, one second apart, so they line up with the rows of calmRun.
std::vector<ThrottleRow> pressureAt(std::initializer_list<double> temperatures) {
    std::vector<ThrottleRow> events;
    double ts = 1000;
    for (const double t : temperatures) {
        events.push_back(throttleEvent(ts++, "thermal_pressure", t));
    }
    return events;
}

TEST(ThrottleBoundaryEstimate, RestsOnTheValidatedThrottleTemperatures) {
    EXPECT_EQ(estimateThrottleBoundaryEstimate({}, pressureAt({95}), throttlingAt(90)),
              std::nullopt);

    // The estimate is dated by the last row, 1000 + 9, and not by the event at 1000.
    const auto one =
        estimateThrottleBoundaryEstimate(calmRun(), pressureAt({95}), throttlingAt(90));
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, (ThrottleBoundaryEstimate{95, 95, 95, 3.1, 1, dateFromUnixSeconds(1009)}));

    // The temperatures are out of order on purpose: sorted they are 88, 90, 92, 94, and the
    // percentile index is cut down to a whole number, not interpolated.
    const auto four =
        estimateThrottleBoundaryEstimate(calmRun(), pressureAt({88, 92, 90, 94}), throttlingAt(90));
    EXPECT_DOUBLE_EQ(four->meanTempC, 91);
    EXPECT_EQ(four->p10TempC, 88);  // index 0.1 × 3 → 0
    EXPECT_EQ(four->p50TempC, 90);  // index 1.5 → 1
    EXPECT_DOUBLE_EQ(four->uncertaintyC, 2.0);
    EXPECT_EQ(four->sampleCount, 4);

    // The uncertainty shrinks with the number of events n. The three figures in this test fit 0.9
    // + 2.2 / √n: 3.1 for one event, 2.0 for four and 1.12 for a hundred.
    std::vector<ThrottleRow> hundred;
    for (int i = 0; i < 100; ++i) {
        hundred.push_back(throttleEvent(1000 + i, "thermal_pressure", 90));
    }
    EXPECT_DOUBLE_EQ(
        estimateThrottleBoundaryEstimate(calmRun(), hundred, throttlingAt(90))->uncertaintyC, 1.12);
}

// Without events the estimate is the run's P95 temperature plus 2, held between 70 and 98: 60
// gives 62 and is raised to 70, 99 gives 101 and is cut to 98. A sample count of 0 and the wider
// uncertainty of 4.2 mark it as a fallback.
TEST(ThrottleBoundaryEstimate, FallsBackTwoDegreesAboveTheLoadedRunWithinSeventyToNinetyEight) {
    const struct {
        const char* name;
        double hot;
        double load;
        double expected;
    } cases[] = {
        {"no temperature: the learnt one", 0, 90, 92},
        {"a cool run", 60, 90, 70},
        {"a hot run", 99, 90, 98},
        {"a light run counts whole", 80, 20, 82},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<PersistedSampleRow> rows{
            sampleRow({.ts = 5, .cpuTemp = c.hot, .cpuUtil = c.load, .totalPower = 80})};
        const auto estimate = estimateThrottleBoundaryEstimate(rows, {}, throttlingAt(90));
        EXPECT_EQ(*estimate, (ThrottleBoundaryEstimate{c.expected, c.expected, c.expected, 4.2, 0,
                                                       dateFromUnixSeconds(5)}));
    }
    // Only the loaded rows count when there are any: P95 of {70} and not of {99}.
    const std::vector<PersistedSampleRow> mixed{sampleRow({.ts = 1, .cpuTemp = 99, .cpuUtil = 10}),
                                                sampleRow({.ts = 2, .cpuTemp = 70, .gpuUtil = 60})};
    EXPECT_EQ(estimateThrottleBoundaryEstimate(mixed, {}, throttlingAt(90))->meanTempC, 72);
}

TEST(ControlContextSnapshot, ARunWithoutRowsGivesZerosStampedNow) {
    EXPECT_EQ(deriveControlContextSnapshot({}, kNow), (ControlContextSnapshot{0, 0, 0, 0, kNow}));
}

// Ten resting rows are followed by ninety hot, busy ones. If the busy rows entered the
// percentiles, P30 would land on their 85 °C and 60 W. Confidence grows with the share of 80
// resting rows that were found: 0.3 + 0.7 × 10 / 80 = 0.3875.
TEST(ControlContextSnapshot, QuiescentFiguresComeFromTheRestingRows) {
    std::vector<PersistedSampleRow> rows;
    for (int i = 0; i < 100; ++i) {
        // A GPU temperature of 0 leaves the CPU reading as the larger one, so the resting
        // temperatures are exactly 40 … 49.
        const bool resting = i < 10;
        rows.push_back(sampleRow({.ts = double(i),
                                  .cpuTemp = resting ? 40.0 + i : 80,
                                  .gpuTemp = resting ? 0.0 : 85.0,
                                  .cpuUtil = resting ? 5.0 : 90.0,
                                  .totalPower = resting ? 5.0 + i : 60}));
    }
    const auto snapshot = deriveControlContextSnapshot(rows, kNow);
    EXPECT_EQ(snapshot.quiescentSoCTempC, 42);    // P30 of 40 … 49: index 2
    EXPECT_EQ(snapshot.quiescentTotalPowerW, 7);  // P30 of 5 … 14
    EXPECT_EQ(snapshot.contextConfidence, 0.3 + 0.7 * (10.0 / 80));
    EXPECT_EQ(snapshot.updatedAt, dateFromUnixSeconds(99));
}

// Both figures fit 0.1 + 0.7 × rows / 80, so the base is 0.2 lower than with resting rows: 40 rows
// give 0.45 and 80 give 0.8.
TEST(ControlContextSnapshot, WithoutRestingRowsAllRowsAreUsedAndTrustedLess) {
    std::vector<PersistedSampleRow> rows;
    for (int i = 0; i < 40; ++i) {
        rows.push_back(
            sampleRow({.ts = double(i), .cpuTemp = 60, .cpuUtil = 90, .totalPower = 50}));
    }
    EXPECT_DOUBLE_EQ(deriveControlContextSnapshot(rows, kNow).contextConfidence, 0.45);
    rows.resize(80);
    for (int i = 40; i < 80; ++i) {
        rows[i] = sampleRow({.ts = double(i), .cpuTemp = 60, .cpuUtil = 90, .totalPower = 50});
    }
    // EXPECT_EQ compares exactly, and 0.7 + 0.1 in doubles falls just short of the literal 0.8, so
    // the sum is spelled out.
    EXPECT_EQ(deriveControlContextSnapshot(rows, kNow).contextConfidence, 0.7 + 0.1);
}

// Each step divides the temperature change by the later row's power times the elapsed time, and
// the result is the mean over the steps that count. The row without power drops out of the
// divisor, hence 3 and not 4, yet it still serves as the predecessor of the last row: 60 − 70 =
// −10.
TEST(ControlContextSnapshot, HeatingIsPerJouleWithStepsOfAtLeastAFiftiethOfASecond) {
    const std::vector<PersistedSampleRow> rows{
        sampleRow({.ts = 0, .cpuTemp = 50, .totalPower = 10}),
        sampleRow({.ts = 2, .cpuTemp = 54, .totalPower = 20}),     // 4 / (20 × 2) = 0.1
        sampleRow({.ts = 2.01, .cpuTemp = 55, .totalPower = 40}),  // 1 / (40 × 0.05) = 0.5
        sampleRow({.ts = 3, .cpuTemp = 70, .totalPower = 0}),      // no power: skipped
        sampleRow({.ts = 4, .cpuTemp = 60, .totalPower = 10}),     // −10 / 10 = −1
    };
    EXPECT_DOUBLE_EQ(deriveControlContextSnapshot(rows, kNow).recentCoolingEfficiency,
                     (0.1 + 0.5 - 1) / 3);
    EXPECT_EQ(deriveControlContextSnapshot({rows[0]}, kNow).recentCoolingEfficiency, 0);
}

// No runs at all and runs without rows must both give no state, as neither yields a single
// feature.
TEST(AdaptiveNormalizerState, NeedsAtLeastOneFeatureVector) {
    EXPECT_EQ(deriveAdaptiveNormalizerState({}, Defaults::defaultModel(), kNow), std::nullopt);
    EXPECT_EQ(deriveAdaptiveNormalizerState({RunDataset{.runID = 1}, RunDataset{.runID = 2}},
                                            Defaults::defaultModel(), kNow),
              std::nullopt);
}

// With no positive slope or ramp to take a percentile of, those three scales land on their lower
// bounds. Power and load do have positive values, but too small ones, and are raised to their
// floors.
TEST(AdaptiveNormalizerState, FallsAndFloorsWhereNothingRises) {
    // Cooling, powering down and slowing down throughout.
    std::vector<PersistedSampleRow> rows;
    for (int i = 0; i < 10; ++i) {
        rows.push_back(sampleRow({.ts = double(i),
                                  .cpuTemp = 80.0 - i,
                                  .cpuUtil = 0.5,
                                  .totalPower = 0.2 - 0.01 * i,
                                  .gpuFreq = 1000.0 - 10 * i}));
    }
    const auto state = deriveAdaptiveNormalizerState({RunDataset{.runID = 1, .rows = rows}},
                                                     throttlingAt(90), kNow);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->tempSlopeScale, 0.1);
    EXPECT_EQ(state->powerRampScale, 1.0);
    EXPECT_EQ(state->gpuFreqRampScale, 1.0);
    EXPECT_EQ(state->powerScale, 0.5);        // P85 about 0.19, floored
    EXPECT_EQ(state->utilScale, 1.0);         // P85 0.5, floored
    EXPECT_EQ(state->tempHeadroomScale, 16);  // 90 − hot: 10 … 19, P70 index 6
    EXPECT_EQ(state->updatedAt, kNow);
    EXPECT_EQ(state->sampleCount, 10);
}

// The times run on from one run to the next (0, 1, then 2, 3), so a bridged step would look like
// an ordinary one-second gap. Features must therefore be extracted run by run and pooled
// afterwards; the slope scale of 0.1 shows that no jump got in.
TEST(AdaptiveNormalizerState, PoolsTheRunsWithoutBridgingThem) {
    // Each run holds its temperature; read as one list, the step from the first
    // run's 50 °C to the second's 90 °C would be a slope of 40 °C/s.
    std::vector<RunDataset> runs;
    for (int r = 0; r < 2; ++r) {
        RunDataset run{.runID = r + 1};
        for (int i = 0; i < 2; ++i) {
            run.rows.push_back(sampleRow(
                {.ts = 2.0 * r + i, .cpuTemp = 50.0 + 40 * r, .cpuUtil = 50, .totalPower = 20}));
        }
        runs.push_back(run);
    }
    const auto state = deriveAdaptiveNormalizerState(runs, throttlingAt(95), kNow);
    EXPECT_EQ(state->sampleCount, 4);
    EXPECT_EQ(state->tempSlopeScale, 0.1);
    EXPECT_EQ(state->utilScale, 50);
    EXPECT_EQ(state->powerScale, 20);
}

}  // namespace
}  // namespace ordax
