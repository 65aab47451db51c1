/*
 * Checks the rules that turn a control decision into event flags, and those that decide when a
 * constant fallback is reported. The flag tests build a two-fan context, take the policy's
 * decision without its boost and shift or relabel it, so that one chosen difference is left for
 * the flag code to find. The fallback tests run through a fixture that carries the reported
 * signature from call to call, since that carried value is what silences repeats.
 */
#include "control_loop/ControlEventFlags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control_loop/EstimatorFixtures.hpp"
#include "control_loop/StrictClockThrottleSignals.hpp"
#include "policy/ControlPolicyDecision.hpp"

namespace ordax {
namespace {

using test::calmSample;
using Flags = std::vector<ControlEventFlag>;

PolicyContext twoFanContext(double burstBoost) {
    PolicyContext context;
    context.sample = calmSample(0);
    context.mode = ControlMode::performance;
    context.fans = {FanLimits{0, 1200, 6000, 2000, 2000, false},
                    FanLimits{1, 1200, 6000, 2000, 2000, false}};
    context.externalBurstBoost = burstBoost;
    return context;
}

// The applied decision is the policy's own without the boost, shifted on one
// fan: the second evaluation then differs by exactly the shift.
ControlDecision shiftedDecision(const PolicyContext& context, double shiftRPM) {
    // The boost is removed from a copy, because the tests hand the caller's context, boost
    // included, on to the flag functions.
    PolicyContext withoutBoost = context;
    withoutBoost.externalBurstBoost = 0;
    ControlDecision decision = ControlPolicy::decide(withoutBoost);
    // The shift lands on the second fan, so a comparison that stopped at the first would miss it.
    // at() throws if the policy returned fewer than two targets.
    decision.clampedRPM.at(1) += shiftRPM;
    return decision;
}

// The limit is inclusive and ignores the sign: 139.9 raises nothing, while 140 and -140 both raise
// the flag.
TEST(BurstOverrideTest, FlagsADecisionTheBoostMovedBy140RPMOrMore) {
    const PolicyContext context = twoFanContext(0.2);
    ASSERT_EQ(ControlPolicy::decide(context).clampedRPM.size(), 2u);
    EXPECT_EQ(burstOverrideFlags(shiftedDecision(context, 139.9), context, 0.2), Flags{});
    EXPECT_EQ(burstOverrideFlags(shiftedDecision(context, 140), context, 0.2),
              Flags{ControlEventFlag::burstOverride});
    EXPECT_EQ(burstOverrideFlags(shiftedDecision(context, -140), context, 0.2),
              Flags{ControlEventFlag::burstOverride});
}

TEST(BurstOverrideTest, ABurstReasonNeedsAPositiveBoost) {
    const PolicyContext context = twoFanContext(0.2);
    // With a shift of 0 both decisions agree on both fans, so the reason text alone can raise the
    // flag. The same text with a boost of 0 raises nothing.
    ControlDecision decision = shiftedDecision(context, 0);
    decision.reason = "Bursty workload ramp detected";
    EXPECT_EQ(burstOverrideFlags(decision, context, 0.2), Flags{ControlEventFlag::burstOverride});
    EXPECT_EQ(burstOverrideFlags(decision, twoFanContext(0), 0), Flags{});
}

TEST(BurstOverrideTest, OnlyFanPositionsBothDecisionsHaveAreCompared) {
    const PolicyContext context = twoFanContext(0.2);
    ControlDecision longer = shiftedDecision(context, 0);
    // The third target has no partner in the two-fan evaluation, so even 9000 RPM counts as no
    // difference; the first two match exactly.
    longer.clampedRPM.push_back(9000);
    EXPECT_EQ(burstOverrideFlags(longer, context, 0.2), Flags{});
    ControlDecision empty = longer;
    empty.clampedRPM.clear();
    EXPECT_EQ(burstOverrideFlags(empty, context, 0.2), Flags{});
}

TEST(ControlEventFlagsTest, FlagsFollowTheirFixedOrder) {
    PolicyContext context = twoFanContext(0.2);
    context.sample.graphicsPerformanceLimitPct = 99.4;
    // The first member says that a warning was observed, the other four what it would have
    // changed. One effect is enough for the counterfactual flag.
    const PerformanceWarningCounterfactual takeover{true, true, false, false, false};
    // All six conditions hold at once, the burst one through a 200 RPM shift. Comparing whole
    // vectors checks the order as well as the content.
    EXPECT_EQ(controlEventFlags(shiftedDecision(context, 200), context, 0.2, {true, true},
                                systemConstraintFlag(context.sample), takeover),
              (Flags{ControlEventFlag::burstOverride, ControlEventFlag::startupHoldGuard,
                     ControlEventFlag::systemFloorGuard, ControlEventFlag::publicSystemConstraint,
                     ControlEventFlag::performanceWarningObserved,
                     ControlEventFlag::performanceWarningCounterfactual}));
}

TEST(ControlEventFlagsTest, EachFlagNeedsItsOwnCondition) {
    PolicyContext context = twoFanContext(0);
    // Neither a shift nor a boost is present, so burstOverride stays out of every row below.
    const ControlDecision decision = shiftedDecision(context, 0);
    const struct {
        const char* name;
        std::optional<double> graphicsLimit;
        GuardOutcome guards;
        PerformanceWarningCounterfactual counterfactual;
        Flags flags;
    } cases[]{
        {"nothing", std::nullopt, {}, {}, {}},
        {"graphics limit 99.5 is none", 99.5, {}, {}, {}},
        {"graphics limit 99.4", 99.4, {}, {}, {ControlEventFlag::publicSystemConstraint}},
        {"system floor alone",
         std::nullopt,
         {false, true},
         {},
         {ControlEventFlag::systemFloorGuard}},
        {"observed without effect",
         std::nullopt,
         {},
         {true, false, false, false, false},
         {ControlEventFlag::performanceWarningObserved}},
        {"effect without an observed warning",
         std::nullopt,
         {},
         {false, true, true, true, true},
         {}},
    };
    for (const auto& c : cases) {
        // Assigned on each pass, even when empty, so that a limit from an earlier row can't carry
        // over into the next.
        context.sample.graphicsPerformanceLimitPct = c.graphicsLimit;
        EXPECT_EQ(controlEventFlags(decision, context, 0, c.guards,
                                    systemConstraintFlag(context.sample), c.counterfactual),
                  c.flags)
            << c.name;
    }
}

struct FallbackFixture : ::testing::Test {
    ManualClock clock;
    // The report function gets this by reference and keeps the reported list in it. GoogleTest
    // builds a new fixture for each test, so it starts out empty.
    std::optional<std::string> signature;
    std::vector<RuntimeEvent> events;

    // The default of 40 entries lies well above the twelve a report needs, so tests that leave it
    // out see the signature logic alone.
    void decide(std::vector<std::string> fallbackFlags, std::size_t windowEntries = 40) {
        DecisionAttribution attribution;
        attribution.fallbackFlags = std::move(fallbackFlags);
        if (auto event =
                maybeReportFallbackAttribution(signature, attribution, windowEntries, clock)) {
            events.push_back(*event);
        }
    }
};

TEST_F(FallbackFixture, TheSameFallbacksAreReportedOncePerOrder) {
    // The first pass reports and the other 29 find the same signature, so one event is left.
    for (int tick = 0; tick < 30; ++tick) {
        decide({"a", "b"});
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "Constant fallback used: a,b");
    EXPECT_EQ(events[0].type, RuntimeEventType::constantFallbackUsed);
    EXPECT_EQ(events[0].level, EventLevel::warning);
    decide({"b", "a"});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].message, "Constant fallback used: b,a");
}

TEST_F(FallbackFixture, AYoungWindowReportsNothingUntilItHoldsTwelveEntries) {
    decide({"a", "b"}, 11);
    EXPECT_TRUE(events.empty());
    // The early call must leave no signature behind: had it stored "a,b", the call with 12 entries
    // would look like a repeat and stay silent.
    EXPECT_FALSE(signature);
    decide({"a", "b"}, 12);
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(FallbackFixture, ADecisionWithoutFallbacksMakesTheNextOneReportAgain) {
    decide({"a"});
    // An empty list reports nothing but resets the signature, which is why the second "a" counts
    // as new and brings the total to two.
    decide({});
    EXPECT_FALSE(signature);
    decide({"a"});
    EXPECT_EQ(events.size(), 2u);
}

}  // namespace
}  // namespace ordax
