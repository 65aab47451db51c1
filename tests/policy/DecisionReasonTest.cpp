/*
 * Pins down the text that reason() returns for a policy context and a risk breakdown, rule by
 * rule. One test runs a table of small setups, each applied to a fresh baseline, with values on,
 * just over or just under a rule's threshold. The other starts from a state in which the rules
 * hold together and switches them off in turn, so it checks the order in which they are tried. In
 * both, the compared string is the only evidence of which rule answered, so changing a wording, a
 * bound or the rule order shows up here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "policy/ControlPolicyDecision.hpp"

namespace ordax {
namespace {

using ControlPolicy::reason;

// Ordered comparisons with NaN are false, so the case that uses it passes only if the prediction
// rule treats a failed comparison as a warning. A plain check for "prediction at least 89" would
// stay silent.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Nothing learnt, performance mode, a cool machine: every rule is off, and the
// default boundary is the default model's 90 °C.
struct Evaluation {
    PolicyContext context;
    RiskBreakdown breakdown;

    // Both temperatures are set to 50, far below the 89 at which the prediction rule starts to
    // fire under the default boundary. Performance mode also keeps the recovery hold off until a
    // case picks a quiet mode.
    Evaluation() {
        context.mode = ControlMode::performance;
        breakdown.hotTemp = 50;
        breakdown.predTemp5s = 50;
    }

    // The text is worked out from the current fields on each call, so a test may change a field
    // and ask again.
    std::string text() const { return reason(context, breakdown); }
};

// Only the warning threshold differs from the defaults. Cases that need a burst bar of their own
// add the feature weight afterwards.
AdaptiveControllerParameters parametersWithThreshold(double threshold) {
    AdaptiveControllerParameters params;
    params.warningThreshold = threshold;
    return params;
}

// Starts from the default model so that fields a case doesn't care about keep their usual values.
// The name matters because the pre-ramp text quotes it.
AdaptiveLeadModel adaptiveModel(const std::string& name, double threshold) {
    AdaptiveLeadModel model = Defaults::defaultAdaptiveModel();
    model.predictorName = name;
    model.warningThreshold = threshold;
    return model;
}

// One table row: setUp changes a baseline Evaluation in place, and name is printed only when the
// comparison fails.
struct ReasonCase {
    const char* name;
    std::function<void(Evaluation&)> setUp;
    std::string expected;
};

TEST(DecisionReasonTest, EachRuleGivesItsOwnTextAtItsThreshold) {
    const std::vector<ReasonCase> cases{
        {"nothing holds", [](Evaluation&) {}, "Below boundary, holding fan band"},
        // 1: the bar is the default warning threshold 0.56 without learnt state.
        {"burst at the default bar", [](Evaluation& e) { e.breakdown.burstComponent = 0.56; },
         "Bursty workload ramp detected"},
        {"burst under the default bar", [](Evaluation& e) { e.breakdown.burstComponent = 0.55; },
         "Below boundary, holding fan band"},
        {"learnt burst bar",
         [](Evaluation& e) {
             // The threshold of 0.9 is far above the burst of 0.3, so the case passes only if the
             // bar comes from the burstActivationRisk weight. The parameters must be assigned
             // before the arrow on the next line can reach into them.
             e.context.adaptiveControllerParameters = parametersWithThreshold(0.9);
             e.context.adaptiveControllerParameters->riskFeatureWeights = {
                 {"burstActivationRisk", 0.3}};
             e.breakdown.burstComponent = 0.3;
         },
         "Bursty workload ramp detected"},
        {"a negative bar makes any burst count",
         [](Evaluation& e) {
             // The burst is deliberately not set: its starting value alone has to reach the bar of
             // -0.2.
             e.context.adaptiveControllerParameters = parametersWithThreshold(0.9);
             e.context.adaptiveControllerParameters->riskFeatureWeights = {
                 {"burstActivationRisk", -0.2}};
         },
         "Bursty workload ramp detected"},
        {"a bar above 1 needs a full burst",
         [](Evaluation& e) {
             e.context.adaptiveControllerParameters = parametersWithThreshold(0.9);
             e.context.adaptiveControllerParameters->riskFeatureWeights = {
                 {"burstActivationRisk", 1.5}};
             e.breakdown.burstComponent = 0.99;
         },
         "Below boundary, holding fan band"},
        {"the adaptive model's threshold is the bar before the learnt one",
         [](Evaluation& e) {
             // Both sources are present. A burst of 0.3 reaches the model's 0.3 but not the learnt
             // 0.9, so the text shows which one was used.
             e.context.adaptiveModel = adaptiveModel("thermal-only", 0.3);
             e.context.adaptiveControllerParameters = parametersWithThreshold(0.9);
             e.breakdown.burstComponent = 0.3;
         },
         "Bursty workload ramp detected"},
        // 2
        {"constraint with a summary",
         [](Evaluation& e) {
             // The component decides whether the rule fires, here exactly at its inclusive bound
             // of 0.25, while the sample's speed limit supplies the detail after the colon.
             e.context.sample.cpuSpeedLimitPct = 75;
             e.breakdown.systemConstraintComponent = 0.25;
         },
         "System constraint: CPU speed 75%"},
        {"constraint without a summary",
         [](Evaluation& e) { e.breakdown.systemConstraintComponent = 0.25; },
         "System performance constraint active"},
        {"constraint under 0.25",
         [](Evaluation& e) {
             // The speed limit is still reduced, yet a component of 0.249 keeps the rule off: the
             // sample alone doesn't trigger it.
             e.context.sample.cpuSpeedLimitPct = 75;
             e.breakdown.systemConstraintComponent = 0.249;
         },
         "Below boundary, holding fan band"},
        // 3
        {"grant deficit", [](Evaluation& e) { e.breakdown.grantDeficitComponent = 0.5; },
         "GPU grant deficit under load"},
        {"small grant deficit", [](Evaluation& e) { e.breakdown.grantDeficitComponent = 0.49; },
         "Below boundary, holding fan band"},
        // 4
        {"quiet recovery hold",
         [](Evaluation& e) {
             // Both values sit just above their bounds: 0.2 over 0.18 and 55.5 over 55.
             e.context.mode = ControlMode::quiet;
             e.context.externalGrantDeficitReleaseHoldBias = 0.2;
             e.context.sample.gpuUtilPct = 55.5;
         },
         "GPU grant-deficit recovery hold"},
        {"quiet hybrid recovery hold",
         [](Evaluation& e) {
             e.context.mode = ControlMode::quietHybrid;
             e.context.externalGrantDeficitReleaseHoldBias = 0.19;
             e.context.sample.gpuUtilPct = 90;
         },
         "GPU grant-deficit recovery hold"},
        {"recovery hold needs GPU load over 55",
         [](Evaluation& e) {
             // The load bound is strict, so exactly 55 doesn't count even though the bias of 0.2
             // is enough.
             e.context.mode = ControlMode::quiet;
             e.context.externalGrantDeficitReleaseHoldBias = 0.2;
             e.context.sample.gpuUtilPct = 55;
         },
         "Below boundary, holding fan band"},
        {"recovery hold needs a bias over 0.18",
         [](Evaluation& e) {
             e.context.mode = ControlMode::quiet;
             e.context.externalGrantDeficitReleaseHoldBias = 0.18;
             e.context.sample.gpuUtilPct = 90;
         },
         "Below boundary, holding fan band"},
        {"no recovery hold in performance mode",
         [](Evaluation& e) {
             // Bias and load are both well past their bounds, which leaves the baseline's
             // performance mode as the only thing holding the rule off.
             e.context.externalGrantDeficitReleaseHoldBias = 0.9;
             e.context.sample.gpuUtilPct = 90;
         },
         "Below boundary, holding fan band"},
        // 5, 6
        {"tail settling", [](Evaluation& e) { e.breakdown.tailSuppressionComponent = 0.45; },
         "Load tail settling"},
        {"thermal debt", [](Evaluation& e) { e.breakdown.thermalDebtComponent = 0.05; },
         "Pre-cooling sustained high-watt load"},
        {"little thermal debt", [](Evaluation& e) { e.breakdown.thermalDebtComponent = 0.049; },
         "Below boundary, holding fan band"},
        // 7, 8
        {"named adaptive pre-ramp",
         [](Evaluation& e) {
             e.context.adaptiveModel = adaptiveModel("thermal-only", 0.5);
             e.breakdown.score = 0.5;
         },
         "Adaptive thermal-only boundary pre-ramp"},
        {"adaptive model under its threshold",
         [](Evaluation& e) {
             // 0.49 misses the model's 0.5 but is over 0.4, so the decision falls through to the
             // later heat load text rather than to the holding text.
             e.context.adaptiveModel = adaptiveModel("thermal-only", 0.5);
             e.breakdown.score = 0.49;
         },
         "Heat load rising below boundary"},
        {"an adaptive model hides the learnt threshold",
         [](Evaluation& e) {
             // A score of 0.5 would pass the learnt 0.1, but the model's 0.9 is the one that
             // applies, so no pre-ramp is reported.
             e.context.adaptiveModel = adaptiveModel("thermal-only", 0.9);
             e.context.adaptiveControllerParameters = parametersWithThreshold(0.1);
             e.breakdown.score = 0.5;
         },
         "Heat load rising below boundary"},
        {"unnamed pre-ramp at the default threshold",
         [](Evaluation& e) { e.breakdown.score = 0.56; }, "Adaptive boundary pre-ramp"},
        {"unnamed pre-ramp at the learnt threshold",
         [](Evaluation& e) {
             e.context.adaptiveControllerParameters = parametersWithThreshold(0.3);
             e.breakdown.score = 0.3;
         },
         "Adaptive boundary pre-ramp"},
        // 9
        {"prediction one degree under the boundary",
         [](Evaluation& e) { e.breakdown.predTemp5s = 89; },
         "Predicted thermal boundary within 5s"},
        {"prediction further under the boundary",
         [](Evaluation& e) { e.breakdown.predTemp5s = 88.9; }, "Below boundary, holding fan band"},
        {"the estimate's median is the boundary",
         [](Evaluation& e) {
             // The median is the third value, 78, so a prediction of 77 is exactly one degree
             // under it. With 80 or the default 90 as the boundary, the rule would need 79 or 89
             // and stay off.
             e.context.throttleBoundaryEstimate = ThrottleBoundaryEstimate{80, 75, 78, 1, 10, {}};
             e.breakdown.predTemp5s = 77;
         },
         "Predicted thermal boundary within 5s"},
        {"an unknown prediction warns", [](Evaluation& e) { e.breakdown.predTemp5s = nan; },
         "Predicted thermal boundary within 5s"},
        // 10, 11
        {"droop", [](Evaluation& e) { e.breakdown.droopComponent = 0.21; },
         "Frequency droop under load"},
        {"droop of exactly 0.2", [](Evaluation& e) { e.breakdown.droopComponent = 0.2; },
         "Below boundary, holding fan band"},
        {"soft cap", [](Evaluation& e) { e.breakdown.softCapComponent = 0.35; },
         "SoC soft-cap guardrail"},
        {"small soft cap", [](Evaluation& e) { e.breakdown.softCapComponent = 0.34; },
         "Below boundary, holding fan band"},
        // 12 to 14, with the pre-ramp threshold out of the way
        {"score over 0.75",
         [](Evaluation& e) {
             // With the default threshold of 0.56, a score of 0.76 would already be answered by
             // the pre-ramp rule, which comes earlier.
             e.context.adaptiveControllerParameters = parametersWithThreshold(0.95);
             e.breakdown.score = 0.76;
         },
         "Approaching learned thermal boundary"},
        {"score of exactly 0.75",
         [](Evaluation& e) {
             // The 0.75 bound is strict, so the score drops to the next rule, which needs more
             // than 0.4.
             e.context.adaptiveControllerParameters = parametersWithThreshold(0.95);
             e.breakdown.score = 0.75;
         },
         "Heat load rising below boundary"},
        {"score over 0.4", [](Evaluation& e) { e.breakdown.score = 0.41; },
         "Heat load rising below boundary"},
        {"score of exactly 0.4", [](Evaluation& e) { e.breakdown.score = 0.4; },
         "Below boundary, holding fan band"},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so no setting leaks from one case into the next.
        Evaluation evaluation;
        c.setUp(evaluation);
        EXPECT_EQ(evaluation.text(), c.expected) << c.name;
    }
}

// The steps build on each other: a rule switched off stays off, so each expected text depends on
// all the changes before it.
TEST(DecisionReasonTest, TheEarliestHoldingRuleWins) {
    // Every rule holds at first; switching them off one at a time in rule order
    // must reveal each next text.
    Evaluation e;
    // The recovery hold needs a quiet mode, so the baseline's performance mode has to be replaced.
    e.context.mode = ControlMode::quiet;
    e.context.sample.cpuSpeedLimitPct = 75;
    e.context.sample.gpuUtilPct = 90;
    e.context.externalGrantDeficitReleaseHoldBias = 0.5;
    // The threshold of 0.7 lies under both the burst of 0.9 and the score of 0.8, so this one
    // model lets the burst and the pre-ramp rules hold.
    e.context.adaptiveModel = adaptiveModel("mixed-feature", 0.7);
    e.breakdown = RiskBreakdown{};
    e.breakdown.burstComponent = 0.9;
    e.breakdown.systemConstraintComponent = 0.5;
    e.breakdown.grantDeficitComponent = 0.9;
    e.breakdown.tailSuppressionComponent = 0.9;
    e.breakdown.thermalDebtComponent = 0.2;
    // 0.8 satisfies three rules at once: the pre-ramp at 0.7, the one over 0.75 and the one over
    // 0.4.
    e.breakdown.score = 0.8;
    e.breakdown.predTemp5s = 95;
    e.breakdown.droopComponent = 0.5;
    e.breakdown.softCapComponent = 0.5;

    // The lambdas capture e by reference and must run in this order. The pre-ramp is switched off
    // by raising the model's threshold to 0.9 rather than lowering the score, because the score of
    // 0.8 is still needed for the "Approaching" text. Only then does the score fall, first to 0.5,
    // which is still over 0.4, and finally to 0.
    const std::vector<std::pair<std::function<void()>, std::string>> steps{
        {[] {}, "Bursty workload ramp detected"},
        {[&] { e.breakdown.burstComponent = 0; }, "System constraint: CPU speed 75%"},
        {[&] { e.breakdown.systemConstraintComponent = 0; }, "GPU grant deficit under load"},
        {[&] { e.breakdown.grantDeficitComponent = 0; }, "GPU grant-deficit recovery hold"},
        {[&] { e.context.externalGrantDeficitReleaseHoldBias = 0; }, "Load tail settling"},
        {[&] { e.breakdown.tailSuppressionComponent = 0; }, "Pre-cooling sustained high-watt load"},
        {[&] { e.breakdown.thermalDebtComponent = 0; }, "Adaptive mixed-feature boundary pre-ramp"},
        {[&] { e.context.adaptiveModel->warningThreshold = 0.9; },
         "Predicted thermal boundary within 5s"},
        {[&] { e.breakdown.predTemp5s = 60; }, "Frequency droop under load"},
        {[&] { e.breakdown.droopComponent = 0; }, "SoC soft-cap guardrail"},
        {[&] { e.breakdown.softCapComponent = 0; }, "Approaching learned thermal boundary"},
        {[&] { e.breakdown.score = 0.5; }, "Heat load rising below boundary"},
        {[&] { e.breakdown.score = 0; }, "Below boundary, holding fan band"},
    };
    // The change is applied before the text is read; the first one is empty, so the starting state
    // is checked too.
    for (const auto& [change, expected] : steps) {
        change();
        EXPECT_EQ(e.text(), expected);
    }
}

}  // namespace
}  // namespace ordax
