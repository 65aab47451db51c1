/*
 * Tests the rules that decide whether a capture stops by itself, after how long, and whether a
 * stop that has come due still applies. A plan is chosen from the workflow, scenario, workload and
 * fallback minutes; the remaining delay is worked out from that plan and the run's start; the
 * trigger check then compares the planned run with the current one. The functions take all they
 * need as arguments, so no clock or running capture is needed.
 */
#include <gtest/gtest.h>

#include <limits>

#include "profiling/CaptureAutoStopPolicy.hpp"

namespace ordax {
namespace {

using Workflow = CaptureWorkflowKind;
using Scenario = ProfilingScenario;

struct PlanCase {
    Workflow workflow;
    Scenario scenario;
    bool workload;
    std::int64_t minutes;
    // Null means that the capture gets no automatic stop.
    std::optional<CaptureAutoStopPlan> expected;
};

TEST(CaptureAutoStopPolicyTest, PlansFollowTheWorkflowWorkloadAndScenario) {
    // Beta and developer captures get this 300-second plan whatever the other arguments are. A
    // scripted matrix uses the minutes instead, with at least one: 15 gives 900 seconds, while 0
    // and -5 give 60. Without a workload, or for a real workflow, it gets no plan.
    const CaptureAutoStopPlan beta{300, true};
    const PlanCase cases[] = {
        {Workflow::betaCapture, Scenario::cpuStress, false, 0, beta},
        {Workflow::betaCapture, Scenario::realWorkflowCapture, true, 45, beta},
        {Workflow::developerCapture, Scenario::gpuStress, true, -3, beta},
        {Workflow::scriptedMatrix, Scenario::gpuStress, true, 0, CaptureAutoStopPlan{60, false}},
        {Workflow::scriptedMatrix, Scenario::gpuStress, true, -5, CaptureAutoStopPlan{60, false}},
        {Workflow::scriptedMatrix, Scenario::mixedStress, true, 15,
         CaptureAutoStopPlan{900, false}},
        {Workflow::scriptedMatrix, Scenario::realWorkflowCapture, true, 15, std::nullopt},
        {Workflow::scriptedMatrix, Scenario::cpuStress, false, 15, std::nullopt},
        {Workflow::other, Scenario::cpuStress, true, 15, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CaptureAutoStopPolicy::plan(c.workflow, c.scenario, c.workload, c.minutes),
                  c.expected)
            << toString(c.workflow) << " " << toString(c.scenario) << " " << c.workload << " "
            << c.minutes;
    }
}

// Multiplying the largest 64-bit value by 60 would overflow, which is undefined for signed
// integers. Only the sign is checked, not the exact limit.
TEST(CaptureAutoStopPolicyTest, HugeFallbackMinutesSaturateInsteadOfOverflowing) {
    const auto plan = CaptureAutoStopPolicy::plan(Workflow::scriptedMatrix, Scenario::cpuStress,
                                                  true, std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(plan);
    EXPECT_GT(plan->durationSeconds, 0);
}

// The first call is the one that passes, and each later call changes a single argument, so every
// condition is shown to block the stop alone. A missing current run counts as a different run.
TEST(CaptureAutoStopPolicyTest, TriggersOnlyForTheSameRunStillRunning) {
    EXPECT_TRUE(CaptureAutoStopPolicy::shouldTriggerAutoStop(4, 4, true, false, false));
    EXPECT_FALSE(CaptureAutoStopPolicy::shouldTriggerAutoStop(4, std::nullopt, true, false, false));
    EXPECT_FALSE(CaptureAutoStopPolicy::shouldTriggerAutoStop(4, 5, true, false, false));
    EXPECT_FALSE(CaptureAutoStopPolicy::shouldTriggerAutoStop(4, 4, false, false, false));
    EXPECT_FALSE(CaptureAutoStopPolicy::shouldTriggerAutoStop(4, 4, true, true, false));
    EXPECT_FALSE(CaptureAutoStopPolicy::shouldTriggerAutoStop(4, 4, true, false, true));
}

// The delay counts from when the run began, so a capture resumed after a
// relaunch keeps its deadline; a start ahead of the clock waits the whole plan.
TEST(CaptureAutoStopPolicyTest, TheRemainingDelayCountsFromTheStartAndNeverGoesNegative) {
    const CaptureAutoStopPlan plan{300, true};
    const Date start(Seconds(800'000'000));
    struct Case {
        double secondsSinceStart;
        double remaining;
    };
    // At 120.5 seconds, 179.5 of the 300 remain. These values are exact in binary, so plain
    // equality works.
    const Case cases[] = {{0, 300}, {120.5, 179.5}, {300, 0}, {4503, 0}, {-60, 300}};
    for (const Case& c : cases) {
        EXPECT_EQ(CaptureAutoStopPolicy::remainingSeconds(plan, start,
                                                          start + Seconds(c.secondsSinceStart)),
                  c.remaining)
            << c.secondsSinceStart;
    }
}

TEST(CaptureWorkflowKindTest, RawTextsAreTheCaseNames) {
    EXPECT_EQ(fromString<Workflow>("scriptedMatrix"), Workflow::scriptedMatrix);
    EXPECT_FALSE(fromString<Workflow>("ScriptedMatrix"));
}

}  // namespace
}  // namespace ordax
