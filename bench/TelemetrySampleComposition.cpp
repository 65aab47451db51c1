#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "support/SimulatedHardware.hpp"
#include "telemetry_bridge/AppleSMCSnapshotSampler.hpp"
#include "telemetry_bridge/IOReportSampler.hpp"
#include "telemetry_bridge/NativePowerManagementSampler.hpp"
#include "telemetry_bridge/SMCBridge.hpp"
#include "telemetry_bridge/SystemTelemetryProvider.hpp"

namespace {

// The bridge, counting the key reads and writes that reach the SMC.
class CountingSMC final : public ordax::SMCKeyValueAccess {
  public:
    ordax::SMCKeyValue readKey(const std::string& key) override {
        ++calls;
        return bridge_.readKey(key);
    }
    void writeKey(const std::string& key, const std::string& dataType,
                  const std::vector<std::uint8_t>& bytes) override {
        ++calls;
        bridge_.writeKey(key, dataType, bytes);
    }
    std::int64_t keyCount() override {
        ++calls;
        return bridge_.keyCount();
    }
    std::string key(std::int64_t index) override {
        ++calls;
        return bridge_.key(index);
    }

    std::atomic<std::int64_t> calls = 0;

  private:
    ordax::SMCBridge bridge_;
};

// One complete sample composed against a simulated machine running in real
// time: SMC temperatures, power and fans, a performance-report delta, the
// power-management signals and the host CPU counters.
void BM_ComposeOneSample(benchmark::State& state) {
    ordax::test::SimulatedHardware machine({}, ordax::test::SimulatedHardware::Time::real);
    auto smc = std::make_shared<CountingSMC>();
    // Key discovery happens once, at construction, and is not part of a sample.
    auto snapshot = std::make_shared<ordax::AppleSMCSnapshotSampler>(
        smc, std::make_shared<ordax::IOReportSampler>());
    ordax::SystemTelemetryProvider provider(
        snapshot, std::make_shared<ordax::NativePowerManagementSampler>());
    provider.emitSample();  // primes the report delta and the CPU counters

    const std::int64_t before = smc->calls;
    for (auto _ : state) {
        provider.emitSample();
    }
    state.counters["smc_calls_per_sample"] = benchmark::Counter(
        static_cast<double>(smc->calls - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ComposeOneSample)->Unit(benchmark::kMicrosecond);

// The parts of one sample on their own, to show where its time goes.
void BM_SMCSnapshotWithoutReport(benchmark::State& state) {
    ordax::test::SimulatedHardware machine({}, ordax::test::SimulatedHardware::Time::real);
    ordax::AppleSMCSnapshotSampler snapshot(
        std::make_shared<ordax::SMCBridge>(),
        std::make_shared<ordax::IOReportSampler>(ordax::IOReportNativeCalls{}));
    for (auto _ : state) {
        benchmark::DoNotOptimize(snapshot.sample());
    }
}
BENCHMARK(BM_SMCSnapshotWithoutReport)->Unit(benchmark::kMicrosecond);

void BM_PerformanceReportSample(benchmark::State& state) {
    ordax::test::SimulatedHardware machine({}, ordax::test::SimulatedHardware::Time::real);
    ordax::IOReportSampler sampler;
    sampler.sample();
    for (auto _ : state) {
        benchmark::DoNotOptimize(sampler.sample());
    }
}
BENCHMARK(BM_PerformanceReportSample)->Unit(benchmark::kMicrosecond);

void BM_PowerManagementSample(benchmark::State& state) {
    ordax::test::SimulatedHardware machine({}, ordax::test::SimulatedHardware::Time::real);
    ordax::NativePowerManagementSampler sampler;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sampler.sample());
    }
}
BENCHMARK(BM_PowerManagementSample)->Unit(benchmark::kMicrosecond);

void BM_CPULoad(benchmark::State& state) {
    ordax::CPUSampler sampler;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sampler.cpuUsagePercent());
    }
}
BENCHMARK(BM_CPULoad)->Unit(benchmark::kMicrosecond);

}  // namespace
