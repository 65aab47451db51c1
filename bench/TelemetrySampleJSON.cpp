#include <benchmark/benchmark.h>

#include "bench/RealisticSample.hpp"

namespace {

// The live store encodes the probes of every sample it records, four a second.
void encodeSample(benchmark::State& state) {
    const ordax::TelemetrySample sample = ordax::bench::realisticSample();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ordax::encodeJSONText(sample));
    }
}
BENCHMARK(encodeSample);

}  // namespace
