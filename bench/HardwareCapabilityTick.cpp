#include <benchmark/benchmark.h>

#include "policy/CapacityUtilizationNormalizer.hpp"
#include "policy/HardwareCapabilityTracker.hpp"
#include "support/SimulatedHardware.hpp"

namespace {

using namespace ordax;

// Clean full load, so every tick walks the learning paths.
TelemetrySample busySample() {
    TelemetrySample s;
    s.cpuUtilPct = 90;
    s.gpuUtilPct = 99;
    s.pClusterUtilPct = 95;
    s.eClusterUtilPct = 40;
    s.pFreqMHz = 3000;
    s.pMaxFreqMHz = 3200;
    s.eFreqMHz = s.eMaxFreqMHz = 2000;
    s.gpuFreqMHz = s.gpuMaxFreqMHz = 1398;
    ExperimentalTelemetryProbes probes;
    probes.gpuBoostRequestedAvgLevel = probes.gpuSoftwareGrantedAvgLevel = 9;
    s.experimentalProbes = probes;
    return s;
}

// The capability work of one control tick: the tracker takes the sample, then
// the normaliser fills the capacity figures from the latest calibration.
void capabilityTick(benchmark::State& state) {
    HardwareCapabilityTracker tracker(nullptr, [] { return MachineCapabilityIdentity{"Mac14,6"}; });
    TelemetrySample sample = busySample();
    const CPUCapacityProfile profile{4, 4, false};
    double t = 0;
    for (auto _ : state) {
        sample.timestamp = dateFromUnixSeconds(t += 0.25);
        tracker.ingest(sample);
        benchmark::DoNotOptimize(
            CapacityUtilizationNormalizer::normalizedSample(sample, tracker.snapshot(), profile));
    }
}
BENCHMARK(capabilityTick);

// The default identity reads the model identifier afresh on every ingest.
void systemIdentity(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(HardwareCapabilityTracker::systemIdentity());
    }
}
BENCHMARK(systemIdentity);

// The same against a simulated machine, as the application reads it at every tick: the machine's
// answer is kept, so a steady read makes no exchange with it (CPU time is the figure to compare
// with one exchange in OrdaxBench_SMCKeyRead).
void systemIdentityFromTheMachine(benchmark::State& state) {
    ordax::test::SimulatedHardware machine;
    benchmark::DoNotOptimize(HardwareCapabilityTracker::systemIdentity());
    for (auto _ : state) {
        benchmark::DoNotOptimize(HardwareCapabilityTracker::systemIdentity());
    }
}
BENCHMARK(systemIdentityFromTheMachine);

// Every tick asks for the profile; only the first call probes.
void cachedProfile(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(CPUCapacityProfile::current());
    }
}
BENCHMARK(cachedProfile);

}  // namespace
