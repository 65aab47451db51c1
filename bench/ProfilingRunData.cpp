#include <benchmark/benchmark.h>

#include "bench/CapturedRun.hpp"
#include "profiling/ProfilingService.hpp"
#include "profiling/SamplesCSV.hpp"
#include "support/TemporaryDirectory.hpp"

// What happens to a one-hour capture (14,400 samples with probe rows) once it
// has ended: its rows are read back, written as samples.csv and pruned from
// the database. The goal is at most one second for the three together.

namespace {

constexpr double kStart = 1'774'405'473.0;

void readWriteAndPruneOneHourRun(benchmark::State& state) {
    ordax::test::TemporaryDirectory folder;
    int iteration = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto runFolder = folder / std::to_string(++iteration);
        const auto dbPath = runFolder / "ordax.sqlite";
        const std::int64_t runID = ordax::bench::writeCapturedRun(dbPath, kStart);
        ordax::ProfilingService service(std::make_shared<ordax::EventRing>(160, 300.0), dbPath);
        const ordax::ProfilingRunRecord run = service.runRecord(runID);
        state.ResumeTiming();

        const auto rows = service.sampleRows(run.startedAt, *run.endedAt);
        ordax::SamplesCSV::write(rows, runFolder / "samples.csv");
        const auto pruned = service.pruneExportedRunData(runID);
        benchmark::DoNotOptimize(pruned);
        if (rows.size() != 14'400 || pruned.sampleRowsDeleted != 14'400) {
            state.SkipWithError("the run did not hold 14,400 samples");
        }
    }
}
BENCHMARK(readWriteAndPruneOneHourRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
