/*
 * Times the clock window analyses of the GPU and the CPU over fifteen minutes of synthetic
 * samples, first both together with the choice of domain, then each alone so their shares can be
 * told apart. An Inputs object makes the samples, the window and the config once per benchmark
 * function call, before the timing loop, and the analyses then read them unchanged. All times
 * count back from one fixed end date, so the data does not depend on when the benchmark runs.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "policy/ClockWindowAnalysis.hpp"

namespace {

using namespace ordax;

// Fifteen minutes at the 250 ms sample interval: a mixed load with long full
// bursts, clocks that sag and recover, and the GPU probes the sampler fills.
std::vector<TelemetrySample> fifteenMinutes(Date end) {
    std::vector<TelemetrySample> samples;
    samples.reserve(3600);
    for (int i = 0; i < 3600; ++i) {
        TelemetrySample s;
        // Oldest first: sample 0 lies 899.75 s before the end and sample 3599 exactly on it, so
        // the 900 s window in Inputs covers them all.
        s.timestamp = end - Seconds((3599 - i) * 0.25);
        const double phase = i * 0.01;
        // Blocks of 400 samples, 100 s each, run busy, busy, idle; the nine blocks give 2,400 busy
        // samples and 1,200 idle ones.
        const bool busy = (i / 400) % 3 != 2;
        s.cpuUtilPct = busy ? 92 + 6 * std::sin(phase) : 20;
        s.gpuUtilPct = busy ? 97 + 3 * std::sin(phase * 1.3) : 30;
        // Clipping the sine at zero holds the clock at its peak for half of each cycle and lets it
        // sag in the other half, down to 2750 MHz here and 1238 MHz for the GPU.
        s.pFreqMHz = 3200 - 450 * std::max(0.0, std::sin(phase * 0.7));
        s.gpuFreqMHz = 1398 - 160 * std::max(0.0, std::sin(phase * 0.9));
        s.cpuPowerW = 18;
        s.gpuPowerW = 14;
        s.totalPowerW = 35;
        s.cpuSpeedLimitPct = i % 50 == 0 ? 90.0 : 100.0;
        s.fanActualRPM = {2400, 2450};
        s.fanTargetRPM = {2500, 2500};
        s.fanMaxRPM = {6000, 6000};
        ExperimentalTelemetryProbes probes;
        probes.gpuBoostRequestedAvgLevel = 9;
        probes.gpuBoostRequestedDominantLevel = 9;
        probes.gpuSoftwareGrantedAvgLevel = i % 7 == 0 ? 7 : 9;
        probes.gpuSoftwareGrantedDominantLevel = i % 7 == 0 ? 7 : 9;
        // Has to agree with the levels above: 9 requested less 7 granted leaves a deficit of 2.
        probes.gpuGrantDeficitLevel = i % 7 == 0 ? 2 : 0;
        probes.gpuCLTMLevel = i % 11 == 0 ? 1 : 0;
        probes.gpuPowerTargetPct = i % 13 == 0 ? 90 : 100;
        s.experimentalProbes = probes;
        samples.push_back(std::move(s));
    }
    return samples;
}

GPUClockWindowAnalysisConfig ordaxConfig() {
    GPUClockWindowAnalysisConfig c;
    c.learnedGPUHighQualifiedMHz = 1398;
    c.gpuReadyForJudgment = true;
    c.gpuGrantedStateTrustVerdict = GPUProbeTrustVerdict::trusted;
    c.learnedCPUHighQualifiedMHz = 3228;
    c.cpuReadyForJudgment = true;
    return c;
}

struct Inputs {
    // Must stay the first member: members are initialised in declaration order, and both samples
    // and window are computed from it.
    Date end = dateFromReferenceSeconds(800'000'000);
    std::vector<TelemetrySample> samples = fifteenMinutes(end);
    ClosedDateRange window{end - Seconds(900), end};
    GPUClockWindowAnalysisConfig config = ordaxConfig();
};

// What the dashboard recomputes over the full history: both analyses, then the
// domain choice.
void bothAnalysesOverFifteenMinutes(benchmark::State& state) {
    const Inputs in;
    for (auto _ : state) {
        const auto gpu = GPUClockWindowAnalyzer::analyze(in.samples, in.window, in.config);
        const auto cpu = CPUClockWindowAnalyzer::analyze(in.samples, in.window, in.config);
        benchmark::DoNotOptimize(selectPeakPerformanceDomain(cpu, gpu));
    }
}
BENCHMARK(bothAnalysesOverFifteenMinutes)->Unit(benchmark::kMillisecond);

void gpuAnalysisOverFifteenMinutes(benchmark::State& state) {
    const Inputs in;
    for (auto _ : state) {
        benchmark::DoNotOptimize(GPUClockWindowAnalyzer::analyze(in.samples, in.window, in.config));
    }
}
BENCHMARK(gpuAnalysisOverFifteenMinutes)->Unit(benchmark::kMillisecond);

void cpuAnalysisOverFifteenMinutes(benchmark::State& state) {
    const Inputs in;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CPUClockWindowAnalyzer::analyze(in.samples, in.window, in.config));
    }
}
BENCHMARK(cpuAnalysisOverFifteenMinutes)->Unit(benchmark::kMillisecond);

}  // namespace
