/*
 * Checks the rules by which the controller takes the fans over from the system in quiet hybrid
 * mode and later hands them back. The takeover tests feed a calm sample, altered a field or two at
 * a time, through the takeover decision and the grace that can postpone it. The release tests
 * follow the way back: risk smoothing, recovery from throttling, the quiescent floor, the release
 * safety check that can rest on that floor, the streak of safe ticks, and the final reset. Many
 * checks come in pairs, one value on the limit and one just past it, so moving a threshold or
 * changing an inclusive comparison to a strict one breaks a test. Times are passed in as offsets
 * from one fixed origin, so no test waits.
 */
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "control_loop/HybridAuthority.hpp"
#include "control_loop/MachineViewFixture.hpp"
#include "shared/Defaults.hpp"

namespace ordax {
namespace {

const Date kT0 = test::kMachineT0;
using Machine = test::MachineFixture;

// Calm, light, 32 °C below the 90 °C boundary.
TelemetrySample calm(double seconds = 0) {
    // Each reading sits inside the limits tested below: CPU and GPU draw 5 + 2 = 7 W together
    // against 18 W, and the 9 W total is under the 10 W low-load bound. A test can therefore
    // change one field and attribute the outcome to it. Raising a value here can shift the margins
    // of several tests at once.
    TelemetrySample s;
    s.timestamp = kT0 + Seconds(seconds);
    s.cpuTempC = 58;
    s.gpuTempC = 52;
    s.socTempC = 55;
    s.cpuUtilPct = 12;
    s.gpuUtilPct = 8;
    s.cpuPowerW = 5;
    s.gpuPowerW = 2;
    s.totalPowerW = 9;
    return s;
}

// The defaults are the one combination in which a takeover is possible, with no grace running, so
// a test names only what departs from it. Risk and slope are adjacent doubles and the three flags
// adjacent bools, so a swapped pair would still compile.
TakeoverVerdict takeover(const Machine& m, const TelemetrySample& s, double risk, double slope,
                         bool cpu, bool gpu, bool constraint,
                         std::optional<Date> graceUntil = std::nullopt,
                         ControlMode mode = ControlMode::quietHybrid,
                         ControlAuthorityState authority = ControlAuthorityState::system) {
    return evaluateHybridTakeover(m.view(), mode, authority, s, risk, slope, cpu, gpu, constraint,
                                  graceUntil);
}

TEST(HybridTakeover, OnlyQuietHybridWithTheSystemInChargeTakesOver) {
    const Machine m;
    // Risk, slope and all three flags call for a takeover here, so the refusal can only come from
    // the mode, and in the next check from the authority.
    EXPECT_FALSE(takeover(m, calm(), 1, 1, true, true, true, std::nullopt, ControlMode::quiet)
                     .shouldTakeOver);
    EXPECT_FALSE(takeover(m, calm(), 1, 1, true, true, true, std::nullopt, ControlMode::quietHybrid,
                          ControlAuthorityState::ordax)
                     .shouldTakeOver);
}

TEST(HybridTakeover, StrictThrottlingAndALoadedConstraintTakeOverEvenInTheGrace) {
    const Machine m;
    // The samples in this test are stamped at kT0, five seconds before this deadline, so the grace
    // is still running in every check.
    const std::optional<Date> grace = kT0 + Seconds(5);
    struct Case {
        bool cpu;
        bool gpu;
        const char* reason;
    };
    const Case strict[] = {{true, true, "strict CPU + GPU clock throttling under load"},
                           {true, false, "strict CPU clock throttling under load"},
                           {false, true, "strict GPU clock throttling under load"}};
    for (const Case& c : strict) {
        // Risk and slope are zero and the sample is calm, which leaves the throttle flags as the
        // only cause. They are taken as given: the light load of the sample does not veto them.
        const TakeoverVerdict verdict = takeover(m, calm(), 0, 0, c.cpu, c.gpu, false, grace);
        EXPECT_TRUE(verdict.shouldTakeOver);
        EXPECT_EQ(verdict.reason, c.reason);
    }

    // 12 W above the 10 W low-load bound, or 10 points above its 49 %.
    TelemetrySample loaded = calm();
    loaded.totalPowerW = 22;
    TakeoverVerdict verdict = takeover(m, loaded, 0, 0, false, false, true, grace);
    EXPECT_TRUE(verdict.shouldTakeOver);
    EXPECT_EQ(verdict.reason, "public system constraint under load");
    loaded.totalPowerW = 21.9;
    EXPECT_FALSE(takeover(m, loaded, 0, 0, false, false, true, grace).shouldTakeOver);
    // Power stays at 21.9 W, just under its limit, so utilisation alone carries this takeover: 49
    // + 10 = 59 %.
    loaded.cpuUtilPct = 59;
    EXPECT_TRUE(takeover(m, loaded, 0, 0, false, false, true, grace).shouldTakeOver);

    // The sample names its own constraint.
    loaded.systemThermalWarning = SystemThermalWarningLevel::warning;
    // The summary is dereferenced below, which would be undefined on an empty optional, so the
    // test has to stop here if there is none.
    ASSERT_TRUE(loaded.systemConstraintSummary(8));
    verdict = takeover(m, loaded, 0, 0, false, false, true, grace);
    EXPECT_EQ(verdict.reason,
              "public system constraint under load (" + *loaded.systemConstraintSummary() + ")");
}

TEST(HybridTakeover, TheGraceHoldsOffPredictionsWhileTheMachineIsCalm) {
    const Machine m;
    const std::optional<Date> grace = kT0 + Seconds(5);
    // The two calls differ only in the sample's timestamp, which is therefore what the deadline is
    // compared with. At 4.9 s the grace still holds, and at exactly 5 s it is over.
    EXPECT_FALSE(takeover(m, calm(4.9), 0.9, 0, false, false, false, grace).shouldTakeOver);
    const TakeoverVerdict after = takeover(m, calm(5), 0.9, 0, false, false, false, grace);
    EXPECT_TRUE(after.shouldTakeOver);
    EXPECT_EQ(after.reason, "risk 0.90 exceeded takeover threshold");
    // The grace has ended here too, so it is the risk of 0.59 that falls short of the threshold.
    EXPECT_FALSE(takeover(m, calm(5), 0.59, 0, false, false, false, grace).shouldTakeOver);
}

TEST(HybridTakeover, APredictedApproachNeedsBothLittleHeadroomAndARisingTemperature) {
    const Machine m;
    TelemetrySample hot = calm();
    // Headroom is 90 - 86.5 = 3.5 °C, still close enough, and a slope of 0.05 °C/s still counts as
    // rising. The risk of 0.2 is too low to cause a takeover, so the prediction decides alone.
    hot.cpuTempC = 86.5;
    const TakeoverVerdict verdict = takeover(m, hot, 0.2, 0.05, false, false, false);
    EXPECT_TRUE(verdict.shouldTakeOver);
    EXPECT_EQ(verdict.reason, "predicted boundary approach (headroom 3.50C, slope 0.050C/s)");
    EXPECT_FALSE(takeover(m, hot, 0.2, 0.049, false, false, false).shouldTakeOver);
    // Headroom of 3.6 °C is too much, even with a slope ten times the limit.
    hot.cpuTempC = 86.4;
    EXPECT_FALSE(takeover(m, hot, 0.2, 0.5, false, false, false).shouldTakeOver);

    // The boundary is the estimate's cautious low end.
    Machine learnt;
    learnt.boundary = ThrottleBoundaryEstimate{};
    learnt.boundary->p10TempC = 88;
    learnt.boundary->p50TempC = 95;
    // Against the low estimate the headroom is 88 - 84.5 = 3.5 °C, which takes over. Against the
    // median it would be 10.5 °C and against the default 90 °C it would be 5.5 °C, and neither
    // would.
    hot.cpuTempC = 84.5;
    EXPECT_TRUE(takeover(learnt, hot, 0.2, 0.05, false, false, false).shouldTakeOver);
}

TEST(HybridGrace, EndsAtItsDeadlineOrAsSoonAsTheMachineIsNoLongerCalm) {
    const Machine m;
    const std::optional<Date> grace = kT0 + Seconds(5);
    EXPECT_TRUE(hybridObserveOnlyGraceActive(m.view(), calm(), grace));
    EXPECT_FALSE(hybridObserveOnlyGraceActive(m.view(), calm(5), grace));
    // Without a deadline there is no grace, so predictions act at once.
    EXPECT_FALSE(hybridObserveOnlyGraceActive(m.view(), calm(), std::nullopt));

    TelemetrySample fair = calm();
    fair.thermalState = ThermalPressureLevel::fair;
    EXPECT_TRUE(hybridObserveOnlyGraceActive(m.view(), fair, grace));
    TelemetrySample serious = calm();
    serious.thermalState = ThermalPressureLevel::serious;
    EXPECT_FALSE(hybridObserveOnlyGraceActive(m.view(), serious, grace));

    // CPU and GPU power at most min(max(0.45 x 10, 18), 28) = 18 W.
    TelemetrySample power = calm();
    // The limit applies to the sum, 14 + 4 = 18 W. The total power field keeps its calm 9 W, so it
    // is not what ends the grace at 18.1 W.
    power.cpuPowerW = 14;
    power.gpuPowerW = 4;
    EXPECT_TRUE(hybridObserveOnlyGraceActive(m.view(), power, grace));
    power.gpuPowerW = 4.1;
    EXPECT_FALSE(hybridObserveOnlyGraceActive(m.view(), power, grace));

    // Utilisation at most max(49 + 10, 40) = 59 %.
    TelemetrySample busy = calm();
    busy.gpuUtilPct = 59;
    EXPECT_TRUE(hybridObserveOnlyGraceActive(m.view(), busy, grace));
    busy.gpuUtilPct = 59.5;
    EXPECT_FALSE(hybridObserveOnlyGraceActive(m.view(), busy, grace));

    TelemetrySample warm = calm();
    // This leaves exactly 10 °C below the 90 °C boundary, which still counts as calm; 9.9 °C does
    // not.
    warm.cpuTempC = 80;
    EXPECT_TRUE(hybridObserveOnlyGraceActive(m.view(), warm, grace));
    warm.cpuTempC = 80.1;
    EXPECT_FALSE(hybridObserveOnlyGraceActive(m.view(), warm, grace));
}

// The weight of the new risk is the smaller of 0.5 and 1/sqrt(n). For n = 3 the root would give
// about 0.58, so the cap applies, and an empty window gets 0.5 as well instead of a division by
// zero. For n = 16 the weight is 0.25 and the result 0.15 + 0.15 = 0.30.
TEST(RiskEMA, WeighsTheNewRiskByAHalfInAShortWindowAndByOneOverRootNInALongOne) {
    EXPECT_DOUBLE_EQ(nextRiskEMA(0.2, 0.6, 0), 0.4);
    EXPECT_DOUBLE_EQ(nextRiskEMA(0.2, 0.6, 3), 0.4);
    EXPECT_DOUBLE_EQ(nextRiskEMA(0.2, 0.6, 16), 0.25 * 0.6 + 0.75 * 0.2);
    EXPECT_DOUBLE_EQ(nextRiskEMA(0.2, 0.6, 100), 0.1 * 0.6 + 0.9 * 0.2);
}

TEST(HybridRecovery, AStrictThrottleCountsForTwentySeconds) {
    // A throttle that never happened counts as recovered.
    EXPECT_TRUE(hybridRecoveredFromThrottle(std::nullopt, kT0));
    EXPECT_FALSE(hybridRecoveredFromThrottle(kT0, kT0 + Seconds(19)));
    EXPECT_FALSE(hybridRecoveredFromThrottle(kT0, kT0 + Seconds(19.99)));
    EXPECT_TRUE(hybridRecoveredFromThrottle(kT0, kT0 + Seconds(20)));
}

// The release test's view of the controller, with its own storage.
struct Controller {
    double tailSettlingBias = 0;
    double grantDeficitReleaseHoldBias = 0;
    std::optional<ControlDecision> lastDecision;
    std::vector<FanLimits> cachedFans{{0, 1200, 6000, 1300, 1300, true},
                                      {1, 1200, 6000, 1300, 1300, true}};
    QuiescentFanPairing pairing = QuiescentFanPairing::cachedReadings;

    // The values are listed in the member order of ReleaseView. Tests call this again after each
    // change to the fixture instead of keeping a view.
    ReleaseView view() const {
        return {tailSettlingBias, grantDeficitReleaseHoldBias, lastDecision, cachedFans, pairing};
    }
    void commanded(std::vector<double> rpm) {
        ControlDecision decision;
        decision.mode = ControlMode::quietHybrid;
        // The copy has to come before the move below, which leaves rpm without a dependable value.
        // Both lists end up with the same speeds.
        decision.requestedRPM = rpm;
        decision.clampedRPM = std::move(rpm);
        lastDecision = decision;
    }
};

TEST(HybridQuiescentFloor, NeedsTheMachineAtRestAndEveryCommandedFanNearItsMinimum) {
    Controller c;
    const TelemetrySample rest = calm();
    // No decision has been made yet, so there are no commanded speeds to compare and the floor is
    // not reached.
    EXPECT_FALSE(hybridHasReachedQuiescentFloor(c.view(), rest, 9, 30, 0));
    c.commanded({1320, 1300});
    EXPECT_TRUE(hybridHasReachedQuiescentFloor(c.view(), rest, 9, 30, 0));
    // One fan a single rpm past the accepted 1320 is enough to refuse, although the other sits at
    // 1300.
    c.commanded({1321, 1300});
    EXPECT_FALSE(hybridHasReachedQuiescentFloor(c.view(), rest, 9, 30, 0));
    c.commanded({1300, 1300});
    // From here the fans are well within the limit, and each check spoils one other input while
    // the rest keep their passing values.
    EXPECT_FALSE(hybridHasReachedQuiescentFloor(c.view(), rest, 9, 7.9, 0));
    EXPECT_FALSE(hybridHasReachedQuiescentFloor(c.view(), rest, 9, 30, 5.1));
    EXPECT_FALSE(hybridHasReachedQuiescentFloor(c.view(), rest, 2.9, 30, 0));
    TelemetrySample busy = rest;
    busy.cpuUtilPct = 18.5;
    EXPECT_FALSE(hybridHasReachedQuiescentFloor(c.view(), busy, 9, 30, 0));

    // With no cached fans there is nothing to compare, and that counts as not reached rather than
    // as trivially satisfied.
    c.cachedFans.clear();
    EXPECT_FALSE(hybridHasReachedQuiescentFloor(c.view(), rest, 9, 30, 0));
}

TEST(HybridQuiescentFloor,
     ThePreviewPairingCoversTheFansTheSampleListsAndNeedsACachedReadingForEach) {
    Controller c;
    c.pairing = QuiescentFanPairing::sampleFans;
    TelemetrySample rest = calm();
    rest.fanTargetRPM = {1300, 1300};
    c.commanded({1300, 1300});
    EXPECT_TRUE(hybridHasReachedQuiescentFloor(c.view(), rest, 9, 30, 0));
    c.commanded({1321, 1300});
    EXPECT_FALSE(hybridHasReachedQuiescentFloor(c.view(), rest, 9, 30, 0));

    // Three fans in the sample and the decision, two cached: the live pairing
    // compares two, the preview's finds a fan without a reading.
    rest.fanActualRPM = {1300, 1300, 1300};
    c.commanded({1300, 1300, 1300});
    EXPECT_FALSE(hybridHasReachedQuiescentFloor(c.view(), rest, 9, 30, 0));
    c.pairing = QuiescentFanPairing::cachedReadings;
    EXPECT_TRUE(hybridHasReachedQuiescentFloor(c.view(), rest, 9, 30, 0));

    c.pairing = QuiescentFanPairing::sampleFans;
    c.cachedFans.clear();
    EXPECT_FALSE(hybridHasReachedQuiescentFloor(c.view(), rest, 9, 30, 0));
}

TEST(HybridReleaseSafety, IsBlockedByThrottleConstraintSeriousPressureOrARisingTemperature) {
    const Machine m;
    Controller c;
    const TelemetrySample s = calm();
    // No decision has been commanded, so the quiescent floor cannot help, and these results come
    // from the ordinary conditions.
    EXPECT_TRUE(hybridReleaseIsSafe(m.view(), c.view(), s, 0.2, 0.0, true, false));
    EXPECT_FALSE(hybridReleaseIsSafe(m.view(), c.view(), s, 0.2, 0.0, false, false));
    EXPECT_FALSE(hybridReleaseIsSafe(m.view(), c.view(), s, 0.2, 0.0, true, true));
    EXPECT_TRUE(hybridReleaseIsSafe(m.view(), c.view(), s, 0.2, 0.02, true, false));
    EXPECT_FALSE(hybridReleaseIsSafe(m.view(), c.view(), s, 0.2, 0.021, true, false));
    TelemetrySample serious = s;
    serious.thermalState = ThermalPressureLevel::serious;
    EXPECT_FALSE(hybridReleaseIsSafe(m.view(), c.view(), serious, 0.2, 0.0, true, false));
}

TEST(HybridReleaseSafety, NeedsLowRiskLoadAndBiasesOrTheQuiescentFloor) {
    Machine m;
    m.snapshot = ControlContextSnapshot{};
    m.snapshot->quiescentTotalPowerW = 8;
    m.snapshot->quiescentSoCTempC = 50;
    Controller c;
    const TelemetrySample s = calm();
    // The fixture still has no decision, so until fans are commanded at the end every refusal is
    // one the quiescent floor cannot override.
    EXPECT_TRUE(hybridReleaseIsSafe(m.view(), c.view(), s, 0.36, 0, true, false));
    EXPECT_FALSE(hybridReleaseIsSafe(m.view(), c.view(), s, 0.37, 0, true, false));

    TelemetrySample loaded = s;
    loaded.totalPowerW = 35;
    EXPECT_TRUE(hybridReleaseIsSafe(m.view(), c.view(), loaded, 0.2, 0, true, false));
    loaded.totalPowerW = 35.1;
    EXPECT_FALSE(hybridReleaseIsSafe(m.view(), c.view(), loaded, 0.2, 0, true, false));

    TelemetrySample drifted = s;
    // This is 10.1 °C above the quiescent 50 °C and is refused, while the calm sample's 55 °C
    // passes.
    drifted.socTempC = 60.1;
    EXPECT_FALSE(hybridReleaseIsSafe(m.view(), c.view(), drifted, 0.2, 0, true, false));
    TelemetrySample near = s;
    near.cpuTempC = 84.6;
    EXPECT_FALSE(hybridReleaseIsSafe(m.view(), c.view(), near, 0.2, 0, true, false));

    c.tailSettlingBias = 0.19;
    EXPECT_FALSE(hybridReleaseIsSafe(m.view(), c.view(), s, 0.2, 0, true, false));
    c.tailSettlingBias = 0;
    c.grantDeficitReleaseHoldBias = 0.2;
    EXPECT_FALSE(hybridReleaseIsSafe(m.view(), c.view(), s, 0.2, 0, true, false));
    // At the quiescent floor the grant-deficit hold and the risk do not matter.
    c.commanded({1300, 1300});
    EXPECT_TRUE(hybridReleaseIsSafe(m.view(), c.view(), s, 0.9, 0, true, false));
}

TEST(HybridRelease, WaitsTwentyFourSecondsThenNeedsTwentyFourSafeTicksInARow) {
    HybridAuthorityState state;
    state.interventionStartedAt = kT0;
    Date now = kT0;
    int ticks = 0;
    // Safe throughout: nothing counts before 24 s.
    for (; (now - kT0).count() < 24; now += Seconds(0.25), ++ticks) {
        ASSERT_FALSE(advanceHybridRelease(state, now, false, true, true));
        ASSERT_EQ(state.releaseCandidateStreak, 0);
    }
    // This makes 23 safe ticks, one short of the 24 required. The same loop runs again after each
    // reset to show that the count restarts from zero and does not resume.
    for (int i = 1; i < 24; ++i, now += Seconds(0.25)) {
        ASSERT_FALSE(advanceHybridRelease(state, now, false, true, true)) << i;
    }
    // One unsafe tick starts the count again.
    EXPECT_FALSE(advanceHybridRelease(state, now, false, false, true));
    EXPECT_EQ(state.releaseCandidateStreak, 0);
    for (int i = 1; i < 24; ++i, now += Seconds(0.25)) {
        ASSERT_FALSE(advanceHybridRelease(state, now, false, true, true));
    }
    // The first flag clears the streak even though the tick is also reported safe.
    EXPECT_FALSE(advanceHybridRelease(state, now, true, true, true));
    EXPECT_EQ(state.releaseCandidateStreak, 0);
    for (int i = 1; i < 24; ++i, now += Seconds(0.25)) {
        ASSERT_FALSE(advanceHybridRelease(state, now, false, true, true));
    }
    EXPECT_TRUE(advanceHybridRelease(state, now, false, true, true));
    // A granted release leaves the streak standing; completing the release is what clears it.
    EXPECT_EQ(state.releaseCandidateStreak, 24);
}

TEST(HybridRelease, WithoutTheMinimumTheTwentyFourthSafeTickReleasesAtOnce) {
    HybridAuthorityState state;
    state.interventionStartedAt = kT0;
    for (int i = 1; i < 24; ++i) {
        ASSERT_FALSE(advanceHybridRelease(state, kT0 + Seconds(0.25 * i), false, true, false));
    }
    // The release comes 6 s after the intervention began, far short of 24 s, so with the last flag
    // false only the streak counts.
    EXPECT_TRUE(advanceHybridRelease(state, kT0 + Seconds(6), false, true, false));
}

TEST(HybridRelease, CompletingItRestartsTheStartupControllerAndEndsTheIntervention) {
    HybridAuthorityState state;
    state.interventionStartedAt = kT0;
    state.releaseCandidateStreak = 24;
    state.startupFloorTargets = {2000, 2000};
    state.postRecoveryProbeAbortCount = 1;
    StartupProgressState startup;
    startup.state = StartupControlState::steady;
    const Date now = kT0 + Seconds(40);
    // The streak, floor targets and startup state are set to non-default values above, so each
    // check below proves a real reset. Both startup times must move to the moment of release.
    completeHybridRelease(state, startup, now);
    EXPECT_FALSE(state.interventionStartedAt);
    EXPECT_EQ(state.releaseCandidateStreak, 0);
    EXPECT_TRUE(state.startupFloorTargets.empty());
    EXPECT_EQ(startup.state, StartupControlState::observe);
    EXPECT_EQ(startup.enteredAt, now);
    EXPECT_EQ(startup.lastChangeAt, now);
    // The probe's abort history is the live caller's to clear, not the preview's.
    EXPECT_EQ(state.postRecoveryProbeAbortCount, 1);
}

}  // namespace
}  // namespace ordax
