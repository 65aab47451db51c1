/*
 * Times the control loop's estimators once the context window is full, as a whole tick and then
 * one by one. EstimatorState carries what each tick leaves for the next, and loadedSample turns a
 * tick number into a repeatable sample. Every benchmark first runs enough ticks to pass the
 * window's capacity, outside the timing. The whole-tick benchmark then keeps advancing the state,
 * while the single-estimator ones repeat the same call on a state they leave as it was.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <optional>

#include "control_loop/AdaptiveControllerParametersDerivation.hpp"
#include "control_loop/AdaptiveNormalizers.hpp"
#include "control_loop/ControlContextWindow.hpp"
#include "control_loop/TemperatureSlope.hpp"
#include "control_loop/ThrottleBoundaryEstimator.hpp"
#include "shared/Defaults.hpp"

namespace {

using namespace ordax;

// Ticks 0.24 s apart keep 1216 entries inside the five-minute age limit, so
// the window stays at its cap and every tick drops exactly one entry.
constexpr double tickSeconds = 0.24;

// A machine under a load that comes and goes: temperatures, power, clocks and
// fans all move, so no series collapses to a single value.
TelemetrySample loadedSample(std::size_t tick) {
    const double t = static_cast<double>(tick) * tickSeconds;
    // Swings between 0 and 1 with a period of about 44 s, or some 183 ticks, so a full window
    // holds several cycles.
    const double wave = 0.5 + 0.5 * std::sin(t / 7.0);
    const double jitter = std::sin(static_cast<double>(tick) * 12.9898) * 0.5;
    TelemetrySample s;
    s.timestamp = dateFromUnixSeconds(1'700'000'000.0 + t);
    s.cpuTempC = 55 + 35 * wave + jitter;
    s.gpuTempC = 50 + 30 * wave - jitter;
    s.socTempC = 45 + 30 * wave;
    s.cpuUtilPct = 10 + 85 * wave;
    s.gpuUtilPct = 5 + 60 * wave;
    s.totalPowerW = 6 + 70 * wave + jitter;
    s.pFreqMHz = 4000 - 900 * wave * wave;
    s.gpuFreqMHz = 400 + 900 * wave;
    // Only the crest of each swing counts as serious, roughly 5 s or 20 ticks out of every 44 s,
    // so the window holds both pressure levels.
    s.thermalState = wave > 0.97 ? ThermalPressureLevel::serious : ThermalPressureLevel::nominal;
    s.fanActualRPM = {1800 + 3000 * wave + 20 * jitter, 1750 + 3000 * wave};
    s.fanTargetRPM = s.fanActualRPM;
    s.fanMaxRPM = {6000, 6000};
    return s;
}

// The estimators' state as the live loop keeps it between ticks.
struct EstimatorState {
    LearnedModel model = Defaults::defaultModel();
    std::optional<AdaptiveLeadModel> adaptiveModel;
    TemperatureSlope slope;
    ControlContextWindow window;
    ThrottleBoundaryEstimator boundary;
    std::optional<ControlContextSnapshot> snapshot;
    std::optional<AdaptiveNormalizerState> normalizers;
    std::optional<AdaptiveControllerParameters> parameters;
    double riskEMA = 0.3;
    ManualClock clock;

    // Gathers the current state in the positional order the aggregate expects. It is called anew
    // for each estimator, so a later step sees what an earlier one in the same tick has just
    // stored.
    AdaptiveEstimatorInputs inputs() const {
        return {window,      model,      adaptiveModel, boundary.throttleBoundaryEstimate,
                normalizers, parameters, riskEMA};
    }

    // The estimator steps of one normal tick, in the tick's order.
    void tick(const TelemetrySample& sample) {
        // Runs before the append, so the size passed here does not count this sample yet.
        const double tempSlope = updateTempSlope(slope, sample, window.size());
        appendControlContextSample(window, ControlContextSample::from(sample));
        // Still gets the previous tick's snapshot, which is empty on the first tick. The snapshot
        // built next reads the observation count this call leaves behind, so swapping the two
        // would change what both see.
        benchmark::DoNotOptimize(
            updateThrottleBoundaryEstimate(boundary, sample, window, model, snapshot, clock));
        snapshot = buildControlContextSnapshot(sample, tempSlope, window, snapshot,
                                               boundary.throttleBoundaryObservations.size());
        // An empty result leaves the last normalizers in place instead of clearing them; the
        // parameters below follow the same rule.
        if (auto built = buildAdaptiveNormalizerState(inputs(), sample, tempSlope)) {
            normalizers = std::move(built);
        }
        if (auto built = buildAdaptiveControllerParameters(inputs(), sample)) {
            parameters = std::move(built);
        }
        // The burst boost asks for its activation bar once per decision tick.
        benchmark::DoNotOptimize(burstActivationRiskThreshold(inputs()));
    }
};

void estimatorsOnFullWindow(benchmark::State& state) {
    EstimatorState estimators;
    // Chosen before the warm-up, so the state carried into the measurement was built with the same
    // model setting as the timed ticks.
    if (state.range(0) != 0) {
        estimators.adaptiveModel = Defaults::defaultAdaptiveModel();
    }
    std::size_t tick = 0;
    // The ten ticks beyond capacity make sure old entries are already being dropped when timing
    // starts.
    for (; tick < controlContextCapacity + 10; ++tick) {
        estimators.tick(loadedSample(tick));
    }
    for (auto _ : state) {
        // Carries on from the warm-up's tick number so that timestamps keep rising. Making the
        // sample is part of the measured time.
        estimators.tick(loadedSample(tick++));
    }
    // Reports the final window length, so a run whose window was not full shows up in the results.
    state.counters["window"] = static_cast<double>(estimators.window.size());
}
BENCHMARK(estimatorsOnFullWindow)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("adaptiveModel")
    ->Unit(benchmark::kMicrosecond);

// Each estimator alone on the full window, to see where a tick's time goes.
void fill(EstimatorState& estimators) {
    for (std::size_t tick = 0; tick < controlContextCapacity + 10; ++tick) {
        estimators.tick(loadedSample(tick));
    }
}

void boundaryAndSnapshotOnFullWindow(benchmark::State& state) {
    EstimatorState estimators;
    fill(estimators);
    // The tick right after the last one fill ran; it is passed to the estimators but never
    // appended to the window.
    const TelemetrySample sample = loadedSample(controlContextCapacity + 10);
    for (auto _ : state) {
        // The update works on a fresh copy, so observations cannot pile up from one iteration to
        // the next. The cost of the copy is included in the result.
        ThrottleBoundaryEstimator boundary = estimators.boundary;
        benchmark::DoNotOptimize(
            updateThrottleBoundaryEstimate(boundary, sample, estimators.window, estimators.model,
                                           estimators.snapshot, estimators.clock));
        benchmark::DoNotOptimize(
            buildControlContextSnapshot(sample, 0.1, estimators.window, estimators.snapshot,
                                        boundary.throttleBoundaryObservations.size()));
    }
}
BENCHMARK(boundaryAndSnapshotOnFullWindow)->Unit(benchmark::kMicrosecond);

void normalizersOnFullWindow(benchmark::State& state) {
    EstimatorState estimators;
    fill(estimators);
    const TelemetrySample sample = loadedSample(controlContextCapacity + 10);
    for (auto _ : state) {
        // The result is dropped rather than stored, so each pass starts from the same normalizers;
        // 0.1 stands in for the slope a tick would compute.
        benchmark::DoNotOptimize(buildAdaptiveNormalizerState(estimators.inputs(), sample, 0.1));
    }
}
BENCHMARK(normalizersOnFullWindow)->Unit(benchmark::kMicrosecond);

void controllerParametersOnFullWindow(benchmark::State& state) {
    EstimatorState estimators;
    fill(estimators);
    const TelemetrySample sample = loadedSample(controlContextCapacity + 10);
    for (auto _ : state) {
        benchmark::DoNotOptimize(buildAdaptiveControllerParameters(estimators.inputs(), sample));
    }
}
BENCHMARK(controllerParametersOnFullWindow)->Unit(benchmark::kMicrosecond);

void burstThresholdOnFullWindow(benchmark::State& state) {
    EstimatorState estimators;
    fill(estimators);
    for (auto _ : state) {
        benchmark::DoNotOptimize(burstActivationRiskThreshold(estimators.inputs()));
    }
}
BENCHMARK(burstThresholdOnFullWindow)->Unit(benchmark::kMicrosecond);

}  // namespace
