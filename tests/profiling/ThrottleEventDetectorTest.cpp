/*
 * Feeds telemetry samples one at a time to a ThrottleEventDetector and checks which events come
 * back. The detector keeps state between calls, such as the droop streak, the last pressure level
 * and the previous sample, so the order of the samples is part of each scenario. Tests that run
 * several independent cases call reset() between them. Sample time comes from the timestamps, so
 * no test has to wait.
 */
#include "profiling/ThrottleEventDetector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/Defaults.hpp"
#include "support/ThrottleSamples.hpp"

namespace ordax {
namespace {

// A baseline that throttles at 95 °C with clocks of 3500 and 1400 MHz.
class ThrottleEventDetectorTest : public ::testing::Test {
  protected:
    ThrottleEventDetectorTest() {
        baseline.learnedThrottleTempC = 95;
        baseline.baselinePFreqMHz = 3500;
        baseline.baselineGPUFreqMHz = 1400;
    }

    TelemetrySample quiet() { return samples.quiet(); }
    TelemetrySample drooping() { return samples.drooping(); }

    // Each call evaluates the sample and so advances the detector; calling it twice for one sample
    // would count that sample twice.
    std::vector<std::string> typesOf(const TelemetrySample& sample) {
        std::vector<std::string> types;
        for (const ThrottleEvent& event : detector.evaluate(sample, baseline)) {
            types.push_back(event.type);
        }
        return types;
    }

    // GoogleTest builds a new fixture for each test, so changes to the baseline and the detector's
    // state do not leak into the next one.
    LearnedModel baseline = Defaults::defaultModel();
    ThrottleEventDetector detector;
    test::ThrottleSamples samples;
};

TEST_F(ThrottleEventDetectorTest, ThermalPressureIsReportedWhenItBecomesOrChangesLevel) {
    std::vector<std::string> severities;
    for (const auto level : {ThermalPressureLevel::nominal, ThermalPressureLevel::serious,
                             ThermalPressureLevel::serious, ThermalPressureLevel::critical,
                             ThermalPressureLevel::serious, ThermalPressureLevel::fair,
                             ThermalPressureLevel::serious}) {
        TelemetrySample sample = quiet();
        sample.thermalState = level;
        for (const ThrottleEvent& event : detector.evaluate(sample, baseline)) {
            EXPECT_EQ(event.type, "thermal_pressure");
            severities.push_back(event.severity);
        }
    }
    // The seven levels give four events: the first serious, critical, the return to serious, and
    // serious again after fair. The repeated serious is silent, and nominal and fair report
    // nothing, yet fair ends the episode so that the last serious counts as new.
    EXPECT_EQ(severities, (std::vector<std::string>{"serious", "critical", "serious", "serious"}));
}

TEST_F(ThrottleEventDetectorTest, DroopIsReportedOncePerStreakAtItsEighthSample) {
    std::vector<int> reportedAt;
    const auto feed = [&](const TelemetrySample& sample, int index) {
        if (!typesOf(sample).empty()) {
            reportedAt.push_back(index);
        }
    };
    // Seven samples are one short of a report, and the quiet sample after them throws that
    // progress away.
    for (int i = 1; i <= 7; ++i) {
        feed(drooping(), i);
    }
    feed(quiet(), 8);
    EXPECT_EQ(detector.droopConsecutiveSamples(), 0) << "a failing sample ends the streak";
    for (int i = 9; i <= 28; ++i) {
        feed(drooping(), i);
    }
    EXPECT_EQ(detector.droopConsecutiveSamples(), 20) << "the counter keeps counting";
    feed(quiet(), 29);
    for (int i = 30; i <= 37; ++i) {
        feed(drooping(), i);
    }
    // The second streak starts at 9, so its eighth sample is 16, and the twelve that follow add no
    // report. The third starts at 30 and reports at 37.
    EXPECT_EQ(reportedAt, (std::vector<int>{16, 37}));
}

TEST_F(ThrottleEventDetectorTest, HeatBelowEighteenDegreesUnderTheThrottlePointNeverQualifies) {
    for (const auto& [temperature, reported] :
         std::vector<std::pair<double, bool>>{{76.9, false}, {77.0, true}}) {
        // Without the reset, a streak built in one case could carry over into the next.
        detector.reset();
        bool any = false;
        for (int i = 0; i < 8; ++i) {
            TelemetrySample sample = drooping();
            // The limit is 95 - 18 = 77 °C and is inclusive. Both temperatures get the same value,
            // so the result does not hang on which one is compared.
            sample.cpuTempC = temperature;
            sample.gpuTempC = temperature;
            // typesOf() stands first so that short-circuiting cannot skip an evaluation once an
            // event was seen.
            any = !typesOf(sample).empty() || any;
        }
        EXPECT_EQ(any, reported) << temperature;
    }
}

TEST_F(ThrottleEventDetectorTest, DropsAreFractionsOfTheBaselineOrMegahertzBelowOne) {
    struct Case {
        double baselineMHz;
        double clockMHz;
        double drop;
    };
    // (3500 - 2975) / 3500 is 0.15; a clock above the baseline counts as 0, not as a negative
    // drop. For the 0.5 MHz baseline the result is the plain difference 0.3, where dividing by 0.5
    // would give 0.6.
    for (const Case& c : std::vector<Case>{{3500, 2975, 0.15}, {3500, 3600, 0}, {0.5, 0.2, 0.3}}) {
        baseline.baselinePFreqMHz = c.baselineMHz;
        TelemetrySample sample = quiet();
        sample.pFreqMHz = c.clockMHz;
        // Serious pressure yields an event from a single sample, which is a short way to read the
        // drop; the reset makes the level new in each case.
        sample.thermalState = ThermalPressureLevel::serious;
        detector.reset();
        const auto events = detector.evaluate(sample, baseline);
        ASSERT_EQ(events.size(), 1U);
        EXPECT_NEAR(events[0].cpuFreqDrop, c.drop, 1e-12) << c.baselineMHz << " " << c.clockMHz;
    }
}

TEST_F(ThrottleEventDetectorTest, BurstRampsAreSpacedTwoSecondsApartInSampleTime) {
    // A calm sample, then one 600 MHz and 12 W higher a quarter second later
    // (2400 MHz/s, 48 W/s), at `at` seconds of sample time.
    const Date origin = samples.next;
    const auto burstAt = [&](double at) {
        TelemetrySample calm = quiet();
        calm.timestamp = origin + Seconds(at - 0.25);
        calm.cpuTempC = 80;
        calm.gpuUtilPct = 85;
        calm.totalPowerW = 30;
        TelemetrySample ramp = calm;
        ramp.timestamp = origin + Seconds(at);
        ramp.gpuFreqMHz = calm.gpuFreqMHz + 600;
        ramp.totalPowerW = calm.totalPowerW + 12;
        // The calm sample must be evaluated first, because the ramp is measured against it.
        EXPECT_TRUE(typesOf(calm).empty());
        return typesOf(ramp) == std::vector<std::string>{"burst_ramp"};
    };
    EXPECT_TRUE(burstAt(0));
    EXPECT_FALSE(burstAt(1.5));
    // Two seconds after the reported burst is enough. The suppressed one at 1.5 does not restart
    // the wait, or this would be only half a second later.
    EXPECT_TRUE(burstAt(2.0));
}

TEST_F(ThrottleEventDetectorTest, TheFirstSampleAfterAPauseHasNoPredecessor) {
    TelemetrySample calm = quiet();
    calm.cpuTempC = 80;
    calm.gpuUtilPct = 85;
    detector.evaluate(calm, baseline);
    // The rise below has the same rates as the burst reported in the test above, so the silence
    // comes from the forgotten predecessor.
    detector.forgetPreviousSample();
    TelemetrySample ramp = calm;
    ramp.timestamp += Seconds(0.25);
    ramp.gpuFreqMHz += 600;
    ramp.totalPowerW += 12;
    EXPECT_TRUE(typesOf(ramp).empty());
}

}  // namespace
}  // namespace ordax
