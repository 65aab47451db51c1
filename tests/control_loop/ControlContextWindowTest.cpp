/*
 * Checks the window of recent samples that the estimators read, and the smoothed temperature slope
 * kept beside it. Appending is what changes the window: it adds the new entry, drops those too old
 * or too many, and keeps sorted columns and per-entry slopes in step. The central test drives it
 * with random data and compares those columns with series rebuilt from the entries. The slope
 * tests call the update once to set the previous sample and again to get a slope, since the first
 * call has nothing to compare with.
 */
#include "control_loop/ControlContextWindow.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "control_loop/EstimatorFixtures.hpp"
#include "control_loop/TemperatureSlope.hpp"
#include "shared/Statistics.hpp"

namespace ordax {
namespace {

using test::at;
using test::calmSample;

TEST(ControlContextWindowTest, EntryKeepsTheHotterSideAndTheFirstTwoFans) {
    TelemetrySample s = calmSample(0);
    s.cpuTempC = 60;
    s.gpuTempC = 70;
    // The third fan is the fastest, so an entry that looked past the first two would report 3000
    // instead of 1500.
    s.fanActualRPM = {1200, 1500, 3000};
    s.fanMaxRPM = {5000};
    const ControlContextSample entry = ControlContextSample::from(s);
    EXPECT_EQ(entry.hotTempC(), 70);
    EXPECT_EQ(entry.fanActualRPMMax, 1500);
    EXPECT_EQ(entry.fanMaxRPMMax, 5000);

    s.fanActualRPM.clear();
    s.fanMaxRPM.clear();
    // An empty list gives 0, so later readers cannot tell a missing reading from a fan standing
    // still.
    EXPECT_EQ(ControlContextSample::from(s).fanActualRPMMax, 0);
    EXPECT_EQ(ControlContextSample::from(s).fanMaxRPMMax, 0);
}

TEST(ControlContextWindowTest, AnEntryExactly300SecondsOlderStaysAndOneOlderGoes) {
    ControlContextWindow window;
    appendControlContextSample(window, ControlContextSample::from(calmSample(0)));
    appendControlContextSample(window, ControlContextSample::from(calmSample(100)));
    appendControlContextSample(window, ControlContextSample::from(calmSample(300)));
    ASSERT_EQ(window.size(), 3u);
    EXPECT_EQ(window.front().timestamp, at(0));

    // Age is counted from the sample being added: 300.5 s puts the first entry past the limit,
    // while the one at 100 is 200.5 s old and stays.
    appendControlContextSample(window, ControlContextSample::from(calmSample(300.5)));
    ASSERT_EQ(window.size(), 3u);
    EXPECT_EQ(window.front().timestamp, at(100));
}

TEST(ControlContextWindowTest, The1217thEntryDropsOnlyTheOldest) {
    // 1216 entries at 0.1 s span about 122 s, far below the 300 s age limit, so the count alone
    // causes the drop.
    ControlContextWindow window = test::calmWindow(1216, 0.1);
    ASSERT_EQ(window.size(), 1216u);
    appendControlContextSample(window, ControlContextSample::from(calmSample(121.6)));
    ASSERT_EQ(window.size(), 1216u);
    EXPECT_EQ(window.front().timestamp, at(0.1));
    EXPECT_EQ(window.back().timestamp, at(121.6));
}

// A clock that stepped back leaves a stale entry behind a newer one; age, not
// position, decides.
TEST(ControlContextWindowTest, AStaleEntryAnywhereInTheWindowIsDropped) {
    ControlContextWindow window;
    appendControlContextSample(window, ControlContextSample::from(calmSample(200)));
    appendControlContextSample(window, ControlContextSample::from(calmSample(10)));
    appendControlContextSample(window, ControlContextSample::from(calmSample(250)));
    ASSERT_EQ(window.size(), 3u);
    // At 400 the entry from 10 is 390 s old and goes although a newer one stands before it.
    // Dropping from the front until a fresh entry turns up would stop at 200 and keep it.
    appendControlContextSample(window, ControlContextSample::from(calmSample(400)));
    ASSERT_EQ(window.size(), 3u);
    EXPECT_EQ(window[0].timestamp, at(200));
    EXPECT_EQ(window[1].timestamp, at(250));
    EXPECT_EQ(window[2].timestamp, at(400));
}

// The columns follow every append and drop incrementally; a slip shows as a
// quantile that differs from the one computed afresh from the entries.
TEST(ControlContextWindowTest, ColumnsAnswerAsTheirSeriesComputedAfresh) {
    // A fixed seed repeats the same sequence on every run, so a failing step number can be reached
    // again.
    std::mt19937 random(11);
    std::uniform_real_distribution<double> unit(0, 1);
    ControlContextWindow window;
    double t = 0;
    for (int step = 0; step < 3000; ++step) {
        // Mostly steady ticks, some repeated or backwards timestamps, some long gaps.
        const double r = unit(random);
        // The bounds add up: 5 % step back 20 s, 5 % repeat, 2 % jump 90 s and the rest advance
        // 0.2 s. Per step the jumps add 1.8 s on average against 1 s taken back, so time moves on
        // and entries do age out.
        t += r < 0.05 ? -20 : r < 0.1 ? 0 : r < 0.12 ? 90 : 0.2;
        TelemetrySample s = calmSample(t);
        s.cpuTempC = 40 + 50 * unit(random);
        s.gpuTempC = 40 + 50 * unit(random);
        s.socTempC = unit(random) < 0.05 ? 0 : 35 + 40 * unit(random);
        s.cpuUtilPct = 100 * unit(random);
        s.gpuUtilPct = 60 * unit(random);
        s.totalPowerW = unit(random) < 0.05 ? 0 : 60 * unit(random);
        s.gpuFreqMHz = unit(random) < 0.5 ? 400 : 1300 * unit(random);
        s.fanActualRPM = {6000 * unit(random)};
        appendControlContextSample(window, ControlContextSample::from(s));
        // Appends happen at every step, but the comparison runs at steps 0, 97, 194 and so on, so
        // an error made in between must still be there to be seen.
        if (step % 97 != 0) {
            continue;
        }
        // Paired with the rebuilt series by position: a column added or moved here needs the same
        // index in fresh below.
        const struct {
            const char* name;
            const SortedSeries& column;
        } columns[]{
            {"hot", window.hotTemps()},
            {"soc", window.socTemps()},
            {"util", window.peakUtils()},
            {"power", window.totalPowers()},
            {"floored power", window.flooredTotalPowers()},
            {"fan actual", window.fanActualMaxima()},
            {"quiet soc", window.quiescentSoCTemps()},
            {"quiet power", window.quiescentPowers()},
            {"slope", window.risingTempSlopes()},
            {"power ramp", window.powerRamps()},
            {"gpu ramp", window.gpuFreqRamps()},
        };
        std::vector<std::vector<double>> fresh(std::size(columns));
        std::size_t quiet = 0;
        for (std::size_t i = 0; i < window.size(); ++i) {
            const ControlContextSample& e = window[i];
            fresh[0].push_back(e.hotTempC());
            fresh[1].push_back(e.socTempC);
            fresh[2].push_back(e.peakUtilPct());
            fresh[3].push_back(e.totalPowerW);
            // A reading of 0 W becomes 0.1 and so counts as positive here, whereas the plain power
            // series holds it as 0.
            fresh[4].push_back(std::max(e.totalPowerW, 0.1));
            fresh[5].push_back(e.fanActualRPMMax);
            if (e.peakUtilPct() <= 30 && e.totalPowerW <= 35) {
                ++quiet;
                fresh[6].push_back(e.socTempC);
                fresh[7].push_back(e.totalPowerW);
            }
            // The neighbour is whichever entry stands before this one now. After a drop from the
            // middle, the entry behind the gap must have been given new slopes and ramps against
            // its new neighbour.
            if (i > 0) {
                const ControlContextSample& before = window[i - 1];
                // The 0.05 s floor keeps repeated timestamps from dividing by zero and backward
                // ones from turning the sign.
                const double dt = std::max((e.timestamp - before.timestamp).count(), 0.05);
                fresh[8].push_back((e.hotTempC() - before.hotTempC()) / dt);
                fresh[9].push_back(std::abs(e.totalPowerW - before.totalPowerW) / dt);
                fresh[10].push_back(std::abs(e.gpuFreqMHz - before.gpuFreqMHz) / dt);
            }
        }
        EXPECT_EQ(window.quiescentCount(), quiet) << "step " << step;
        // The kept slopes follow the entries through drops from the front and
        // from the middle: the first entry has none, every other its own.
        ASSERT_EQ(window.tempSlopes().size(), window.size()) << "step " << step;
        for (std::size_t i = 0; i < window.size(); ++i) {
            // The first entry adds nothing to the rebuilt slopes, so entry i has its slope at i -
            // 1. The comparison is exact, with no tolerance for a kept value that drifts.
            const double expected = i == 0 ? 0.0 : fresh[8][i - 1];
            ASSERT_EQ(window.tempSlopes()[i], expected) << "step " << step << " entry " << i;
        }
        for (std::size_t c = 0; c < std::size(columns); ++c) {
            // 0 and 1 reach both ends of the sorted column, where a value left behind or missing
            // after a drop would show.
            for (const double p : {0.0, 0.3, 0.75, 0.85, 1.0}) {
                ASSERT_EQ(columns[c].column.value(p), statistics::positivePercentile(fresh[c], p))
                    << columns[c].name << " at step " << step << " p " << p;
            }
        }
    }
}

TEST(ControlContextWindowTest, StepSlopeFloorsTheIntervalAndIsZeroOutsideTheWindow) {
    ControlContextWindow window;
    TelemetrySample s = calmSample(0);
    appendControlContextSample(window, ControlContextSample::from(s));
    s.timestamp = at(2);
    s.gpuTempC = 54;  // hotter than the CPU's 50
    appendControlContextSample(window, ControlContextSample::from(s));
    s.timestamp = at(1.99);  // backwards
    s.gpuTempC = 55;
    appendControlContextSample(window, ControlContextSample::from(s));

    EXPECT_EQ(tempSlopeAt(window, 0), 0);
    EXPECT_DOUBLE_EQ(tempSlopeAt(window, 1), 2);   // 50 -> 54 over 2 s
    EXPECT_DOUBLE_EQ(tempSlopeAt(window, 2), 20);  // 1 °C over the 0.05 s floor
    // One past the last entry gives 0 and does not read beyond the window.
    EXPECT_EQ(tempSlopeAt(window, window.size()), 0);
}

TEST(ControlContextWindowTest, MeanTickIntervalFloorsEachStepAndNeedsTwoEntries) {
    ControlContextWindow window;
    EXPECT_EQ(meanTickInterval(window), std::nullopt);
    appendControlContextSample(window, ControlContextSample::from(calmSample(10)));
    EXPECT_EQ(meanTickInterval(window), std::nullopt);
    appendControlContextSample(window, ControlContextSample::from(calmSample(10.5)));
    // Without the floor the repeated time would count as 0 and the mean would be 0.25.
    appendControlContextSample(window, ControlContextSample::from(calmSample(10.5)));  // repeated
    // (0.5 + 0.05) / 2
    EXPECT_NEAR(*meanTickInterval(window), 0.275, 1e-6);
}

TEST(TemperatureSlopeTest, TheFirstUpdateIsZeroAndRemembersTheSample) {
    // Non-zero slopes with no previous sample: the first update has to clear both and not blend
    // the old 3 into its result.
    TemperatureSlope slope{
        .previousSample = std::nullopt, .emaTempSlopeCps = 3, .lastInstantTempSlopeCps = 4};
    EXPECT_EQ(updateTempSlope(slope, calmSample(0), 0), 0);
    EXPECT_EQ(slope.emaTempSlopeCps, 0);
    EXPECT_EQ(slope.lastInstantTempSlopeCps, 0);
    ASSERT_TRUE(slope.previousSample);
    EXPECT_EQ(slope.previousSample->timestamp, at(0));
}

TEST(TemperatureSlopeTest, InstantSlopeFloorsTheIntervalAt50Milliseconds) {
    TemperatureSlope slope;
    TelemetrySample s = calmSample(0);
    updateTempSlope(slope, s, 0);
    s.timestamp = at(0.01);
    s.cpuTempC = 51;
    // 1 °C over the 0.05 s floor gives 20; the real 0.01 s would give 100.
    updateTempSlope(slope, s, 0);
    EXPECT_DOUBLE_EQ(slope.lastInstantTempSlopeCps, 20);
}

TEST(TemperatureSlopeTest, SmoothingWeightFallsWithTheRootOfTheWindowLength) {
    // The weight is 1 / sqrt(count), capped at 0.5: 16 entries give 1 / 4 and 100 give 1 / 10,
    // while 3 would give 0.58 and is cut. An empty window gets the cap as well. Blending 1 °C/s
    // into a slope of 0 returns the weight itself.
    const struct {
        std::size_t windowCount;
        double alpha;
    } cases[]{{0, 0.5}, {1, 0.5}, {3, 0.5}, {4, 0.5}, {16, 0.25}, {100, 0.1}};
    for (const auto& c : cases) {
        TemperatureSlope slope;
        TelemetrySample s = calmSample(0);
        updateTempSlope(slope, s, c.windowCount);
        s.timestamp = at(1);
        s.cpuTempC += 1;  // 1 °C/s from a smoothed slope of 0
        EXPECT_DOUBLE_EQ(updateTempSlope(slope, s, c.windowCount), c.alpha) << c.windowCount;
        EXPECT_DOUBLE_EQ(slope.emaTempSlopeCps, c.alpha);
        EXPECT_DOUBLE_EQ(slope.lastInstantTempSlopeCps, 1);
    }
}

TEST(TemperatureSlopeTest, SlopeFollowsTheHotterSide) {
    TemperatureSlope slope;
    TelemetrySample s = calmSample(0);
    s.cpuTempC = 60;
    s.gpuTempC = 70;
    updateTempSlope(slope, s, 0);
    s.timestamp = at(1);
    // A slope taken from the CPU alone would be 5 °C/s here.
    s.cpuTempC = 65;  // still below the GPU: the hot temperature has not moved
    updateTempSlope(slope, s, 0);
    EXPECT_EQ(slope.lastInstantTempSlopeCps, 0);
}

// The tick takes last tick's sample out of the slope instead of copying it. Whatever the
// storage it hands in held before must not pass for a previous sample, and every step must
// give what the copying form gives.
TEST(TemperatureSlopeTest, HandingThePreviousSampleOutChangesNoSlope) {
    // The steps include a gap of 0.01 s, below the interval floor, a cooling step and several
    // window lengths, so both forms go through the same special cases.
    const struct {
        double seconds;
        double cpuTempC;
        std::size_t windowCount;
    } steps[]{{0, 50, 0}, {0.25, 51, 1}, {0.26, 55, 2}, {1.5, 54, 16}, {2, 54, 100}};
    TemperatureSlope copying;
    TemperatureSlope handing;
    TelemetrySample stale = calmSample(-10);
    // Taken for the previous sample, this would give the first step a slope of (50 - 90) / 10 = -4
    // °C/s instead of 0.
    stale.cpuTempC = 90;
    std::optional<TelemetrySample> replaced = stale;
    std::optional<Date> last;
    for (const auto& step : steps) {
        TelemetrySample s = calmSample(step.seconds);
        s.cpuTempC = step.cpuTempC;
        const double expected = updateTempSlope(copying, s, step.windowCount);
        EXPECT_DOUBLE_EQ(updateTempSlope(handing, s, step.windowCount, replaced), expected)
            << step.seconds;
        EXPECT_DOUBLE_EQ(handing.lastInstantTempSlopeCps, copying.lastInstantTempSlopeCps);
        // After the first step the storage must be empty, since there was no previous sample to
        // hand out; from the second step on it holds the sample of the step before.
        ASSERT_EQ(replaced.has_value(), last.has_value()) << step.seconds;
        if (last) {
            EXPECT_EQ(replaced->timestamp, *last);
        }
        // Handing the old sample out must not leave the slope without one: the new sample has to
        // be in place for the next step.
        ASSERT_TRUE(handing.previousSample);
        EXPECT_EQ(handing.previousSample->timestamp, s.timestamp);
        EXPECT_EQ(handing.previousSample->cpuTempC, step.cpuTempC);
        last = s.timestamp;
    }
}

}  // namespace
}  // namespace ordax
