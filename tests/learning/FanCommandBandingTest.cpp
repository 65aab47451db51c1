#include <gtest/gtest.h>

#include <vector>

#include "learning/FanCommandBanding.hpp"
#include "learning/LearningRows.hpp"

namespace ordax {
namespace {

using test::sampleRow;

ControlEventRow command(double ts, ControlMode mode, double rpm0, double rpm1 = 0) {
    ControlEventRow event;
    event.ts = ts;
    event.mode = mode;
    event.appliedRPM0 = rpm0;
    event.appliedRPM1 = rpm1;
    return event;
}

// One sample per second whose fan 0 reports the given maximum.
std::vector<PersistedSampleRow> samplesWithFanMax(int count, double maxRPM) {
    std::vector<PersistedSampleRow> rows;
    for (int i = 0; i < count; ++i) {
        rows.push_back(sampleRow({.ts = double(i), .fan0MaxRPM = maxRPM}));
    }
    return rows;
}

TEST(BandingMetrics, TooLittleInputGivesZeros) {
    const auto samples = samplesWithFanMax(5, 5000);
    const std::vector<ControlEventRow> two{command(0, ControlMode::performance, 1000),
                                           command(1, ControlMode::performance, 2000)};
    EXPECT_EQ(bandingMetrics({}, samples, 0.75), BandingMetrics{});
    EXPECT_EQ(bandingMetrics(two, {}, 0.75), BandingMetrics{});
    EXPECT_EQ(bandingMetrics(two, samples, 0.75), BandingMetrics{});
}

TEST(BandingMetrics, CrowdedBandsAndRepeatedStepsRaiseTheIndex) {
    // Fractions 0.10, 0.12, 0.50, 0.52, 0.54 of a 10000 RPM maximum: the width
    // 0.41 is clamped to 0.25, bands 0 (two) and 2 (three); steps 200, 3800,
    // 200, 200 with a typical step of 200.
    const auto samples = samplesWithFanMax(5, 10000);
    std::vector<ControlEventRow> events;
    const double rpm[] = {1000, 1200, 5000, 5200, 5400};
    for (int i = 0; i < 5; ++i) {
        events.push_back(command(i, ControlMode::performance, rpm[i]));
    }
    const BandingMetrics metrics = bandingMetrics(events, samples, 0.75);
    EXPECT_DOUBLE_EQ(metrics.dominantBandPct, 0.6);
    EXPECT_DOUBLE_EQ(metrics.sameStepRatio, 0.75);
    EXPECT_DOUBLE_EQ(metrics.bandingIndex, 0.6525);
}

TEST(BandingMetrics, EqualCommandsFillOneBandWithEqualSteps) {
    const auto samples = samplesWithFanMax(6, 5000);
    std::vector<ControlEventRow> events;
    for (int i = 0; i < 6; ++i) {
        events.push_back(command(i, ControlMode::performance, 2500));
    }
    EXPECT_EQ(bandingMetrics(events, samples, 0.75), (BandingMetrics{1, 1, 1}));
}

TEST(BandingMetrics, QuietModesMeasureAgainstTheQuietCeiling) {
    // 1500 RPM of 5000 with a quiet cap of 0.6: 0.5 of 3000 in the quiet modes,
    // 0.3 in the others, where it shares the band of two more 0.3 commands.
    const auto samples = samplesWithFanMax(4, 5000);
    const auto dominantWith = [&](ControlMode mode) {
        return bandingMetrics(
                   {command(0, mode, 1500, 1200), command(1, ControlMode::performance, 1500),
                    command(2, ControlMode::performance, 1500),
                    command(3, ControlMode::performance, 4000)},
                   samples, 0.6)
            .dominantBandPct;
    };
    EXPECT_DOUBLE_EQ(dominantWith(ControlMode::performance), 0.75);
    EXPECT_DOUBLE_EQ(dominantWith(ControlMode::systemAuto), 0.75);
    EXPECT_DOUBLE_EQ(dominantWith(ControlMode::quiet), 0.5);
    EXPECT_DOUBLE_EQ(dominantWith(ControlMode::quietHybrid), 0.5);
}

TEST(BandingMetrics, ASampleWithoutAFanMaximumDropsItsCommandAndJoinsTheSteps) {
    std::vector<PersistedSampleRow> samples = samplesWithFanMax(5, 5000);
    samples[2].fan0MaxRPM = 0;
    // Commands 1000, 1200, (dropped 4000), 1400, 1600: steps 200, 200, 200.
    std::vector<ControlEventRow> events;
    const double rpm[] = {1000, 1200, 4000, 1400, 1600};
    for (int i = 0; i < 5; ++i) {
        events.push_back(command(i, ControlMode::performance, rpm[i]));
    }
    EXPECT_DOUBLE_EQ(bandingMetrics(events, samples, 0.75).sameStepRatio, 1.0);
    // Kept, the 4000 RPM command makes two large steps of four.
    samples[2].fan0MaxRPM = 5000;
    EXPECT_DOUBLE_EQ(bandingMetrics(events, samples, 0.75).sameStepRatio, 0.5);
}

TEST(BandingMetrics, AnEventHalfwayBetweenSamplesTakesTheEarlier) {
    std::vector<PersistedSampleRow> samples = samplesWithFanMax(4, 5000);
    samples[1].fan0MaxRPM = 0;  // at 1 s, no maximum
    // Events at 0, 1.5 (between 1 s and 2 s: the earlier, without a maximum), 2, 3.
    const std::vector<ControlEventRow> events{
        command(0, ControlMode::performance, 1000), command(1.5, ControlMode::performance, 5000),
        command(2, ControlMode::performance, 1000), command(3, ControlMode::performance, 1000)};
    const BandingMetrics metrics = bandingMetrics(events, samples, 0.75);
    EXPECT_DOUBLE_EQ(metrics.dominantBandPct, 1.0);  // the 5000 RPM command was dropped
}

TEST(BandingMetrics, CommandsAreClampedToTheirCeiling) {
    const auto samples = samplesWithFanMax(3, 5000);
    // Above the ceiling counts as 1, negative as 0: two bands at the ends.
    const BandingMetrics metrics = bandingMetrics(
        {command(0, ControlMode::performance, 9000), command(1, ControlMode::performance, -50),
         command(2, ControlMode::performance, 7000)},
        samples, 0.75);
    EXPECT_DOUBLE_EQ(metrics.dominantBandPct, 2.0 / 3.0);
}

TEST(BandingMetrics, ATinyComputedWidthIsRaisedToOneHundredthNotReplaced) {
    // 500 fractions at 0.031 and 500 at 0.039: Scott's width is 0.0014, raised
    // to 0.01, which puts both in band 3. The fallback width of 1/√1000 would
    // have split them into bands 0 and 1.
    std::vector<PersistedSampleRow> samples = samplesWithFanMax(1000, 10000);
    std::vector<ControlEventRow> events;
    for (int i = 0; i < 1000; ++i) {
        events.push_back(command(i, ControlMode::performance, i % 2 == 0 ? 310 : 390));
    }
    EXPECT_DOUBLE_EQ(bandingMetrics(events, samples, 0.75).dominantBandPct, 1.0);
}

}  // namespace
}  // namespace ordax
