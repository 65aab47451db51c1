#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "policy/ControlPolicy.hpp"
#include "policy/FanTargetSmoothing.hpp"
#include "shared/Json.hpp"

// The policy reads a utilisation that is not finite or is negative as 0, and a
// clock that is not finite or not above 0 as no clock at all. Each reading the
// policy takes is fed every unusable form and must give exactly what 0 gives:
// a value merely in range could still be the wrong one (an infinite utilisation
// read as full load, a missing clock read as a full drop).
namespace ordax {
namespace {

using namespace ControlPolicy;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const Date kNow = dateFromReferenceSeconds(787000000.0);

TelemetrySample sampleAt(Date timestamp, double cpuUtil, double gpuUtil, double powerW,
                         double pFreqMHz, double gpuFreqMHz) {
    TelemetrySample s;
    s.timestamp = timestamp;
    s.cpuTempC = 80;
    s.gpuTempC = 75;
    s.socTempC = 78;
    s.cpuUtilPct = cpuUtil;
    s.gpuUtilPct = gpuUtil;
    s.cpuPowerW = powerW * 0.6;
    s.gpuPowerW = powerW * 0.3;
    s.totalPowerW = powerW;
    s.pFreqMHz = pFreqMHz;
    s.gpuFreqMHz = gpuFreqMHz;
    return s;
}

AdaptiveControllerParameters lowLoadParameters() {
    AdaptiveControllerParameters params;
    params.warningThreshold = 0.56;
    params.horizonSeconds = 6;
    params.startupTransitionParams.lowLoadPowerW = 50;
    params.startupTransitionParams.lowLoadUtilPct = 60;
    params.hysteresisParams = {0, 0, 0.5};
    params.rampParams = {350, 180, 700, 800};
    params.lowLoadRampDownMultiplier = 2;
    return params;
}

// Load ramping up near the boundary with clocks below their baselines: the
// droop, utilisation and burst terms all read the fields. The learnt scales
// make the machine ready for a burst 4 °C under the boundary.
PolicyContext rampingUpContext() {
    PolicyContext context;
    context.mode = ControlMode::performance;
    context.adaptiveNormalizerState = AdaptiveNormalizerState{10, 1, 50, 40, 400, 50, kNow, 8};
    context.sample = sampleAt(kNow, 80, 70, 30, 3000, 1000);
    context.sample.cpuTempC = 86;
    context.previousSample = sampleAt(kNow - Seconds(0.25), 40, 30, 15, 2500, 700);
    context.tempSlopeCps = 0.1;
    context.fans = {FanLimits{0, 1200, 6000, 2000, 2000, true},
                    FanLimits{1, 1300, 6200, 2000, 2000, true}};
    return context;
}

// The same with an adaptive model: every clock and utilisation is one of its
// features.
PolicyContext adaptiveContext() {
    PolicyContext context = rampingUpContext();
    context.adaptiveModel = Defaults::defaultAdaptiveModel();
    context.startupState = StartupControlState::anticipatory;
    return context;
}

// Quiet mode right after the GPU load fell by 15 points, far from the
// boundary: the tail settling reads the previous and the current utilisation,
// and a fall this small does not saturate it. Clocks at their baselines leave
// no droop to hold the settling back.
PolicyContext collapsedLoadContext() {
    PolicyContext context;
    context.mode = ControlMode::quiet;
    context.sample = sampleAt(kNow, 40, 35, 8, 4000, 1300);
    context.sample.cpuTempC = 60;
    context.sample.gpuTempC = 55;
    context.previousSample = sampleAt(kNow - Seconds(0.25), 20, 50, 8, 3800, 1200);
    context.controlContextSnapshot = ControlContextSnapshot{48, 6.5, 0.006, 0.8, kNow};
    context.adaptiveControllerParameters = lowLoadParameters();
    context.fans = {FanLimits{0, 1200, 6000, 2600, 2600, true}};
    ControlDecision previous;
    previous.clampedRPM = {2600};
    previous.requestedRPM = {2600};
    previous.risk = 0.3;
    context.previousDecision = previous;
    return context;
}

// Quiet mode with a busy GPU that was granted less than it asked for: the
// grant-deficit component, its recovery hold and the reason read the GPU load.
PolicyContext grantDeficitContext() {
    PolicyContext context = collapsedLoadContext();
    context.sample = sampleAt(kNow, 30, 90, 35, 3200, 1250);
    ExperimentalTelemetryProbes probes;
    probes.gpuBoostRequestedAvgLevel = 9.5;
    probes.gpuGrantDeficitLevel = 2;
    context.sample.experimentalProbes = probes;
    context.previousSample = context.sample;
    context.previousSample->timestamp = kNow - Seconds(0.25);
    context.externalGrantDeficitReleaseHoldBias = 0.3;
    return context;
}

struct NamedContext {
    const char* name;
    PolicyContext context;
};

std::vector<NamedContext> baseContexts() {
    return {{"ramping up", rampingUpContext()},
            {"adaptive model", adaptiveContext()},
            {"collapsed load", collapsedLoadContext()},
            {"grant deficit", grantDeficitContext()}};
}

struct Reading {
    const char* name;
    bool isClock;
    std::function<double&(PolicyContext&)> field;
    double usable;  // a usable value that differs from 0 in at least one context
};

std::vector<Reading> readings() {
    return {
        {"CPU utilisation", false, [](PolicyContext& c) -> double& { return c.sample.cpuUtilPct; },
         90},
        {"GPU utilisation", false, [](PolicyContext& c) -> double& { return c.sample.gpuUtilPct; },
         95},
        {"previous CPU utilisation", false,
         [](PolicyContext& c) -> double& { return c.previousSample->cpuUtilPct; }, 95},
        {"previous GPU utilisation", false,
         [](PolicyContext& c) -> double& { return c.previousSample->gpuUtilPct; }, 95},
        {"P-cluster clock", true, [](PolicyContext& c) -> double& { return c.sample.pFreqMHz; },
         2000},
        {"GPU clock", true, [](PolicyContext& c) -> double& { return c.sample.gpuFreqMHz; }, 600},
        {"previous P-cluster clock", true,
         [](PolicyContext& c) -> double& { return c.previousSample->pFreqMHz; }, 1000},
        {"previous GPU clock", true,
         [](PolicyContext& c) -> double& { return c.previousSample->gpuFreqMHz; }, 300},
        {"baseline P-cluster clock", true,
         [](PolicyContext& c) -> double& { return c.model.baselinePFreqMHz; }, 4000},
        {"baseline GPU clock", true,
         [](PolicyContext& c) -> double& { return c.model.baselineGPUFreqMHz; }, 1300},
    };
}

// The fan smoothing on its own, at low load and with learnt rates: the sample's
// utilisation decides how fast the fans may come down.
std::vector<double> smoothedDown(const PolicyContext& context) {
    const AdaptiveControllerParameters params = lowLoadParameters();
    return applyRamp({1500}, {2000}, context.mode, 250, params.rampParams, context.sample,
                     params.startupTransitionParams, params.lowLoadRampDownMultiplier, 0.2, 0.2,
                     0.56, 0, 0, 0.56);
}

TEST(UnusableReadings, EveryUnusableReadingGivesExactlyWhatZeroGives) {
    const std::vector<double> unusableUtilisations{kNaN, kInf, -kInf, -1};
    const std::vector<double> unusableClocks{kNaN, kInf, -kInf, -1, 0};
    for (const Reading& reading : readings()) {
        bool readSomewhere = false;
        for (const NamedContext& base : baseContexts()) {
            PolicyContext reference = base.context;
            reading.field(reference) = 0;
            const RiskBreakdown expectedBreakdown = riskBreakdown(reference);
            const ControlDecision expectedDecision = decide(reference);
            const std::string expectedReason = reason(reference, expectedBreakdown);
            const std::vector<double> expectedSmoothing = smoothedDown(reference);

            PolicyContext contrast = base.context;
            reading.field(contrast) = reading.usable;
            readSomewhere |= riskBreakdown(contrast) != expectedBreakdown ||
                             decide(contrast) != expectedDecision ||
                             smoothedDown(contrast) != expectedSmoothing;

            for (const double value : reading.isClock ? unusableClocks : unusableUtilisations) {
                PolicyContext context = base.context;
                reading.field(context) = value;
                const std::string where =
                    std::string(base.name) + ", " + reading.name + " = " + std::to_string(value);
                const RiskBreakdown breakdown = riskBreakdown(context);
                EXPECT_EQ(breakdown, expectedBreakdown) << where;
                EXPECT_EQ(decide(context), expectedDecision) << where;
                EXPECT_EQ(reason(context, breakdown), expectedReason) << where;
                EXPECT_EQ(smoothedDown(context), expectedSmoothing) << where;
            }
        }
        // Guards the table itself: a reading no context depends on proves nothing.
        EXPECT_TRUE(readSomewhere) << reading.name << " changes nothing in any context";
    }
}

// The measured machine: 70/65 °C, GPU at 30 %, 20 W, performance mode, nothing
// learnt, clocks at the model's baselines.
PolicyContext measuredContext(ControlMode mode = ControlMode::performance) {
    PolicyContext context;
    context.mode = mode;
    context.sample.timestamp = kNow;
    context.sample.cpuTempC = 70;
    context.sample.gpuTempC = 65;
    context.sample.gpuUtilPct = 30;
    context.sample.totalPowerW = 20;
    context.sample.pFreqMHz = context.model.baselinePFreqMHz;
    context.sample.gpuFreqMHz = context.model.baselineGPUFreqMHz;
    context.fans = {FanLimits{0, 1200, 6000, 1200, 1200, true}};
    return context;
}

TEST(UnusableReadings, AnUnusableCPUUtilisationCountsAsIdle) {
    PolicyContext context = measuredContext();

    context.sample.cpuUtilPct = kNaN;
    const ControlDecision decision = decide(context);
    ASSERT_TRUE(decision.attribution);
    // The load scale is built from usable readings only, so the decision can
    // be recorded with its attribution.
    EXPECT_EQ(decision.attribution->normalizersUsed.at("util_scale"), 30);
    EXPECT_NO_THROW(encodeJSONText(decision));

    // Infinite load is no load: the score is the GPU's 30 % alone.
    context.sample.cpuUtilPct = kInf;
    const RiskBreakdown breakdown = riskBreakdown(context);
    EXPECT_DOUBLE_EQ(breakdown.utilizationComponent, 0.3);
    EXPECT_DOUBLE_EQ(breakdown.score, 0.045);
}

TEST(UnusableReadings, AFallenCPULoadThatBecameUnusableStillSettlesTheQuietTail) {
    PolicyContext context = measuredContext(ControlMode::quiet);
    context.previousSample = context.sample;
    context.previousSample->timestamp = kNow - Seconds(0.25);
    context.previousSample->cpuUtilPct = 90;
    context.sample.cpuUtilPct = kNaN;
    // From 90 % to nothing: the full collapse, far from the boundary.
    EXPECT_DOUBLE_EQ(riskBreakdown(context).tailSuppressionComponent, 1.0);
}

TEST(UnusableReadings, AnUnusableLoadAtRestStillSlowsTheRampDown) {
    PolicyContext context = measuredContext();
    AdaptiveControllerParameters params = lowLoadParameters();
    params.startupTransitionParams.lowLoadPowerW = 25;
    params.startupTransitionParams.lowLoadUtilPct = 40;
    context.adaptiveControllerParameters = params;
    ControlDecision previous;
    previous.clampedRPM = {2000};
    previous.requestedRPM = {2000};
    previous.risk = 0.1;
    context.previousDecision = previous;

    context.sample.cpuUtilPct = kNaN;
    // 800 RPM/s for 0.25 s, halved at rest: 100 RPM down rather than 200.
    EXPECT_EQ(decide(context).clampedRPM, std::vector<double>{1900});
    context.sample.cpuUtilPct = 50;
    EXPECT_EQ(decide(context).clampedRPM, std::vector<double>{1800});
}

TEST(UnusableReadings, MissingClocksAreNoDroop) {
    // Without the performance report the clocks stay 0; under 80 % CPU load
    // that is no sign of throttling.
    PolicyContext context = measuredContext();
    context.sample.cpuUtilPct = 80;
    const RiskBreakdown atBaseline = riskBreakdown(context);
    const ControlDecision decisionAtBaseline = decide(context);

    context.sample.pFreqMHz = 0;
    context.sample.gpuFreqMHz = 0;
    const RiskBreakdown withoutClocks = riskBreakdown(context);
    EXPECT_EQ(withoutClocks.droopComponent, 0);
    EXPECT_DOUBLE_EQ(withoutClocks.score, 0.12);
    EXPECT_DOUBLE_EQ(withoutClocks.score, atBaseline.score);
    EXPECT_EQ(decide(context).reason, "Below boundary, holding fan band");
    EXPECT_EQ(decide(context).reason, decisionAtBaseline.reason);
}

TEST(UnusableReadings, ASlopeThatIsNotANumberKeepsTheTemperaturePath) {
    // Quiet mode 2 °C below a trusted boundary: the temperature path alone
    // calls for 49 % of the quiet range.
    PolicyContext context = measuredContext(ControlMode::quiet);
    context.sample.cpuTempC = 86;
    context.throttleBoundaryEstimate = ThrottleBoundaryEstimate{89, 88, 90, 0.8, 8, kNow};

    context.tempSlopeCps = 0;
    const ControlDecision flat = decide(context);
    ASSERT_EQ(flat.requestedRPM.size(), 1u);
    EXPECT_NEAR(flat.requestedRPM[0], 2817.0, 1e-9);

    context.tempSlopeCps = kNaN;
    const ControlDecision unknown = decide(context);
    EXPECT_EQ(unknown.requestedRPM, flat.requestedRPM);
    ASSERT_TRUE(unknown.attribution);
    EXPECT_EQ(unknown.attribution->tempPathContribution, flat.attribution->tempPathContribution);
}

}  // namespace
}  // namespace ordax
