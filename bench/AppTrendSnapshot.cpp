/*
 * Measures the data side of the trend charts on a store filled with synthetic history: computing
 * the whole section, building the snapshot on its own, and appending one more sample. Each
 * benchmark starts from its own freshly filled store, so the appends of one never reach another.
 * The first two read the published histories and leave the store unchanged, while the third keeps
 * appending and first runs the store to a steady state.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "app/dashboard/LiveDashboardStore.hpp"
#include "app/dashboard/TrendSection.hpp"
#include "app/dashboard/TrendSnapshotBuilder.hpp"
#include "support/AllocationsPerIteration.hpp"

namespace {

using namespace ordax;

// A live store holding a full five minutes at four samples a second (1,200
// points a series), with a mixed load, a preview line and a throttle warning.
std::unique_ptr<LiveDashboardStore> fullStore() {
    auto store = std::make_unique<LiveDashboardStore>("bench");
    // Hidden while it fills, so the samples go to the buffer only; showing the dashboard and
    // publishing afterwards brings them into the published histories that the benchmarks read.
    store->setDashboardIsUserVisible(false);
    const Date end = dateFromReferenceSeconds(800'000'000);
    for (int i = 0; i < 1200; ++i) {
        TelemetrySample s;
        // Oldest first, a quarter second apart: sample 0 lies 299.75 s before the end and sample
        // 1199 exactly on it.
        s.timestamp = end - Seconds((1199 - i) * 0.25);
        const double phase = i * 0.01;
        s.cpuTempC = 62 + 10 * std::sin(phase);
        s.gpuTempC = 58 + 12 * std::cos(phase * 0.8);
        s.cpuUtilPct = 90;
        s.gpuUtilPct = 95;
        // The max cuts off the positive half of the sine's effect: the clock rests at 3200 for
        // half of each cycle and dips to as low as 2750 in the other. The GPU clock does the same
        // between 1398 and 1238 at another rate, so the dips drift apart, all under constant high
        // utilisation.
        s.pFreqMHz = 3200 - 450 * std::max(0.0, std::sin(phase * 0.7));
        s.gpuFreqMHz = 1398 - 160 * std::max(0.0, std::sin(phase * 0.9));
        s.gpuMaxFreqMHz = 1398;
        s.totalPowerW = 30 + 8 * std::sin(phase * 0.3);
        s.fanActualRPM = {2400 + 300 * std::sin(phase), 2450};
        s.fanTargetRPM = {2500, 2500};
        s.fanMaxRPM = {6000, 6000};
        ControlDecision preview;
        preview.clampedRPM = {2600, 2600};
        ThrottleAssessment assessment;
        // Warnings alternate in blocks of 200 samples, or 50 s: samples 200 to 399, 600 to 799 and
        // 1000 to 1199 carry one, so the last block reaches the newest sample.
        assessment.isWarning = (i / 200) % 2 == 1;
        store->appendHistory(s, preview, true, assessment);
    }
    store->setDashboardIsUserVisible(true);
    store->publishBufferedState();
    GPUClockWindowAnalysisConfig config;
    config.gpuReadyForJudgment = true;
    config.cpuReadyForJudgment = true;
    // The learned highs equal the peaks of the generated clocks, so the samples lie at or below
    // them.
    config.learnedGPUHighQualifiedMHz = 1398;
    config.learnedCPUHighQualifiedMHz = 3200;
    store->setGpuClockWindowAnalysisConfig(config);
    return store;
}

// The whole section: scales, both clock analyses and the snapshot.
void BM_TrendSectionFromFullStore(benchmark::State& state) {
    const auto store = fullStore();
    for (auto _ : state) {
        TrendSectionComputationValue value =
            TrendSection::compute({store->sampleHistory(),
                                   store->previewHistory(),
                                   store->throttleHistory(),
                                   store->gpuClockWindowAnalysisConfig(),
                                   {},
                                   dateNow()});
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_TrendSectionFromFullStore)->Unit(benchmark::kMicrosecond);

// The snapshot builder alone, seven series over the five-minute window.
void BM_TrendSnapshotFromFullStore(benchmark::State& state) {
    const auto store = fullStore();
    const auto& samples = store->sampleHistory();
    // Default-constructed analyses stand in for computed ones, which keeps the cost of the clock
    // analysis out of this figure.
    const GPUClockWindowAnalysis gpu;
    const CPUClockWindowAnalysis cpu;
    for (auto _ : state) {
        // The four scale maxima below are worked out inside the loop, so their cost counts here
        // too. The upper bound is the newest sample's time, not the current time, which ties the
        // window to the generated data.
        FixedViewportTrendSnapshot snapshot = TrendSnapshotBuilder::fixedViewportTrendSnapshot({
            .samples = samples,
            .previewPoints = store->previewHistory(),
            .throttleHistory = store->throttleHistory(),
            .referenceUpperBound = samples.back().timestamp,
            .fanScaleMaxRPM = TrendSection::chartFanScaleMaxRPM(samples),
            .gpuScaleMaxMHz = TrendSection::chartGPUScaleMaxMHz(samples),
            .cpuScaleMaxMHz = TrendSection::chartCPUScaleMaxMHz(samples),
            .totalPowerScaleMaxW = TrendSection::chartTotalPowerScaleMaxW(samples),
            .gpuClockAnalysis = gpu,
            .cpuClockAnalysis = cpu,
            .settings = {},
        });
        benchmark::DoNotOptimize(snapshot);
    }
}
BENCHMARK(BM_TrendSnapshotFromFullStore)->Unit(benchmark::kMicrosecond);

// One new sample into a full history, with the dashboard shown (the published
// list takes the same step) or closed (only the buffer does): the store's share
// of every sample, four times a second. The samples carry their probes, as the
// machine's do.
void BM_LiveHistoryAppendToFullStore(benchmark::State& state) {
    const auto store = fullStore();
    store->setDashboardIsUserVisible(state.range(0) != 0);
    TelemetrySample sample = store->sampleHistory().back();
    sample.fanActualRPM = {2400, 2450};
    sample.fanTargetRPM = {2500, 2500};
    sample.fanMaxRPM = {6000, 6000};
    sample.experimentalProbes = ExperimentalTelemetryProbes{};
    sample.experimentalProbes->rawPowerChannelsW = {{"CPU Energy", 12}, {"GPU Energy", 9}};
    ControlDecision preview;
    preview.clampedRPM = {2600, 2600};
    const ThrottleAssessment assessment;
    // Appending a full cap of samples first pushes out those from fullStore, which carry no
    // probes. The timed appends then both add and drop samples of the same kind, as in a
    // long-running store.
    for (std::size_t i = 0; i < LiveDashboardStore::historyPointCap; ++i) {
        sample.timestamp += Seconds(0.25);
        store->appendHistory(sample, preview, true, assessment);
    }
    // Created after the warm-up, so the appends above stay out of the count.
    bench::AllocationsPerIteration allocations(state);
    for (auto _ : state) {
        // Time keeps advancing from where the warm-up ended, so the history stays in order at the
        // live rate of four samples a second.
        sample.timestamp += Seconds(0.25);
        store->appendHistory(sample, preview, true, assessment);
        benchmark::DoNotOptimize(store->sampleHistory().data());
    }
}
BENCHMARK(BM_LiveHistoryAppendToFullStore)
    ->ArgName("shown")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
