/*
 * Checks how one tick's clock evaluations, thermal state and system limits become a throttle
 * assessment, which text sums it up and which events it raises over time. The plain tests call the
 * stateless functions with a hand-built sample. The fixture tests feed one ThrottleAssessor tick
 * after tick, because its hold and its last emitted assessment carry over between calls. A tick
 * moves the manual clock and the sample time separately, so a test can show which of the two ends
 * the hold.
 */
#include "control_loop/ThrottleAssessor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control_loop/EstimatorFixtures.hpp"

namespace ordax {
namespace {

using test::calmSample;

// The fields are the throttled flag, the current clock, the learned floor and the reference
// maximum, in MHz. The clear pair keeps the same floors and references but lies above the floors:
// 3900 over 3520 and 1295 over 1288.
const ClockThrottleEvaluation cpuThrottled{true, 3000, 3520, 4000};
const ClockThrottleEvaluation gpuThrottled{true, 900, 1288, 1300};
const ClockThrottleEvaluation cpuClear{false, 3900, 3520, 4000};
const ClockThrottleEvaluation gpuClear{false, 1295, 1288, 1300};

struct AssessorFixture : ::testing::Test {
    ManualClock clock;
    ThrottleAssessor assessor;
    std::vector<RuntimeEvent> events;
    double sampleSeconds = 0;

    // One tick: sample time moves by sampleStep, the wall clock by wallStep.
    ThrottleAssessment tick(const PerformanceThrottleEvaluation& evaluation, double wallStep = 0.25,
                            double sampleStep = 0.25) {
        // The clock moves before the assessment is built, so an event raised in this tick carries
        // the reading after the step.
        clock.advance(Seconds(wallStep));
        sampleSeconds += sampleStep;
        TelemetrySample s = calmSample(sampleSeconds);
        s.cpuUtilPct = 95;
        s.gpuUtilPct = 99;
        const AssessedThrottle result = buildThrottleAssessment(assessor, s, evaluation, clock);
        if (result.event) {
            events.push_back(*result.event);
        }
        return result.assessment;
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        for (const RuntimeEvent& e : events) {
            result.push_back(e.message);
        }
        return result;
    }
};

TEST(RawThrottleAssessmentTest, ReasonJoinsItsPartsInOrder) {
    TelemetrySample s = calmSample(0);
    s.thermalState = ThermalPressureLevel::serious;
    s.cpuSpeedLimitPct = 80;
    const ThrottleAssessment a = rawThrottleAssessment(s, {cpuThrottled, gpuThrottled});
    EXPECT_TRUE(a.isWarning);
    EXPECT_TRUE(a.thermalPressureActive);
    EXPECT_TRUE(a.systemConstraintActive);
    EXPECT_EQ(a.reason,
              "Thermal pressure serious + CPU clock below learned high-load floor + "
              "GPU clock below learned high-load floor + System constraint CPU speed 80%");
    EXPECT_EQ(a.currentPFreqMHz, 3000);
    EXPECT_EQ(a.cpuClockFloorMHz, 3520);
    EXPECT_EQ(a.gpuClockReferenceMaxMHz, 1300);
}

TEST(RawThrottleAssessmentTest, CalmOrFairIsNoWarningAndHasNoReason) {
    TelemetrySample s = calmSample(0);
    s.thermalState = ThermalPressureLevel::fair;
    // 99.5 does not yet count as a constraint, while 99.4 below does and is printed rounded, as
    // 99%.
    s.graphicsPerformanceLimitPct = 99.5;
    const ThrottleAssessment a = rawThrottleAssessment(s, {cpuClear, gpuClear});
    EXPECT_FALSE(a.isWarning);
    EXPECT_FALSE(a.systemConstraintActive);
    EXPECT_EQ(a.reason, std::nullopt);
    EXPECT_EQ(a.currentGPUFreqMHz, 1295);

    s.graphicsPerformanceLimitPct = 99.4;
    const ThrottleAssessment limited = rawThrottleAssessment(s, {cpuClear, gpuClear});
    EXPECT_TRUE(limited.isWarning);
    EXPECT_EQ(limited.reason, "System constraint graphics 99%");
}

TEST(ThrottleAssessmentSummaryTest, SummaryNamesTheStrongestSign) {
    TelemetrySample s = calmSample(0);
    // With no clock sign active, the summary puts the hot temperature beside the thermal reason.
    // Once clock signs are active, as in the next check, the clock figures take its place.
    s.cpuTempC = 91;
    s.cpuUtilPct = 95;
    s.gpuUtilPct = 99.4;
    s.thermalState = ThermalPressureLevel::serious;
    EXPECT_EQ(throttleAssessmentSummary(rawThrottleAssessment(s, {cpuClear, gpuClear}), s),
              "Thermal pressure serious (hot 91.0C)");

    EXPECT_EQ(
        throttleAssessmentSummary(rawThrottleAssessment(s, {cpuThrottled, gpuThrottled}), s),
        "Thermal pressure serious + CPU clock below learned high-load floor + GPU clock below "
        "learned high-load floor (CPU 3000 MHz, floor 3520 MHz, ref 4000 MHz, util 95%; GPU 900 "
        "MHz, floor 1288 MHz, ref 1300 MHz, util 99%)");

    // Assessments built elsewhere may lack a reason or clocks.
    ThrottleAssessment bare;
    bare.strictGPUClockThrottleActive = true;
    // The assessment holds no GPU clock, so the summary takes 777 from the sample, while the
    // missing floor and reference print as 0.
    s.gpuFreqMHz = 777;
    EXPECT_EQ(throttleAssessmentSummary(bare, s),
              "Performance throttle (GPU 777 MHz, floor 0 MHz, ref 0 MHz, util 99%)");
    ThrottleAssessment constrained;
    constrained.systemConstraintActive = true;
    EXPECT_EQ(throttleAssessmentSummary(constrained, calmSample(0)),
              "System performance constraint active");
    // The sample still reports serious pressure and 91 °C, yet the summary goes by the
    // assessment's flags, and none is set here.
    EXPECT_EQ(throttleAssessmentSummary(ThrottleAssessment{}, s),
              "No active throttle classification");
}

TEST_F(AssessorFixture, WarningEntersAtOnceAndAChangeOfSignsUpdatesIt) {
    tick({cpuClear, gpuClear});
    EXPECT_TRUE(events.empty());
    const ThrottleAssessment entered = tick({cpuThrottled, gpuClear});
    EXPECT_TRUE(entered.isWarning);
    tick({ClockThrottleEvaluation{true, 2900, 3520, 4000}, gpuClear});  // clocks alone: no event
    tick({cpuThrottled, gpuThrottled});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message,
              "Throttle warning entered: CPU clock below learned high-load floor (CPU 3000 MHz, "
              "floor 3520 MHz, ref 4000 MHz, util 95%)");
    EXPECT_EQ(events[0].level, EventLevel::warning);
    EXPECT_EQ(events[0].type, RuntimeEventType::generic);
    // Two more ticks of 0.25 s have passed since the entry, so the event's time lies 0.5 s back.
    EXPECT_EQ(events[0].timestamp, clock.now() - Seconds(0.5));
    // With position 0, rfind can match only at the very start, so this checks the prefix and
    // leaves the clock figures open.
    EXPECT_EQ(events[1].message.rfind("Throttle warning updated: CPU clock below learned "
                                      "high-load floor + GPU clock below learned high-load floor (",
                                      0),
              0u)
        << events[1].message;
    EXPECT_EQ(events[1].level, EventLevel::warning);
    EXPECT_EQ(assessor.latestThrottleAssessment, assessor.lastEmittedThrottleAssessment);
    EXPECT_TRUE(assessor.latestThrottleAssessment.strictGPUClockThrottleActive);
}

TEST_F(AssessorFixture, AWarningThatReturnsWithinTheHoldRaisesNothing) {
    tick({cpuThrottled, gpuClear});
    tick({cpuClear, gpuClear});  // the hold starts
    const ThrottleAssessment held = tick({cpuClear, gpuClear}, 0.25);
    EXPECT_TRUE(held.isWarning);
    // The whole earlier assessment is published, its clocks included.
    EXPECT_EQ(held.currentPFreqMHz, 3000);
    // The warning is back before 0.75 s have passed, so the pending clear is dropped. If the first
    // drop still counted, the last tick would come 0.49 + 0.25 + 0.5 = 1.24 s after it and raise a
    // cleared event.
    tick({cpuThrottled, gpuClear}, 0.24);  // 0.49 s after the drop
    // A fresh drop starts a fresh 0.75 s.
    tick({cpuClear, gpuClear});
    tick({cpuClear, gpuClear}, 0.5);
    EXPECT_EQ(messages().size(), 1u) << messages().back();
}

TEST_F(AssessorFixture, ClearFollowsThreeQuartersOfASecondOfWallTimeWhateverTheSamplesSay) {
    tick({cpuThrottled, gpuClear});
    // Samples claim ten seconds a tick; the wall clock moves a quarter second.
    tick({cpuClear, gpuClear}, 0.25, 10);
    EXPECT_TRUE(tick({cpuClear, gpuClear}, 0.25, 10).isWarning);
    EXPECT_TRUE(tick({cpuClear, gpuClear}, 0.25, 10).isWarning);
    EXPECT_EQ(events.size(), 1u);
    // The ticks after the drop fall at 0.25, 0.5 and 0.75 s, and reaching 0.75 s exactly is enough
    // to clear. By sample time 10 s had already gone by at the first of them, which still warned.
    const ThrottleAssessment cleared =
        tick({cpuClear, gpuClear}, 0.25, 10);  // 0.75 s since the drop
    EXPECT_FALSE(cleared.isWarning);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].message, "Throttle warning cleared");
    EXPECT_EQ(events[1].level, EventLevel::info);
    EXPECT_FALSE(assessor.throttleWarningClearCandidateAt);

    // And the reverse: sample times standing still do not stop the hold from ending.
    tick({cpuThrottled, gpuClear}, 0.25, 0);
    tick({cpuClear, gpuClear}, 0.25, 0);
    tick({cpuClear, gpuClear}, 0.8, 0);
    EXPECT_EQ(messages().back(), "Throttle warning cleared");
    EXPECT_EQ(events.size(), 4u);
}

// The hold is measured on the monotonic reading: setting the date forward
// must not end it early.
TEST_F(AssessorFixture, SettingTheDateDoesNotCutTheHold) {
    tick({cpuThrottled, gpuClear});
    tick({cpuClear, gpuClear});
    clock.set(clock.now() + Seconds(3600));
    // Only 0.25 s of the hold have run, though the date has moved by an hour.
    EXPECT_TRUE(tick({cpuClear, gpuClear}, 0.25).isWarning);
}

}  // namespace
}  // namespace ordax
