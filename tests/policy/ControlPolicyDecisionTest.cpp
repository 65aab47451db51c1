/*
 * Checks the fan decision from end to end: context in, then risk score, fan fraction, holds and
 * leash, requested RPM, smoothing, and the final clamp to each fan's range. Context builders
 * silence the weighted risk features so that a test can set the score directly and work out the
 * expected fraction by hand. Fixed tables cover thresholds, texts and the order of the recorded
 * constraints, while the closing tests feed in random and unusable contexts and check bounds
 * alone. The previous decision is the one piece of state carried between decisions, so tests that
 * examine smoothing or a hold supply it themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "policy/ControlPolicy.hpp"
#include "shared/Json.hpp"

namespace ordax {
namespace {

using namespace ControlPolicy;

// Used as a reading that no sampler could make, to check that it does not spread into the targets.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// A fixed moment instead of the real clock, so results do not depend on when the tests run.
const Date now = dateFromReferenceSeconds(787000000.0);

// A cool machine at rest with one 1200..6000 RPM fan and nothing learnt.
PolicyContext restingContext(ControlMode mode) {
    // Both clocks sit at the model's own baselines, so no frequency drop adds to the risk. Learnt
    // state, previous decision and external biases are left at their defaults for the tests to
    // fill in.
    PolicyContext context;
    context.sample.timestamp = now;
    context.sample.cpuTempC = 45;
    context.sample.gpuTempC = 42;
    context.sample.socTempC = 44;
    context.sample.pFreqMHz = context.model.baselinePFreqMHz;
    context.sample.gpuFreqMHz = context.model.baselineGPUFreqMHz;
    context.mode = mode;
    context.fans = {FanLimits{0, 1200, 6000, 1200, 1200, true}};
    return context;
}

// With all nine weights at 0 the adaptive path adds nothing, so the score is
// exactly the external burst boost: the tests below set the risk through it.
AdaptiveLeadModel silentAdaptiveModel() {
    // The fan curve and the warning threshold are kept from the defaults; expected values below
    // rely on that curve and on a threshold of 0.56.
    AdaptiveLeadModel model = Defaults::defaultAdaptiveModel();
    for (double* weight :
         {&model.hotTempWeight, &model.tempSlopeWeight, &model.totalPowerWeight,
          &model.powerRampWeight, &model.cpuUtilWeight, &model.gpuUtilWeight,
          &model.pFreqDropWeight, &model.gpuFreqDropWeight, &model.gpuFreqRampWeight}) {
        *weight = 0;
    }
    return model;
}

// Replaces the whole adaptive model, so a test that wants other weights must set them afterwards.
// The temperature path is separate from this score and still reacts to the sample's temperatures.
PolicyContext contextAtRisk(ControlMode mode, double risk) {
    PolicyContext context = restingContext(mode);
    context.adaptiveModel = silentAdaptiveModel();
    context.externalBurstBoost = risk;
    return context;
}

// Trusted: eight observations, 0.8 °C wide, p10 close to the model's 90 °C.
ThrottleBoundaryEstimate trustedEstimate(double p10 = 88, double uncertainty = 0.8) {
    // The second field is the p10 that the trust check and the target use. The other two
    // temperatures just keep a fixed distance from it.
    return ThrottleBoundaryEstimate{p10 + 2, p10, p10 + 3, uncertainty, 8, now};
}

// Only the scale of the temperature path varies. The excess over the target is divided by it, so 5
// °C over on a scale of 10 gives 0.5, and a large scale all but mutes that path.
AdaptiveNormalizerState learntNormalizers(double tempHeadroomScale) {
    return AdaptiveNormalizerState{tempHeadroomScale, 1, 50, 40, 400, 50, now, 8};
}

// The copy into requestedRPM has to come first, because the line after it moves the vector away.
// The number of entries matters as well: the holds compare it with the number of fans.
ControlDecision previousDecisionAt(std::vector<double> clampedRPM, double risk = 0) {
    ControlDecision previous;
    previous.mode = ControlMode::quiet;
    previous.requestedRPM = clampedRPM;
    previous.clampedRPM = std::move(clampedRPM);
    previous.risk = risk;
    return previous;
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Turns the first fan's requested RPM back into the fraction that produced it, before smoothing.
// With a cap ratio of 0.75 the span is 1200 to 4500, so 2850 RPM gives 1650 / 3300 = 0.5. The cap
// must lie above the minimum, or the divisor is 0.
double fractionOf(const ControlDecision& decision, const FanLimits& fan, double capRatio = 1) {
    const double cap = std::max(capRatio * fan.maxRPM, fan.minRPM);
    return (decision.requestedRPM.at(0) - fan.minRPM) / (cap - fan.minRPM);
}

// Three answers come before any curve, in this order: system mode, no fans, serious or critical
// pressure. The rows that combine two of them pin that order.
TEST(ControlPolicyDecisionTest, EarlyAnswersCarryFixedTextsAndNoAttribution) {
    const struct {
        const char* name;
        ControlMode mode;
        bool fans;
        ThermalPressureLevel thermal;
        std::string reason;
        double confidence;
        std::vector<double> targets;
        // Under emergency cooling the risk is reported as 1 whatever the score says; in the other
        // rows the decision must carry the same value that riskScore gives for the context.
        bool riskIsOne;
    } cases[]{
        {"system mode",
         ControlMode::systemAuto,
         true,
         ThermalPressureLevel::nominal,
         "System mode: no fan writes",
         1.0,
         {},
         false},
        {"system mode without fans",
         ControlMode::systemAuto,
         false,
         ThermalPressureLevel::nominal,
         "System mode: no fan writes",
         1.0,
         {},
         false},
        {"system mode comes before thermal pressure",
         ControlMode::systemAuto,
         true,
         ThermalPressureLevel::critical,
         "System mode: no fan writes",
         1.0,
         {},
         false},
        {"no fans",
         ControlMode::quiet,
         false,
         ThermalPressureLevel::nominal,
         "No fan telemetry available",
         0.2,
         {},
         false},
        {"no fans comes before thermal pressure",
         ControlMode::performance,
         false,
         ThermalPressureLevel::serious,
         "No fan telemetry available",
         0.2,
         {},
         false},
        {"serious pressure in quiet mode goes to the quiet cap",
         ControlMode::quiet,
         true,
         ThermalPressureLevel::serious,
         "Thermal pressure serious/critical: emergency cooling",
         1.0,
         {4500},
         true},
        {"critical pressure in performance mode goes to the maximum",
         ControlMode::performance,
         true,
         ThermalPressureLevel::critical,
         "Thermal pressure serious/critical: emergency cooling",
         1.0,
         {6000},
         true},
    };
    for (const auto& c : cases) {
        PolicyContext context = restingContext(c.mode);
        context.sample.thermalState = c.thermal;
        if (!c.fans) {
            context.fans.clear();
        }
        const ControlDecision decision = decide(context);
        EXPECT_EQ(decision.mode, c.mode) << c.name;
        EXPECT_EQ(decision.reason, c.reason) << c.name;
        EXPECT_EQ(decision.confidence, c.confidence) << c.name;
        // An early answer is not smoothed, so requested and clamped targets are the same. The
        // emergency value in quiet mode is 0.75 × 6000 = 4500.
        EXPECT_EQ(decision.requestedRPM, c.targets) << c.name;
        EXPECT_EQ(decision.clampedRPM, c.targets) << c.name;
        EXPECT_EQ(decision.risk, c.riskIsOne ? 1.0 : riskScore(context)) << c.name;
        EXPECT_FALSE(decision.attribution.has_value()) << c.name;
    }
}

// With no learnt state the decision must still work and must say which defaults it fell back on,
// so a reader of the attribution can tell learnt from default behaviour.
TEST(ControlPolicyDecisionTest, NothingLearntNamesEveryFallback) {
    PolicyContext context = restingContext(ControlMode::performance);
    // 88 °C against the default boundary of 90 with the default margin of 3:
    // one degree over the 87 °C target, on an instantaneous headroom scale of 2.
    context.sample.cpuTempC = 88;
    const ControlDecision decision = decide(context);
    ASSERT_TRUE(decision.attribution.has_value());
    const DecisionAttribution& attribution = *decision.attribution;
    // The flags are expected in alphabetical order and are compared as a whole, so a new fallback
    // has to be added here at its sorted place.
    EXPECT_EQ(attribution.fallbackFlags,
              (std::vector<std::string>{"adaptive_model_missing", "hysteresis_defaults",
                                        "normalizer_fallback", "ramp_defaults"}));
    EXPECT_EQ(attribution.constraintsApplied.front(), "controller_params_only");
    EXPECT_EQ(attribution.constraintsApplied.back(), "fan_physical_clamp");
    EXPECT_DOUBLE_EQ(attribution.tempPathContribution, 0.5);
    // The attribution must hold the same components and normalizers as a separate call to
    // riskBreakdown, so the explanation shown matches the score that was used.
    EXPECT_EQ(attribution.riskComponents, riskBreakdown(context).riskComponents);
    EXPECT_EQ(attribution.normalizersUsed, riskBreakdown(context).normalizersUsed);
    EXPECT_EQ(decision.reason, reason(context, riskBreakdown(context)));
}

TEST(ControlPolicyDecisionTest, LearntStateIsNamedAsConstraintsInOrder) {
    // Quiet mode with everything learnt, a settling load tail, a previous
    // decision at the fan minimum and a public CPU speed limit.
    PolicyContext context = contextAtRisk(ControlMode::quiet, 0.95);
    context.adaptiveNormalizerState = learntNormalizers(10);
    context.adaptiveControllerParameters = AdaptiveControllerParameters{};
    context.adaptiveControllerParameters->warningThreshold = 0.56;
    context.externalTailSettlingBias = 0.9;
    // 1200 RPM is the fan's minimum, a previous fraction of 0. With one entry for one fan the hold
    // may use it.
    context.previousDecision = previousDecisionAt({1200});
    context.sample.cpuSpeedLimitPct = 75;

    const ControlDecision decision = decide(context);
    ASSERT_TRUE(decision.attribution.has_value());
    // The list follows the order in which the steps are applied, and the comparison is exact, so
    // moving a step inside the decision shows up here.
    EXPECT_EQ(decision.attribution->constraintsApplied,
              (std::vector<std::string>{
                  "adaptive_curve_cap", "adaptive_merge", "quiet_load_collapse_attenuation",
                  "quiet_load_collapse_hold", "public_system_constraint", "adaptive_hysteresis",
                  "adaptive_ramp", "fan_physical_clamp"}));
    EXPECT_TRUE(decision.attribution->fallbackFlags.empty());
    // The hold takes the fans back to where they were.
    EXPECT_EQ(decision.requestedRPM, (std::vector<double>{1200}));
}

TEST(ControlPolicyDecisionTest, TrustedEstimateSetsBoundaryAndMargin) {
    const struct {
        const char* name;
        std::optional<ThrottleBoundaryEstimate> estimate;
        bool trusted;
        double confidence;
    } cases[]{
        {"none", std::nullopt, false, 0},
        {"narrow and well observed", trustedEstimate(88, 0.8), true, 1.0},
        {"3 °C wide", trustedEstimate(88, 3.0), true, 0.55 + 0.35 * 1.5 / 3.7 + 0.1},
        {"3.6 °C wide is still trusted", trustedEstimate(88, 3.6), true,
         0.55 + 0.35 * 0.9 / 3.7 + 0.1},
        {"wider than 3.6 °C", trustedEstimate(88, 3.7), false, 0.55 + 0.35 * 0.8 / 3.7 + 0.1},
        {"p10 exactly 14 °C under the model", trustedEstimate(76, 0.8), true, 1.0},
        {"p10 further under the model", trustedEstimate(75.9, 0.8), false, 0.9},
        {"three observations", ThrottleBoundaryEstimate{88, 86, 87, 0.8, 3, now}, false,
         0.55 * 0.375 + 0.35 + 0.1},
        {"four observations", ThrottleBoundaryEstimate{88, 86, 87, 0.8, 4, now}, true,
         0.55 * 0.5 + 0.35 + 0.1},
        {"nothing observed", ThrottleBoundaryEstimate{88, 86, 87, 5, 0, now}, false, 0.1},
    };
    // The default model puts the boundary at 90 °C, which is why a p10 of 76 is just close enough
    // and 75.9 is not.
    const LearnedModel model = Defaults::defaultModel();
    for (const auto& c : cases) {
        EXPECT_EQ(isTrustedBoundaryEstimate(c.estimate, model), c.trusted) << c.name;
        EXPECT_NEAR(boundaryConfidence(c.estimate, model), c.confidence, 1e-12) << c.name;
    }
    // Confirms the rounded confidence 0.55 + 0.1419 + 0.1 that the margin worked out further down
    // is based on.
    EXPECT_NEAR(boundaryConfidence(trustedEstimate(88, 3.0), model), 0.7919, 1e-4);

    // The margin reaches the decision through the temperature path: a trusted
    // estimate with p10 80 °C and 0.8 °C uncertainty puts the target at
    // 80 − (3 + 1.0 × 0.8 × 1.2) = 76.04 °C; 81.04 °C on a headroom scale of 10 is half way.
    PolicyContext context = restingContext(ControlMode::performance);
    // The boost stays unset and the path is read from the attribution, so the risk score does not
    // influence the values checked here.
    context.throttleBoundaryEstimate = trustedEstimate(80, 0.8);
    context.adaptiveNormalizerState = learntNormalizers(10);
    context.sample.cpuTempC = 81.04;
    EXPECT_NEAR(decide(context).attribution->tempPathContribution, 0.5, 1e-9);
    // 3 °C wide: margin 3 + 0.7919 × 3 × 1.2 = 5.8508, target 74.149 °C.
    context.throttleBoundaryEstimate = trustedEstimate(80, 3.0);
    // The target is rounded to four decimals, which explains the wider tolerance. Five degrees
    // over it on a scale of 10 should again be half way.
    context.sample.cpuTempC = 74.1492 + 5;
    EXPECT_NEAR(decide(context).attribution->tempPathContribution, 0.5, 1e-4);
}

// The offset is added to the temperature margin. 60 °C against a quiet 50 gives 1.0, and a heating
// value of 0.005 gives 0.65. With 80 °C and 0.01 the sum would pass the upper limit, so 2.5 is
// returned; strong negative heating stops at -1.
TEST(ControlPolicyDecisionTest, WarmOrFastHeatingSoCWidensTheMargin) {
    const struct {
        const char* name;
        std::optional<ControlContextSnapshot> snapshot;
        double socTemp;
        double offset;
    } cases[]{
        {"no snapshot", std::nullopt, 80, 0},
        {"ten degrees over quiet", ControlContextSnapshot{50, 6, 0, 1, now}, 60, 1.0},
        {"heating per watt", ControlContextSnapshot{50, 6, 0.005, 1, now}, 50, 0.65},
        {"at most 2.5", ControlContextSnapshot{50, 6, 0.01, 1, now}, 80, 2.5},
        {"at least -1", ControlContextSnapshot{50, 6, -0.05, 1, now}, 50, -1},
    };
    for (const auto& c : cases) {
        PolicyContext context = restingContext(ControlMode::performance);
        context.controlContextSnapshot = c.snapshot;
        context.sample.socTempC = c.socTemp;
        EXPECT_NEAR(contextAwareMarginOffset(context, riskBreakdown(context)), c.offset, 1e-12)
            << c.name;
    }
}

// Between two knots the fraction is linear: 0.585 lies 0.135 past the knot at 0.45, and the
// fraction has risen by 0.13 from 0.42. Outside the knots the end value is held instead of
// extended, and the result is kept within 0..1.
TEST(ControlPolicyDecisionTest, FanCurveInterpolatesBetweenKnotsSortedByRisk) {
    const std::vector<FanCurveKnot> curve = Defaults::defaultAdaptiveModel().fanCurveKnots;
    // The same four knots in another order must give the same fraction, so callers need not sort
    // what they store.
    const std::vector<FanCurveKnot> shuffled{curve[2], curve[0], curve[3], curve[1]};
    const struct {
        const char* name;
        std::vector<FanCurveKnot> knots;
        double risk;
        double fraction;
    } cases[]{
        {"first knot", curve, 0, 0.2},
        {"on a knot", curve, 0.45, 0.42},
        {"half way along a segment", curve, 0.585, 0.55},
        {"last knot", curve, 1, 1},
        {"stored out of order", shuffled, 0.585, 0.55},
        {"below the first knot", {{0.2, 0.3}, {0.8, 0.9}}, 0.1, 0.3},
        {"above the last knot", {{0.2, 0.3}, {0.8, 0.9}}, 0.9, 0.9},
        {"clamped to 0..1", {{0.2, -0.5}, {0.8, 1.5}}, 0.9, 1},
        {"no knots: the risk itself", {}, 0.37, 0.37},
        {"no knots: the risk clamped", {}, 1.4, 1},
        {"one knot", {{0.5, 0.6}}, 0.1, 0.6},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(fanTargetFraction(c.risk, c.knots), c.fraction, 1e-12) << c.name;
    }
}

// Confidence is 0.45 + 0.55 × score: 0.45 at rest, 0.725 at a score of 0.5 and exactly 1 at the
// top. It follows the risk, not the trust in the boundary estimate.
TEST(ControlPolicyDecisionTest, ConfidenceRisesWithTheScore) {
    PolicyContext context = contextAtRisk(ControlMode::performance, 0);
    EXPECT_EQ(decide(context).confidence, 0.45);
    context.externalBurstBoost = 0.5;
    EXPECT_DOUBLE_EQ(decide(context).confidence, 0.45 + 0.55 * 0.5);
    context.externalBurstBoost = 1;
    EXPECT_EQ(decide(context).confidence, 1.0);
    EXPECT_EQ(decide(context).risk, 1.0);
}

TEST(ControlPolicyDecisionTest, QuietModeWithoutAnEstimateFollowsTheCurveOnlyAboveTheThreshold) {
    // Without an estimate the boundary confidence is 0: under the warning
    // threshold both paths give 0, above it the ceiling climbs from 0 at the
    // threshold to 1 at risk 1.
    const std::vector<FanCurveKnot> curve = Defaults::defaultAdaptiveModel().fanCurveKnots;
    // The values lie on both sides of the threshold and on it: at 0.55 and 0.56 the ceiling is 0,
    // at 0.7 it is 0.14 / 0.44, about 0.318.
    for (const double risk : {0.0, 0.3, 0.55, 0.56, 0.7, 0.78}) {
        PolicyContext context = contextAtRisk(ControlMode::quiet, risk);
        context.sample.cpuTempC = 70;  // warm, but the temperature path needs confidence
        const ControlDecision decision = decide(context);
        const double ceiling = risk > 0.56 ? (risk - 0.56) / 0.44 : 0;
        // The ratio of 0.75 is the quiet cap. Without it the fraction would be measured against
        // 6000 RPM and come out too small.
        EXPECT_NEAR(fractionOf(decision, context.fans[0], 0.75),
                    fanTargetFraction(risk, curve) * ceiling, 1e-9)
            << risk;
        EXPECT_EQ(decision.attribution->tempPathContribution, 0) << risk;
    }
}

TEST(ControlPolicyDecisionTest, QuietCurveIsDampedBelowTheThreshold) {
    // With full confidence the ceiling is 1, and under the threshold the curve
    // is scaled by (risk / w)^(2 − w).
    PolicyContext context = contextAtRisk(ControlMode::quiet, 0.28);
    context.throttleBoundaryEstimate = trustedEstimate(88, 0.8);
    const double expected =
        fanTargetFraction(0.28, Defaults::defaultAdaptiveModel().fanCurveKnots) *
        std::pow(0.5, 2 - 0.56);
    EXPECT_NEAR(fractionOf(decide(context), context.fans[0], 0.75), expected, 1e-9);

    // The same score in performance mode takes the curve as it is, which shows that the damping
    // belongs to quiet mode.
    context.mode = ControlMode::performance;
    EXPECT_NEAR(fractionOf(decide(context), context.fans[0]),
                fanTargetFraction(0.28, Defaults::defaultAdaptiveModel().fanCurveKnots), 1e-9);
}

// The higher of the two paths sets the fraction. Here the score is 0, and 95 °C is 8 degrees over
// the target on a scale of 2, which is cut to 1 and drives the fan to its maximum.
TEST(ControlPolicyDecisionTest, TheTemperaturePathAloneCanSetTheFraction) {
    PolicyContext context = contextAtRisk(ControlMode::performance, 0);
    context.sample.cpuTempC = 95;  // far over the 87 °C target
    const ControlDecision decision = decide(context);
    EXPECT_EQ(decision.attribution->tempPathContribution, 1.0);
    EXPECT_EQ(decision.attribution->adaptivePathContribution, 0.0);
    EXPECT_EQ(decision.requestedRPM, (std::vector<double>{6000}));

    // Cools the machine down again before raising the boost, so the second half exercises the
    // curve path without help from the temperature.
    context.sample.cpuTempC = 45;
    context.externalBurstBoost = 1;
    EXPECT_EQ(decide(context).attribution->adaptivePathContribution, 1.0);
}

// One fraction is computed for the machine and each fan maps it to its own span, 4800 and 4000 RPM
// here. Equal RPM across fans would be wrong for the smaller one.
TEST(ControlPolicyDecisionTest, FansWithDifferentRangesGetTheSameFractionOfTheirOwn) {
    PolicyContext context = contextAtRisk(ControlMode::performance, 0.6);
    context.fans = {FanLimits{0, 1200, 6000, 1200, 1200, true},
                    FanLimits{1, 1000, 5000, 1000, 1000, true}};
    const ControlDecision decision = decide(context);
    ASSERT_EQ(decision.requestedRPM.size(), 2u);
    const double fraction = (decision.requestedRPM[0] - 1200) / 4800;
    EXPECT_GT(fraction, 0);
    EXPECT_DOUBLE_EQ((decision.requestedRPM[1] - 1000) / 4000, fraction);
    // Without a previous decision there is nothing to smooth against.
    EXPECT_EQ(decision.clampedRPM, decision.requestedRPM);
}

// The request jumps straight to 6000, while the written target moves in steps: a jump of 4000
// allows a base step of 100 plus 0.35 of the other 3900, which gives 3465 RPM.
TEST(ControlPolicyDecisionTest, TargetsAreSmoothedAgainstThePreviousDecision) {
    PolicyContext context = contextAtRisk(ControlMode::performance, 1);
    AdaptiveControllerParameters params;
    params.warningThreshold = 0.56;
    params.rampParams = RampParams{100, 100, 400, 400};
    context.adaptiveControllerParameters = params;
    // Risk 1 stays at the previous risk: the ramp is boosted only by 0.35 of
    // the jump over its 400 RPM/s.
    context.previousDecision = previousDecisionAt({2000}, 1.0);
    const ControlDecision decision = decide(context);
    EXPECT_EQ(decision.requestedRPM, (std::vector<double>{6000}));
    EXPECT_DOUBLE_EQ(decision.clampedRPM[0], 2000 + 100 + 0.35 * (4000 - 100));
}

// Compares eleven equal fans with one fan and expects bit-for-bit equal targets, so fans must
// neither affect one another nor lose their entry when there are many.
TEST(ControlPolicyDecisionTest, ManyFansAreSmoothedEachLikeASingleOne) {
    // More fans than the decision keeps in its own working space: each still
    // gets exactly the single fan's smoothed target.
    PolicyContext single = contextAtRisk(ControlMode::quiet, 0.8);
    single.fans = {FanLimits{0, 1200, 6000, 2100, 2100, true}};
    // Actual and target speeds are per fan, so they are repeated for the larger case just like the
    // limits and the previous targets; otherwise the two contexts would not be equivalent.
    single.sample.fanActualRPM = {2100};
    single.sample.fanTargetRPM = {2100};
    single.previousDecision = previousDecisionAt({2000}, 0.5);
    const ControlDecision one = decide(single);
    ASSERT_EQ(one.clampedRPM.size(), 1u);

    PolicyContext many = single;
    const std::size_t count = 11;
    many.fans.assign(count, single.fans[0]);
    many.sample.fanActualRPM.assign(count, 2100);
    many.sample.fanTargetRPM.assign(count, 2100);
    many.previousDecision = previousDecisionAt(std::vector<double>(count, 2000), 0.5);
    const ControlDecision decision = decide(many);
    EXPECT_EQ(decision.requestedRPM, std::vector<double>(count, one.requestedRPM[0]));
    EXPECT_EQ(decision.clampedRPM, std::vector<double>(count, one.clampedRPM[0]));
}

TEST(ControlPolicyDecisionTest, PhysicalClampKeepsTargetsWithinTheFanRange) {
    // A previous target far above the fan's maximum ramps down slowly, yet the
    // written target never exceeds the maximum.
    PolicyContext context = contextAtRisk(ControlMode::performance, 0);
    context.adaptiveControllerParameters = AdaptiveControllerParameters{};
    context.adaptiveControllerParameters->rampParams = RampParams{100, 100, 100, 100};
    context.previousDecision = previousDecisionAt({9000});
    const ControlDecision decision = decide(context);
    // At a score of 0 the curve still gives 0.2, so the request is 2160 RPM. The ramp down from
    // 9000 is far from that value, and the clamp brings the result to 6000.
    EXPECT_EQ(decision.requestedRPM, (std::vector<double>{1200 + 0.2 * 4800}));
    EXPECT_EQ(decision.clampedRPM, (std::vector<double>{6000}));

    // A fan whose minimum lies above its quiet cap is held at its minimum.
    context.mode = ControlMode::quiet;
    // The quiet cap would be 0.75 × 6000 = 4500, below what this fan can do. The cap is raised to
    // the minimum, so the span has no width and the target is 5000.
    context.fans = {FanLimits{0, 5000, 6000, 5000, 5000, true}};
    // Without this the smoothing would start from the earlier 9000 RPM and hide the value being
    // checked.
    context.previousDecision.reset();
    EXPECT_EQ(decide(context).clampedRPM, (std::vector<double>{5000}));
}

// A previous decision with a different number of targets cannot be matched to the present fans, so
// the hold must ignore it even though the load tail is the same.
TEST(ControlPolicyDecisionTest, CollapseHoldAndTemperatureFloorNeedAMatchingPreviousDecision) {
    PolicyContext context = contextAtRisk(ControlMode::quiet, 1);
    context.externalTailSettlingBias = 0.9;
    context.previousDecision = previousDecisionAt({1200});
    EXPECT_TRUE(
        contains(decide(context).attribution->constraintsApplied, "quiet_load_collapse_hold"));
    context.previousDecision = previousDecisionAt({1200, 1200});
    EXPECT_FALSE(
        contains(decide(context).attribution->constraintsApplied, "quiet_load_collapse_hold"));

    // Half way up before, a warm machine: the curve (1 × 0.37 after
    // attenuation) is under the hold, and the temperature floor lifts it back
    // to the previous fraction.
    context.previousDecision = previousDecisionAt({1200 + 0.5 * (4500 - 1200)});
    context.controlContextSnapshot = ControlContextSnapshot{50, 6, 0, 1, now};
    // Warmth is (86 - 50) / (90 - 50) = 0.9, and 4 °C from the boundary is close enough to count
    // in full. The floor of 0.9 is then limited by the previous fraction, which leaves 0.5.
    context.sample.cpuTempC = 86;
    const ControlDecision held = decide(context);
    EXPECT_FALSE(contains(held.attribution->constraintsApplied, "quiet_load_collapse_hold"));
    EXPECT_TRUE(contains(held.attribution->constraintsApplied, "quiet_load_collapse_temp_floor"));
    EXPECT_NEAR(fractionOf(held, context.fans[0], 0.75), 0.5, 1e-9);
}

// A score of 0 in quiet mode asks for nothing, so the fraction seen here comes from the hold
// alone: 0.5 less a small release of 0.004 per decision. The fans therefore come down slowly while
// the GPU keeps working.
TEST(ControlPolicyDecisionTest, GrantDeficitHoldKeepsTheFansUpWhileTheGPUStaysBusy) {
    PolicyContext context = contextAtRisk(ControlMode::quiet, 0);
    context.externalGrantDeficitReleaseHoldBias = 0.5;
    context.sample.gpuUtilPct = 80;
    context.previousDecision = previousDecisionAt({1200 + 0.5 * 3300});
    const ControlDecision decision = decide(context);
    EXPECT_TRUE(contains(decision.attribution->constraintsApplied, "grant_deficit_recovery_hold"));
    EXPECT_NEAR(fractionOf(decision, context.fans[0], 0.75), 0.5 - 0.008 * 0.5, 1e-9);
    // When this hold is active it also takes over the reason text, so the display explains why the
    // fans are up at a low risk.
    EXPECT_EQ(decision.reason, "GPU grant-deficit recovery hold");

    // Two previous targets for a single fan: the hold has nothing it can match and is dropped.
    context.previousDecision = previousDecisionAt({2850, 2850});
    EXPECT_FALSE(
        contains(decide(context).attribution->constraintsApplied, "grant_deficit_recovery_hold"));
}

// Quiet mode limits how far a high score alone may push the fans while the machine is well under
// its temperature target. The limit loosens from 0.52 to 0.8 over the last 8 °C below the target
// and disappears near the boundary.
TEST(ControlPolicyDecisionTest, QuietLeashKeepsFullSpeedForWhenItIsNeeded) {
    const auto curve = Defaults::defaultAdaptiveModel().fanCurveKnots;
    const struct {
        const char* name;
        double risk;
        double hotTemp;
        double fraction;
    } cases[]{
        // Estimate p10 88, margin 3.96: target 84.04 °C.
        {"far below the target the leash is 0.52", 0.85, 50, 0.52},
        {"just under the target the leash is nearly 0.8", 0.85, 84, 0.52 + 0.28 * (1 - 0.04 / 8)},
        {"a high risk with room to spare is held at 0.92", 0.95, 50, 0.92},
        {"over the target with room: 0.95", 1.0, 85, 0.95},
        {"over the target with little room: no leash", 1.0, 86, 1.0},
        {"past the boundary: no leash", 1.0, 89, 1.0},
    };
    for (const auto& c : cases) {
        PolicyContext context = contextAtRisk(ControlMode::quiet, c.risk);
        context.throttleBoundaryEstimate = trustedEstimate(88, 0.8);
        // A scale of 100 keeps the temperature path tiny, under 0.05 even at 89 °C, so the
        // fraction comes from the curve and the leash.
        context.adaptiveNormalizerState = learntNormalizers(100);
        context.sample.cpuTempC = c.hotTemp;
        const ControlDecision decision = decide(context);
        EXPECT_NEAR(fractionOf(decision, context.fans[0], 0.75), c.fraction, 1e-9) << c.name;
        // The leash is to be named just when it lowered the fraction. A limit above the curve's
        // own value changes nothing and must not appear in the list.
        EXPECT_EQ(contains(decision.attribution->constraintsApplied, "quiet_headroom_leash"),
                  c.fraction < 1 && c.fraction < fanTargetFraction(c.risk, curve))
            << c.name;
    }
}

// Calls the floor helpers directly, with no other step of the decision able to cover their result.
TEST(ControlPolicyDecisionTest, QuietFloorFractions) {
    PolicyContext quiet = restingContext(ControlMode::quiet);
    PolicyContext performance = restingContext(ControlMode::performance);
    EXPECT_EQ(quietSoCSoftCapFloorFraction(performance, 1), 0);
    EXPECT_EQ(quietSoCSoftCapFloorFraction(quiet, 0), 0);
    // A bias of 0.5 gives 0.235, and the full bias gives 0.62, more than twice as much, so the
    // floor grows faster than the bias.
    EXPECT_DOUBLE_EQ(quietSoCSoftCapFloorFraction(quiet, 0.5), (0.31 + 0.16) * 0.5);
    EXPECT_EQ(quietSoCSoftCapFloorFraction(quiet, 1), 0.62);

    // Grant-deficit hold: a previous half-way target unwinds by 0.008 scaled by
    // how much of the bias is left, at least 0.15 of it.
    quiet.externalGrantDeficitReleaseHoldBias = 0.5;
    quiet.sample.gpuUtilPct = 80;
    quiet.previousDecision = previousDecisionAt({3000});
    // One entry per fan. With 1000 to 5000 RPM the previous 3000 is (3000 - 1000) / 4000 = 0.5.
    const std::vector<double> minimum{1000};
    const std::vector<double> maximum{5000};
    EXPECT_DOUBLE_EQ(*gpuGrantDeficitRecoveryHoldFloorScalar(quiet, minimum, maximum),
                     0.5 - 0.008 * 0.5);
    // No bias is left to use up, so the smallest step of 0.15 × 0.008 = 0.0012 applies and the
    // floor is 0.4988.
    quiet.externalGrantDeficitReleaseHoldBias = 1;
    EXPECT_DOUBLE_EQ(*gpuGrantDeficitRecoveryHoldFloorScalar(quiet, minimum, maximum),
                     0.5 - 0.008 * 0.15);
    // The remaining checks remove one condition at a time: a previous target above the minimum, a
    // busy GPU, and a bias above 0.18. Each earlier value is restored first, so the absent floor
    // has one cause.
    quiet.previousDecision = previousDecisionAt({1000});
    EXPECT_FALSE(gpuGrantDeficitRecoveryHoldFloorScalar(quiet, minimum, maximum));
    quiet.previousDecision = previousDecisionAt({3000});
    quiet.sample.gpuUtilPct = 55;
    EXPECT_FALSE(gpuGrantDeficitRecoveryHoldFloorScalar(quiet, minimum, maximum));
    quiet.sample.gpuUtilPct = 80;
    quiet.externalGrantDeficitReleaseHoldBias = 0.18;
    EXPECT_FALSE(gpuGrantDeficitRecoveryHoldFloorScalar(quiet, minimum, maximum));
}

// The hold applies in either of two ways: total power within 18 W of the quiet level, or an idling
// GPU clock together with a small CPU plus GPU power. Without a snapshot there is no quiet level,
// and the answer is no.
TEST(ControlPolicyDecisionTest, LowPowerTailHold) {
    const struct {
        const char* name;
        bool snapshot;
        double totalPower, gpuFreq, cpuPower, gpuPower;
        bool active;
    } cases[]{
        {"no snapshot", false, 5, 300, 1, 1, false},
        {"within 18 W of quiet power", true, 24.5, 1300, 20, 4, true},
        {"above it with busy clocks", true, 25, 1300, 5, 5, false},
        {"above it with an idling GPU and a small package", true, 40, 400, 8, 4, true},
        {"the package budget is at least 12 W", true, 40, 450, 8, 4.1, false},
        {"a GPU clock of 0 is no idle clock", true, 40, 0, 2, 2, false},
    };
    for (const auto& c : cases) {
        PolicyContext context = restingContext(ControlMode::quiet);
        if (c.snapshot) {
            // The second field, 6.5 W, is the quiet power, so the first limit is 24.5 W and
            // includes that value. For the second way 8 + 4 = 12 W passes and 8 + 4.1 does not.
            context.controlContextSnapshot = ControlContextSnapshot{45, 6.5, 0, 1, now};
        }
        context.sample.totalPowerW = c.totalPower;
        context.sample.gpuFreqMHz = c.gpuFreq;
        context.sample.cpuPowerW = c.cpuPower;
        context.sample.gpuPowerW = c.gpuPower;
        EXPECT_EQ(quietLowPowerTailHoldActive(context), c.active) << c.name;
    }
}

// The floor is warmth times closeness to the boundary, reduced while the machine cools and never
// above the previous fraction. At 70 °C that is 0.5 × 0.55 = 0.275; at 86 °C it is 0.9, and
// cooling at half the release rate halves it to 0.45.
TEST(ControlPolicyDecisionTest, CollapseTemperatureFloorFollowsWarmthAndCooling) {
    const struct {
        const char* name;
        double tail;
        bool snapshot;
        double hot, slope, previous;
        std::optional<double> floor;
    } cases[]{
        {"no tail", 0, true, 86, 0, 1, std::nullopt},
        {"no snapshot", 0.5, false, 86, 0, 1, std::nullopt},
        {"not warmer than quiet", 0.5, true, 50, 0, 1, std::nullopt},
        // warm 0.5, headroom term 1.45 → proximity 0.55
        {"warm with room", 0.5, true, 70, 0, 1, 0.275},
        {"never above the previous fraction", 0.5, true, 70, 0, 0.2, 0.2},
        // warm 0.9 and within 5.5 °C of the boundary → proximity 1
        {"close to the boundary", 0.5, true, 86, 0, 1, 0.9},
        {"cooling at half the release rate", 0.5, true, 86, -0.095, 1, 0.45},
        {"cooling at the release rate", 0.5, true, 86, -0.14, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        PolicyContext context = restingContext(ControlMode::quiet);
        if (c.snapshot) {
            context.controlContextSnapshot = ControlContextSnapshot{50, 6, 0, 1, now};
        }
        context.sample.cpuTempC = c.hot;
        context.tempSlopeCps = c.slope;
        const auto floor = quietLoadCollapseTempTrackedFloorScalar(context, c.tail, c.previous);
        // Must stop on a mismatch: the comparison below reads the expected value, which is absent
        // in the rows that want no floor.
        ASSERT_EQ(floor.has_value(), c.floor.has_value()) << c.name;
        if (floor) {
            EXPECT_NEAR(*floor, *c.floor, 1e-12) << c.name;
        }
    }
}

// Random contexts as the loop could build them: any mode, one to three fans,
// any learnt state or none, a previous decision for the same or other fans.
class RandomContexts {
  public:
    // A fixed seed repeats the same run with the same standard library. The engine's output is
    // fixed by the standard but the distributions are not, so another library may produce other
    // contexts.
    explicit RandomContexts(unsigned seed) : random_(seed) {}

    // Each field draws from the one engine in turn. Adding, removing or moving a draw changes
    // everything generated after it, so a noted round number then stands for a different context.
    PolicyContext next() {
        PolicyContext context;
        const ControlMode modes[]{ControlMode::systemAuto, ControlMode::quiet,
                                  ControlMode::quietHybrid, ControlMode::performance};
        context.mode = modes[pick(4)];
        // A ratio as low as 0.3 can put the quiet cap below a fan's minimum, which covers the case
        // where the cap has to be raised.
        context.model.quietFanCapRatio = uniform(0.3, 1.0);
        context.model.learnedThrottleTempC = uniform(70, 105);
        context.sample = sample();
        if (chance(0.8)) {
            context.previousSample = sample();
            // Overrides the sample's own random time so that the previous sample is at most one
            // second older and not later than the present one.
            context.previousSample->timestamp = context.sample.timestamp - Seconds(uniform(0, 1));
        }
        if (chance(0.5)) {
            AdaptiveLeadModel model = Defaults::defaultAdaptiveModel();
            model.hotTempWeight = uniform(0, 1);
            model.warningThreshold = uniform(0, 1);
            model.learnedLagMs = uniform(0, 4000);
            model.fanCurveKnots = knots();
            context.adaptiveModel = model;
        }
        if (chance(0.5)) {
            // The three temperatures are drawn independently, so they need not be in order, and
            // the observation count runs from 0 to 19. Trusted and untrusted estimates both occur.
            context.throttleBoundaryEstimate = ThrottleBoundaryEstimate{
                uniform(70, 100), uniform(60, 100), uniform(65, 100),
                uniform(0, 6),    count(20),        context.sample.timestamp};
        }
        if (chance(0.5)) {
            context.controlContextSnapshot = ControlContextSnapshot{
                uniform(30, 60), uniform(2, 20), uniform(-0.02, 0.02), uniform(0, 1), {}};
        }
        if (chance(0.5)) {
            context.adaptiveNormalizerState = AdaptiveNormalizerState{uniform(0, 20),
                                                                      uniform(0, 2),
                                                                      uniform(0, 100),
                                                                      uniform(0, 100),
                                                                      uniform(0, 800),
                                                                      uniform(0, 100),
                                                                      {},
                                                                      count(16)};
        }
        if (chance(0.5)) {
            AdaptiveControllerParameters params;
            params.warningThreshold = uniform(0, 1);
            params.horizonSeconds = uniform(0, 10);
            // The lower limits reach below 0 on purpose of range: a negative threshold cannot be
            // met by a normal reading, and the decision must still hold its bounds.
            params.startupTransitionParams.lowLoadPowerW = uniform(-5, 30);
            params.startupTransitionParams.lowLoadUtilPct = uniform(-5, 60);
            params.hysteresisParams = {uniform(0, 300), uniform(0, 300), uniform(0, 2)};
            params.rampParams = {uniform(0, 800), uniform(0, 800), uniform(0, 1600),
                                 uniform(0, 1600)};
            params.lowLoadRampDownMultiplier = uniform(0, 4);
            if (chance(0.5)) {
                // Weights outside 0..1 are included here, so the score's own limits have to hold
                // whatever the learnt weights are.
                params.riskFeatureWeights["burstActivationRisk"] = uniform(-0.5, 1.5);
            }
            params.fanCurveKnots = knots();
            context.adaptiveControllerParameters = params;
        }
        const StartupControlState states[]{StartupControlState::observe,
                                           StartupControlState::anticipatory,
                                           StartupControlState::steady};
        context.startupState = states[pick(3)];
        // Gives 0 to 3, so contexts without a fan occur too and take the early answer.
        const std::size_t fanCount = pick(4);
        for (std::size_t i = 0; i < fanCount; ++i) {
            const double minimum = uniform(0, 2500);
            // Built from the minimum upwards so that the range is not inverted; a clamp between
            // bounds in the wrong order would have no sensible meaning.
            const double maximum = minimum + uniform(0, 5000);
            context.fans.push_back(FanLimits{static_cast<std::int64_t>(i), minimum, maximum,
                                             uniform(0, maximum), uniform(0, maximum),
                                             chance(0.5)});
        }
        if (chance(0.8)) {
            ControlDecision previous;
            // Mostly one target per fan, and now and then an unrelated number from 0 to 3, so that
            // both a usable and a mismatched previous decision reach the holds.
            const std::size_t count = chance(0.8) ? fanCount : pick(4);
            for (std::size_t i = 0; i < count; ++i) {
                previous.clampedRPM.push_back(uniform(0, 8000));
            }
            previous.risk = uniform(0, 1);
            context.previousDecision = previous;
        }
        // Ranges from 0 to 999, so an interval of zero is among the cases and the ramp must cope
        // with no time having passed.
        context.sampleIntervalMs = count(1000);
        context.tempSlopeCps = uniform(-1, 1);
        // The external boosts and biases stray past both ends of their usual 0..1 range, so the
        // code cannot rely on the caller to limit them.
        context.externalBurstBoost = uniform(-0.2, 1.2);
        context.externalThermalDebtBoost = uniform(-0.2, 0.5);
        context.externalTailSettlingBias = uniform(-0.2, 1.2);
        context.externalGrantDeficitReleaseHoldBias = uniform(-0.2, 1.2);
        return context;
    }

  private:
    TelemetrySample sample() {
        TelemetrySample s;
        s.timestamp = now + Seconds(uniform(0, 100));
        s.cpuTempC = uniform(25, 110);
        s.gpuTempC = uniform(25, 110);
        s.socTempC = uniform(25, 110);
        s.cpuUtilPct = uniform(0, 100);
        s.gpuUtilPct = uniform(0, 100);
        s.cpuPowerW = uniform(0, 40);
        s.gpuPowerW = uniform(0, 40);
        // Total power is at least the sum of the two parts until the loop below may overwrite it.
        s.totalPowerW = s.cpuPowerW + s.gpuPowerW + uniform(0, 10);
        s.pFreqMHz = uniform(0, 4500);
        s.gpuFreqMHz = uniform(0, 1500);
        // Now and then a reading the samplers could not make.
        for (double* reading : {&s.cpuTempC, &s.gpuTempC, &s.cpuUtilPct, &s.gpuUtilPct,
                                &s.totalPowerW, &s.pFreqMHz, &s.gpuFreqMHz}) {
            // Seven readings at one in twenty each: about 30 % of samples carry at least one
            // replaced value, since 1 - 0.95^7 is 0.30.
            if (chance(0.05)) {
                *reading = unusable();
            }
        }
        const ThermalPressureLevel levels[]{
            ThermalPressureLevel::nominal, ThermalPressureLevel::fair,
            ThermalPressureLevel::serious, ThermalPressureLevel::critical};
        // Serious and critical pressure end the decision early, so they are kept to about one
        // sample in ten and most rounds go through the full path.
        s.thermalState = levels[chance(0.8) ? pick(2) : pick(4)];
        if (chance(0.3)) {
            s.cpuSpeedLimitPct = uniform(40, 100);
        }
        if (chance(0.3)) {
            s.graphicsPerformanceLimitPct = uniform(40, 100);
        }
        if (chance(0.3)) {
            ExperimentalTelemetryProbes probes;
            probes.gpuBoostRequestedAvgLevel = uniform(0, 12);
            probes.gpuGrantDeficitLevel = uniform(0, 3);
            s.experimentalProbes = probes;
        }
        // The number of fan readings is drawn apart from the number of fans, so the decision may
        // not index one by the other without checking.
        for (std::size_t i = 0, n = pick(4); i < n; ++i) {
            s.fanActualRPM.push_back(uniform(0, 7000));
            s.fanTargetRPM.push_back(uniform(0, 7000));
        }
        return s;
    }

    double unusable() {
        // Besides the three non-finite values, -1 and 0 are finite and pass a plain finiteness
        // test, so they exercise the range checks.
        const double values[]{nan, std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), -1, 0};
        return values[pick(5)];
    }

    // Returns 0 to 4 knots in random order. An empty curve, a single knot and unsorted risks are
    // therefore all possible.
    std::vector<FanCurveKnot> knots() {
        std::vector<FanCurveKnot> result;
        for (std::size_t i = 0, n = pick(5); i < n; ++i) {
            result.push_back({uniform(0, 1), uniform(0, 1)});
        }
        return result;
    }

    double uniform(double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(random_);
    }
    // Returns 0 to count - 1. The argument must be at least 1: for 0 the unsigned subtraction
    // would wrap round to a huge upper bound.
    std::size_t pick(std::size_t count) {
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_);
    }
    std::int64_t count(std::size_t below) { return static_cast<std::int64_t>(pick(below)); }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }

    // Every draw advances this engine, so the contexts depend on the order of calls as well as on
    // the seed.
    std::mt19937_64 random_;
};

// States what must hold for any context instead of exact values: a score within 0..1, one target
// per fan inside that fan's range, and an attribution that can be recorded.
TEST(ControlPolicyDecisionTest, RandomContextsGiveTargetsWithinEachFansRange) {
    RandomContexts contexts(20261214);
    for (int round = 0; round < 3000; ++round) {
        const PolicyContext context = contexts.next();
        // Declared outside the macro, which runs its statement in a block of its own, so that the
        // result can be used afterwards.
        ControlDecision decision;
        ASSERT_NO_THROW(decision = decide(context)) << "round " << round;
        EXPECT_GE(decision.risk, 0);
        EXPECT_LE(decision.risk, 1);
        // These two early answers carry no targets, and their confidence can be 0.2, so the checks
        // below do not apply to them.
        if (context.mode == ControlMode::systemAuto || context.fans.empty()) {
            EXPECT_TRUE(decision.clampedRPM.empty());
            continue;
        }
        // The loop below indexes targets and fans together, so a wrong count has to end the test
        // before it reads past the end.
        ASSERT_EQ(decision.requestedRPM.size(), context.fans.size()) << "round " << round;
        ASSERT_EQ(decision.clampedRPM.size(), context.fans.size()) << "round " << round;
        for (std::size_t i = 0; i < context.fans.size(); ++i) {
            EXPECT_GE(decision.clampedRPM[i], context.fans[i].minRPM) << "round " << round;
            EXPECT_LE(decision.clampedRPM[i], context.fans[i].maxRPM) << "round " << round;
        }
        // 0.45 is the confidence at a score of 0, and emergency cooling reports 1.0, so both kinds
        // of answer left at this point fit the range.
        EXPECT_GE(decision.confidence, 0.45);
        EXPECT_LE(decision.confidence, 1.0);
        // The live store records every decision: one that cannot be encoded
        // loses its attribution.
        EXPECT_NO_THROW(encodeJSONText(decision)) << "round " << round;
        // Emergency answers have no attribution. Where there is one, its flags must be sorted and
        // free of duplicates, and the physical clamp must be the last step named.
        if (decision.attribution) {
            const auto& flags = decision.attribution->fallbackFlags;
            EXPECT_TRUE(std::is_sorted(flags.begin(), flags.end()));
            EXPECT_EQ(std::adjacent_find(flags.begin(), flags.end()), flags.end());
            EXPECT_EQ(decision.attribution->constraintsApplied.back(), "fan_physical_clamp");
        }
    }
}

// Goes further than the occasional bad reading above: in three of four rounds a whole group of
// inputs is not a number or infinite at once. Targets must stay finite before smoothing and within
// range after it.
TEST(ControlPolicyDecisionTest, UnusableReadingsStillGiveTargetsWithinRange) {
    RandomContexts contexts(7);
    for (int round = 0; round < 500; ++round) {
        PolicyContext context = contexts.next();
        // Pointers into this context let one loop overwrite them all. They stay valid because
        // neither the context nor its previous sample is replaced while the loop runs.
        std::vector<double*> fields{
            &context.sample.cpuTempC,   &context.sample.gpuTempC,   &context.sample.totalPowerW,
            &context.sample.cpuUtilPct, &context.sample.gpuUtilPct, &context.sample.pFreqMHz,
            &context.sample.gpuFreqMHz, &context.tempSlopeCps,      &context.externalBurstBoost};
        // Taking the address of a field needs the optional to hold a value, which it does in most
        // but not all rounds.
        if (context.previousSample) {
            fields.insert(fields.end(),
                          {&context.previousSample->cpuUtilPct, &context.previousSample->gpuUtilPct,
                           &context.previousSample->pFreqMHz, &context.previousSample->gpuFreqMHz,
                           &context.previousSample->totalPowerW});
        }
        // The remainder 3 changes nothing, so every fourth round keeps its generated values as a
        // comparison.
        for (double* field : fields) {
            if (round % 4 == 0) {
                *field = nan;
            } else if (round % 4 == 1) {
                *field = std::numeric_limits<double>::infinity();
            } else if (round % 4 == 2) {
                *field = -std::numeric_limits<double>::infinity();
            }
        }
        // Because 4 and 5 share no factor, each kind of bad reading also meets this model within
        // 20 rounds.
        if (round % 5 == 0) {
            // Out of range: the damping exponent 2 − w turns negative.
            AdaptiveLeadModel model = silentAdaptiveModel();
            // The exponent becomes 2 - 2.5 = -0.5, and a score of 0 raised to that power is
            // infinite. This is the way a fraction could stop being finite even though the
            // readings are usable.
            model.warningThreshold = 2.5;
            context.adaptiveModel = model;
            // Comes after the loop so that it replaces whatever unusable value was just written to
            // the boost, leaving a score of 0 possible.
            context.externalBurstBoost = 0;
        }
        ControlDecision decision;
        ASSERT_NO_THROW(decision = decide(context)) << "round " << round;
        EXPECT_NO_THROW(encodeJSONText(decision)) << "round " << round;
        // Checks the requested value as well, since a clamp afterwards could turn an infinite
        // request into a target that looks ordinary.
        for (const double target : decision.requestedRPM) {
            EXPECT_TRUE(std::isfinite(target)) << "round " << round;
        }
        // Runs over the targets and not the fans, so rounds answered without targets pass through
        // with nothing to check.
        for (std::size_t i = 0; i < decision.clampedRPM.size(); ++i) {
            EXPECT_GE(decision.clampedRPM[i], context.fans[i].minRPM) << "round " << round;
            EXPECT_LE(decision.clampedRPM[i], context.fans[i].maxRPM) << "round " << round;
        }
    }
}

}  // namespace
}  // namespace ordax
