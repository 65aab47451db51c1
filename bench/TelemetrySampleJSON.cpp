#include <benchmark/benchmark.h>

#include "shared/TelemetrySample.hpp"

namespace {

ordax::TelemetrySample realisticSample() {
    ordax::TelemetrySample s;
    s.timestamp = ordax::dateNow();
    s.cpuTempC = 62.5;
    s.gpuTempC = 58.25;
    s.pClusterUtilPct = 80;
    s.fanActualRPM = {2400, 2450};
    s.fanTargetRPM = {2500, 2500};
    s.fanMaxRPM = {6000, 6000};
    ordax::ExperimentalTelemetryProbes probes;
    for (int i = 0; i < 24; ++i) {
        probes.rawPowerChannelsW["channel " + std::to_string(i)] = i * 0.5;
    }
    s.experimentalProbes = probes;
    return s;
}

// The live store encodes the probes of every sample it records, four a second.
void encodeSample(benchmark::State& state) {
    const ordax::TelemetrySample sample = realisticSample();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ordax::encodeJSONText(sample));
    }
}
BENCHMARK(encodeSample);

}  // namespace
