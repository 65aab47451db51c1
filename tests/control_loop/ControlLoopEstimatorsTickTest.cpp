/*
 * Drives a whole control loop through its harness and checks what a tick leaves behind in the
 * estimator state, the event log, the store and the subscriber's notification. A test picks a
 * mode, feeds prepared or plain samples and then inspects the result. Time matters throughout,
 * because holds and window sizes depend on how many ticks have run and how far apart they are.
 * Tests that look into the store first set a profiling run ID.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control_loop/ControlLoop.hpp"
#include "control_loop/ControlLoopHarness.hpp"

// The estimators, the throttle assessment, the performance-warning
// counterfactual and the fallback report as the tick runs them.
namespace ordax {
namespace {

using test::LoopHarness;

// A fully loaded CPU carrying the load at 3000 MHz, hot enough for a clock
// drop to be thermal.
TelemetrySample cpuThrottled(const LoopHarness& h) {
    TelemetrySample s = h.sample();
    s.cpuUtilPct = 95;
    s.cpuPowerW = 30;
    s.gpuPowerW = 3;
    s.totalPowerW = 40;
    // Against a 4000 MHz reference the floor is 3520 MHz, so 3000 MHz is clearly below it. At 95%
    // load the low clock can't be put down to an idle CPU.
    s.pFreqMHz = 3000;
    s.cpuTempC = 80;
    return s;
}

// count ticks on a sample carrying performance warning 3, a quarter second apart.
void tickWarned(LoopHarness& h, int count) {
    TelemetrySample warned = h.sample();
    warned.performanceWarningSupported = true;
    warned.performanceWarningCode = 3;
    for (int i = 0; i < count; ++i) {
        // One sample is reused for all the ticks, so its timestamp has to follow the clock;
        // otherwise the loop would see the same moment again and again.
        warned.timestamp = h.clock->now();
        h.tick(warned);
    }
}

bool hasFlag(const std::vector<ControlEventFlag>& flags, ControlEventFlag flag) {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// Five ticks must give five window entries and a normalizer count of 5, one for each tick. The
// optionals are asserted first because the later lines dereference them.
TEST(EstimatorsInTheTick, EveryNormalTickFeedsTheWindowAndRebuildsTheEstimates) {
    LoopHarness h;
    h.loop.setMode(ControlMode::quiet);
    h.ticks(5);
    const auto state = h.loop.inspect().estimators;
    EXPECT_EQ(state.contextWindow.size(), 5u);
    ASSERT_TRUE(state.slope.previousSample);
    ASSERT_TRUE(state.controlContextSnapshot);
    ASSERT_TRUE(state.adaptiveNormalizerState);
    EXPECT_EQ(state.adaptiveNormalizerState->sampleCount, 5);
    ASSERT_TRUE(state.adaptiveControllerParameters);
    EXPECT_EQ(state.adaptiveControllerParameters->source, "runtime_context_derived_v2");
}

TEST(EstimatorsInTheTick, TheMonitoringPathUpdatesOnlyTheSlope) {
    LoopHarness h;
    h.loop.setMode(ControlMode::quiet);
    h.tick();
    h.fans->failReads("E");
    h.tick();  // bridged with the cache
    h.tick();  // enters the fallback
    // Counted after the fallback has been entered, so the comparison below covers the monitoring
    // tick alone.
    const std::size_t entries = h.loop.inspect().estimators.contextWindow.size();
    TelemetrySample hotter = h.sample();
    // The 10 degree step makes this sample distinguishable: finding its temperature in the slope
    // state proves that the monitoring tick stored it.
    hotter.cpuTempC += 10;
    h.tick(hotter);  // monitoring
    const auto state = h.loop.inspect().estimators;
    EXPECT_EQ(state.contextWindow.size(), entries);
    EXPECT_EQ(state.slope.previousSample->cpuTempC, hotter.cpuTempC);
}

// No mode is set, so the boundary is learnt while the system drives the fans. A single sample at
// 84 °C is enough for an announcement, with P10 equal to that temperature.
TEST(EstimatorsInTheTick, SeriousPressureAnnouncesTheFirstBoundaryAndStoresItDuringARun) {
    LoopHarness h;
    h.loop.setActiveProfilingRunID(3);
    TelemetrySample pressed = h.sample();
    pressed.thermalState = ThermalPressureLevel::serious;
    pressed.cpuTempC = 84;
    h.tick(pressed);
    const auto announced = h.eventsContaining("Adaptive boundary updated: ");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].message,
              "Adaptive boundary updated: P10 84.00C, uncertainty 2.20C (1 samples)");
    EXPECT_EQ(announced[0].type, RuntimeEventType::boundaryUpdated);
    const auto stored = h.store->runtimeEventMessages();
    // The message is searched for in the whole list, as the same tick may store other events too.
    EXPECT_NE(std::find(stored.begin(), stored.end(), announced[0].message), stored.end());
}

TEST(ThrottleAssessmentInTheTick, WithoutATrackerTheLearntReferenceModelJudgesTheClock) {
    LoopHarness h;
    h.loop.updateModel(Defaults::defaultModel());  // learnt: its 4000 MHz baseline counts
    h.tick(cpuThrottled(h));
    const ThrottleAssessment assessment = h.lastNotification().assessment;
    EXPECT_TRUE(assessment.strictCPUClockThrottleActive);
    EXPECT_EQ(assessment.cpuClockReferenceMaxMHz, 4000);
    // The loop's own accessor and the notification must give the same assessment, or a poller and
    // a subscriber would disagree about the tick.
    EXPECT_EQ(h.loop.latestThrottleAssessment(), assessment);
    const auto entered = h.eventsContaining("Throttle warning entered: ");
    ASSERT_EQ(entered.size(), 1u);
    EXPECT_EQ(entered[0].message,
              "Throttle warning entered: CPU clock below learned high-load floor (CPU 3000 MHz, "
              "floor 3520 MHz, ref 4000 MHz, util 95%)");
}

TEST(ThrottleAssessmentInTheTick, WithATrackerThatHasNotLearntOnlyTheCurrentClockIsKnown) {
    // The same model and sample raise a warning in the test above. Here a tracker is present, and
    // the model's 4000 MHz baseline no longer stands in for what the tracker hasn't learnt: floor
    // and reference stay empty, and without them there is no warning.
    LoopHarness h(std::make_shared<HardwareCapabilityTracker>(
        nullptr, [] { return MachineCapabilityIdentity{"Mac14,6"}; }));
    h.loop.updateModel(Defaults::defaultModel());
    h.tick(cpuThrottled(h));
    const ThrottleAssessment assessment = h.lastNotification().assessment;
    EXPECT_FALSE(assessment.isWarning);
    EXPECT_EQ(assessment.currentPFreqMHz, 3000);
    EXPECT_FALSE(assessment.cpuClockFloorMHz);
    EXPECT_FALSE(assessment.cpuClockReferenceMaxMHz);
}

TEST(ThrottleAssessmentInTheTick, AWarningClearsOnTheTickThreeQuartersOfASecondAfterItEnded) {
    LoopHarness h;
    h.loop.updateModel(Defaults::defaultModel());
    h.tick(cpuThrottled(h));
    h.ticks(3);  // 0, 0.25 and 0.5 s after the first calm tick: still held
    EXPECT_TRUE(h.lastNotification().assessment.isWarning);
    EXPECT_TRUE(h.eventsContaining("Throttle warning cleared").empty());
    // The fourth calm tick comes 0.75 s after the first, which ends the hold.
    h.tick();
    EXPECT_FALSE(h.lastNotification().assessment.isWarning);
    EXPECT_EQ(h.eventsContaining("Throttle warning cleared").size(), 1u);
    // The shorter text matches both the entered and the cleared message, so a total of two also
    // shows that the warning never re-entered during the hold.
    EXPECT_EQ(h.eventsContaining("Throttle warning").size(), 2u);
}

TEST(CounterfactualInTheTick, ALastingWarningIsReportedOnceAndClearedWhenItEnds) {
    LoopHarness h;
    h.loop.setActiveProfilingRunID(1);
    h.loop.setMode(ControlMode::quiet);
    // Ten warned ticks span over two seconds, enough for the warning to count as lasting; the
    // single event below shows that the later ticks don't repeat it.
    tickWarned(h, 10);
    // Counted as a constraint, the warning would have raised a throttle warning.
    const auto altered = h.eventsContaining("Performance warning 3 would alter");
    ASSERT_EQ(altered.size(), 1u);
    EXPECT_EQ(altered[0].message, "Performance warning 3 would alter warning");
    const auto stored = h.store->controlEvents();
    ASSERT_FALSE(stored.empty());
    EXPECT_TRUE(hasFlag(stored.back().flags, ControlEventFlag::performanceWarningObserved));
    EXPECT_TRUE(hasFlag(stored.back().flags, ControlEventFlag::performanceWarningCounterfactual));

    // A plain sample carries no warning, and one such tick is enough to clear the counterfactual.
    h.tick();
    EXPECT_EQ(h.eventsContaining("Performance warning counterfactual cleared").size(), 1u);
}

TEST(CounterfactualInTheTick, InSystemModeTheWarningIsNeverReported) {
    LoopHarness h;
    // These are the same ten ticks that produce a report in quiet mode, so the mode makes the
    // difference. The text searched for would match both the report and its clearing.
    tickWarned(h, 10);
    EXPECT_TRUE(h.eventsContaining("Performance warning").empty());
    EXPECT_FALSE(h.loop.inspect().estimators.performanceWarningCounterfactualActive);
}

TEST(FallbackReportInTheTick, ConstantFallbacksAreReportedOnceTheWindowHoldsTwelveEntries) {
    LoopHarness h;
    h.loop.setMode(ControlMode::quiet);
    h.ticks(11);
    EXPECT_TRUE(h.eventsContaining("Constant fallback used: ").empty());
    // This brings the total to 30 ticks: the twelfth fills the window far enough to report, and
    // the 18 after it must stay silent because the fallbacks are unchanged.
    h.ticks(19);
    const auto reported = h.eventsContaining("Constant fallback used: ");
    ASSERT_EQ(reported.size(), 1u);
    // No adaptive model is installed, so the policy falls back on its default one.
    EXPECT_NE(reported[0].message.find("adaptive_model_missing"), std::string::npos);
    EXPECT_EQ(reported[0].type, RuntimeEventType::constantFallbackUsed);
    EXPECT_EQ(reported[0].level, EventLevel::warning);
}

}  // namespace
}  // namespace ordax
