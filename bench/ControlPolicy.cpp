#include <benchmark/benchmark.h>

#include <cstdint>

#include "policy/ControlPolicy.hpp"
#include "support/AllocationsPerIteration.hpp"

namespace {

using namespace ordax;

// A loaded machine a few minutes into a session: two fans, the previous sample
// and decision, and every piece of learnt state the loop hands the policy.
PolicyContext realisticContext() {
    const Date now = dateNow();
    TelemetrySample s;
    s.timestamp = now;
    s.cpuTempC = 81.5;
    s.cpuPeakTempC = 84.0;
    s.gpuTempC = 76.25;
    s.socTempC = 79.0;
    s.cpuUtilPct = 72;
    s.gpuUtilPct = 88;
    s.cpuPowerW = 24;
    s.gpuPowerW = 18;
    s.totalPowerW = 46;
    s.eFreqMHz = 2064;
    s.pFreqMHz = 3624;
    s.eMaxFreqMHz = 2064;
    s.pMaxFreqMHz = 4056;
    s.gpuFreqMHz = 1296;
    s.gpuMaxFreqMHz = 1398;
    s.thermalState = ThermalPressureLevel::fair;
    s.systemThermalWarning = SystemThermalWarningLevel::normal;
    s.cpuSpeedLimitPct = 100;
    s.cpuSchedulerLimitPct = 100;
    s.graphicsPerformanceLimitPct = 100;
    s.fanActualRPM = {2480, 2510};
    s.fanTargetRPM = {2500, 2500};
    s.fanMaxRPM = {5800, 6200};
    ExperimentalTelemetryProbes probes;
    probes.gpuBoostRequestedAvgLevel = 9.2;
    probes.gpuGrantDeficitLevel = 1.1;
    s.experimentalProbes = probes;

    TelemetrySample previous = s;
    previous.timestamp = now - Seconds(0.25);
    previous.totalPowerW = 41;
    previous.cpuUtilPct = 64;
    previous.gpuFreqMHz = 1250;

    PolicyContext context;
    context.sample = s;
    context.previousSample = previous;
    context.mode = ControlMode::quietHybrid;
    context.adaptiveModel = Defaults::defaultAdaptiveModel();
    context.throttleBoundaryEstimate = ThrottleBoundaryEstimate{92, 89.5, 91.5, 1.4, 12, now};
    context.controlContextSnapshot = ControlContextSnapshot{48, 6.5, 0.006, 0.8, now};
    context.adaptiveNormalizerState = AdaptiveNormalizerState{7.5, 0.35, 45, 30, 240, 60, now, 480};
    AdaptiveControllerParameters params;
    params.warningThreshold = 0.54;
    params.horizonSeconds = 6;
    params.startupTransitionParams = {0.3, 28, 0.45, 3, 0.15, 0.5, 14, 35};
    params.hysteresisParams = {90, 140, 0.5};
    params.rampParams = {350, 180, 700, 300};
    params.strictGPUClockFloorRatio = 0.93;
    params.lowLoadRampDownMultiplier = 2;
    params.riskFeatureWeights = {{"burstActivationRisk", 0.5},
                                 {"thermalBoostWeight", 0.6},
                                 {"burstBoostWeight", 0.5},
                                 {"startupBoostWeight", 0.2}};
    params.fanCurveKnots = Defaults::defaultAdaptiveModel().fanCurveKnots;
    params.source = "runtime_context_derived_v2";
    context.adaptiveControllerParameters = params;
    context.startupState = StartupControlState::steady;
    context.fans = {FanLimits{0, 1200, 5800, 2480, 2500, true},
                    FanLimits{1, 1300, 6200, 2510, 2500, true}};
    ControlDecision previousDecision;
    previousDecision.mode = ControlMode::quietHybrid;
    previousDecision.requestedRPM = {2500, 2500};
    previousDecision.clampedRPM = {2500, 2500};
    previousDecision.risk = 0.5;
    context.previousDecision = previousDecision;
    context.tempSlopeCps = 0.12;
    context.externalBurstBoost = 0.05;
    context.externalThermalDebtBoost = 0.03;
    return context;
}

// The same machine as the power-management sampler reports it: it names the
// CPUs available to the system, so the constraint severity compares them with
// the active processor count.
PolicyContext withAvailableCPUs(PolicyContext context) {
    context.sample.cpuAvailableCPUs = 12;
    context.previousSample->cpuAvailableCPUs = 12;
    return context;
}

// The same machine right after launch: every piece of learnt state dropped.
PolicyContext nothingLearnt(PolicyContext context) {
    context.adaptiveModel.reset();
    context.throttleBoundaryEstimate.reset();
    context.controlContextSnapshot.reset();
    context.adaptiveNormalizerState.reset();
    context.adaptiveControllerParameters.reset();
    return context;
}

// One risk evaluation with everything learnt; the loop runs several per tick.
void riskBreakdownLearnt(benchmark::State& state) {
    const PolicyContext context = realisticContext();
    const bench::AllocationsPerIteration allocations(state, "allocs/iter");
    for (auto _ : state) {
        benchmark::DoNotOptimize(ControlPolicy::riskBreakdown(context));
    }
}
BENCHMARK(riskBreakdownLearnt);

// The same machine right after launch: nothing learnt, so the scales are built
// from the sample itself.
void riskBreakdownNothingLearnt(benchmark::State& state) {
    const PolicyContext context = nothingLearnt(realisticContext());
    const bench::AllocationsPerIteration allocations(state, "allocs/iter");
    for (auto _ : state) {
        benchmark::DoNotOptimize(ControlPolicy::riskBreakdown(context));
    }
}
BENCHMARK(riskBreakdownNothingLearnt);

// A sample that reports available CPUs makes the constraint severity read the
// processor count.
void riskBreakdownWithAvailableCPUs(benchmark::State& state) {
    const PolicyContext context = withAvailableCPUs(realisticContext());
    const bench::AllocationsPerIteration allocations(state, "allocs/iter");
    for (auto _ : state) {
        benchmark::DoNotOptimize(ControlPolicy::riskBreakdown(context));
    }
}
BENCHMARK(riskBreakdownWithAvailableCPUs);

// One full evaluation as the loop runs it each tick: the risk for its smoothed
// state, then the decision for the two fans.
void fullEvaluationTwoFans(benchmark::State& state) {
    const PolicyContext context = realisticContext();
    const bench::AllocationsPerIteration allocations(state, "allocs/iter");
    for (auto _ : state) {
        benchmark::DoNotOptimize(ControlPolicy::riskScore(context));
        benchmark::DoNotOptimize(ControlPolicy::decide(context));
    }
}
BENCHMARK(fullEvaluationTwoFans);

// The same right after launch, with nothing learnt: every fallback is taken.
void fullEvaluationTwoFansNothingLearnt(benchmark::State& state) {
    const PolicyContext context = nothingLearnt(realisticContext());
    const bench::AllocationsPerIteration allocations(state, "allocs/iter");
    for (auto _ : state) {
        benchmark::DoNotOptimize(ControlPolicy::riskScore(context));
        benchmark::DoNotOptimize(ControlPolicy::decide(context));
    }
}
BENCHMARK(fullEvaluationTwoFansNothingLearnt);

}  // namespace

// The realistic evaluation: the full tick's evaluation of a sample that reports
// available CPUs, as the live power-management sampler produces them.
void fullEvaluationTwoFansWithAvailableCPUs(benchmark::State& state) {
    const PolicyContext context = withAvailableCPUs(realisticContext());
    const bench::AllocationsPerIteration allocations(state, "allocs/iter");
    for (auto _ : state) {
        benchmark::DoNotOptimize(ControlPolicy::riskScore(context));
        benchmark::DoNotOptimize(ControlPolicy::decide(context));
    }
}
BENCHMARK(fullEvaluationTwoFansWithAvailableCPUs);

// The decision alone, as the burst-override check and the system-auto preview
// run it beside the tick's own evaluation.
void decideWithAvailableCPUs(benchmark::State& state) {
    const PolicyContext context = withAvailableCPUs(realisticContext());
    const bench::AllocationsPerIteration allocations(state, "allocs/iter");
    for (auto _ : state) {
        benchmark::DoNotOptimize(ControlPolicy::decide(context));
    }
}
BENCHMARK(decideWithAvailableCPUs);

// The risk score alone: the loop's smoothed risk needs nothing else.
void riskScoreWithAvailableCPUs(benchmark::State& state) {
    const PolicyContext context = withAvailableCPUs(realisticContext());
    const bench::AllocationsPerIteration allocations(state, "allocs/iter");
    for (auto _ : state) {
        benchmark::DoNotOptimize(ControlPolicy::riskScore(context));
    }
}
BENCHMARK(riskScoreWithAvailableCPUs);
