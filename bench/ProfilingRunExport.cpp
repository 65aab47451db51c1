#include <benchmark/benchmark.h>

#include "bench/CapturedRun.hpp"
#include "profiling/ProfilingService.hpp"
#include "profiling/RunSummary.hpp"
#include "support/TemporaryDirectory.hpp"

// The export folder of a one-hour beta capture (14,400 samples with probe rows
// and a control event per tick): samples.csv, model.json, machine.json, the
// probe census and summary.md. The goal is at most 350 ms of CPU time, the
// CPU column (every thread of the process). The summary's own share is
// measured apart, on rows already read.

namespace {

constexpr double kStart = 1'774'405'473.0;

ordax::HardwareCapabilityCalibration calibration() {
    ordax::HardwareCapabilityCalibration c;
    c.sourceSignature = "Mac16,5|gpu-max:1578";
    c.modelIdentifier = "Mac16,5";
    c.gpu.hardwareMaxFreqMHz = 1578;
    c.gpu.learnedHighQualifiedMHz = 1560;
    return c;
}

void exportOneHourRun(benchmark::State& state) {
    ordax::test::TemporaryDirectory folder;
    const auto dbPath = folder / "ordax.sqlite";
    const std::int64_t runID = ordax::bench::writeCapturedRun(dbPath, kStart);
    ordax::ProfilingService service(std::make_shared<ordax::EventRing>(160, 300.0), dbPath);
    const std::vector<ordax::FanLimits> fans = {{0, 1200, 6000, 2400, 2500, true},
                                                {1, 1200, 6000, 2450, 2500, true}};
    int iteration = 0;
    for (auto _ : state) {
        const auto artifacts =
            service.exportArtifacts(runID, folder / ("export-" + std::to_string(++iteration)),
                                    ordax::LearnedModel{}, {"Mac16,5"}, calibration(), fans);
        benchmark::DoNotOptimize(artifacts);
    }
}
BENCHMARK(exportOneHourRun)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(5);

void summaryOfOneHourRun(benchmark::State& state) {
    ordax::test::TemporaryDirectory folder;
    const auto dbPath = folder / "ordax.sqlite";
    const std::int64_t runID = ordax::bench::writeCapturedRun(dbPath, kStart);
    ordax::ProfilingService service(std::make_shared<ordax::EventRing>(160, 300.0), dbPath);
    const ordax::ProfilingRunRecord run = service.runRecord(runID);
    const auto rows = service.sampleRows(run.startedAt, *run.endedAt);
    const auto controls = service.controlRows(runID, run.startedAt, *run.endedAt);
    const auto throttles = service.throttleRows(runID);
    for (auto _ : state) {
        const std::string text =
            ordax::RunSummary::build({run, *run.endedAt, rows, controls, throttles, std::nullopt,
                                      ordax::LearnedModel{}, calibration(), std::nullopt});
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(summaryOfOneHourRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
