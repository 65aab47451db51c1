#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <thread>

#include "support/AllocationsPerIteration.hpp"
#include "support/SimulatedHardware.hpp"
#include "telemetry_bridge/AppleSMCSnapshotSampler.hpp"
#include "telemetry_bridge/IOReportSampler.hpp"
#include "telemetry_bridge/NativePowerManagementSampler.hpp"
#include "telemetry_bridge/SMCBridge.hpp"
#include "telemetry_bridge/SystemTelemetryProvider.hpp"

namespace {

using ordax::bench::AllocationsPerIteration;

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

// The machine's keys copied into memory, so that the snapshot sampler's own
// work shows without the exchanges with the machine.
class MemoryKeys final : public ordax::SMCKeyValueAccess {
  public:
    // Every key of the simulated machine this process points at.
    MemoryKeys() {
        ordax::SMCBridge bridge;
        const std::int64_t count = bridge.keyCount();
        for (std::int64_t index = 0; index < count; ++index) {
            const std::string key = bridge.key(index);
            keys_.emplace(key, bridge.readKey(key));
        }
    }
    ordax::SMCKeyValue readKey(const std::string& key) override {
        auto found = keys_.find(key);
        if (found == keys_.end()) {
            throw ordax::SMCBridgeError::kernelFailure("read(" + key + ")", -1);
        }
        return found->second;
    }
    void writeKey(const std::string&, const std::string&,
                  const std::vector<std::uint8_t>&) override {}
    std::int64_t keyCount() override { return static_cast<std::int64_t>(keys_.size()); }
    std::string key(std::int64_t index) override { return std::next(keys_.begin(), index)->first; }

  private:
    std::map<std::string, ordax::SMCKeyValue> keys_;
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
    {
        AllocationsPerIteration allocations(state);
        for (auto _ : state) {
            provider.emitSample();
        }
    }
    state.counters["smc_calls_per_sample"] = benchmark::Counter(
        static_cast<double>(smc->calls - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ComposeOneSample)->Unit(benchmark::kMicrosecond);

// Counts the snapshots begun, so the figure below is taken while one is under way.
class NotedSnapshot final : public ordax::SMCSnapshotSampling {
  public:
    explicit NotedSnapshot(std::shared_ptr<ordax::SMCSnapshotSampling> inner)
        : inner_(std::move(inner)) {}
    ordax::SMCSnapshot sample() override {
        begun.fetch_add(1);
        begun.notify_all();
        return inner_->sample();
    }
    std::atomic<int> begun{0};

  private:
    std::shared_ptr<ordax::SMCSnapshotSampling> inner_;
};

// The control loop asks for the latest sample while the machine holds the next one up: the
// answer is the sample before, at once, not after the machine's time-out.
void BM_LatestSampleWhileTheMachineStallsASample(benchmark::State& state) {
    ordax::test::SimulatedHardware machine;
    auto snapshot =
        std::make_shared<NotedSnapshot>(std::make_shared<ordax::AppleSMCSnapshotSampler>(
            std::make_shared<ordax::SMCBridge>(), std::make_shared<ordax::IOReportSampler>()));
    ordax::SystemTelemetryProvider provider(
        snapshot, std::make_shared<ordax::NativePowerManagementSampler>());
    provider.emitSample();
    machine.stall();
    std::thread composer([&] { provider.emitSample(); });
    for (int seen = snapshot->begun.load(); seen < 2; seen = snapshot->begun.load()) {
        snapshot->begun.wait(seen);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(provider.latestSample());
    }
    machine.resume();
    composer.join();
}
BENCHMARK(BM_LatestSampleWhileTheMachineStallsASample)->Unit(benchmark::kMicrosecond);

// The parts of one sample on their own, to show where its time goes.
void BM_SMCSnapshotWithoutReport(benchmark::State& state) {
    ordax::test::SimulatedHardware machine({}, ordax::test::SimulatedHardware::Time::real);
    ordax::AppleSMCSnapshotSampler snapshot(
        std::make_shared<ordax::SMCBridge>(),
        std::make_shared<ordax::IOReportSampler>(ordax::IOReportNativeCalls{}));
    AllocationsPerIteration allocations(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(snapshot.sample());
    }
}
BENCHMARK(BM_SMCSnapshotWithoutReport)->Unit(benchmark::kMicrosecond);

void BM_SMCSnapshotFromMemory(benchmark::State& state) {
    ordax::test::SimulatedHardware machine({}, ordax::test::SimulatedHardware::Time::real);
    ordax::AppleSMCSnapshotSampler snapshot(
        std::make_shared<MemoryKeys>(),
        std::make_shared<ordax::IOReportSampler>(ordax::IOReportNativeCalls{}));
    AllocationsPerIteration allocations(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(snapshot.sample());
    }
}
BENCHMARK(BM_SMCSnapshotFromMemory)->Unit(benchmark::kMicrosecond);

void BM_PerformanceReportSample(benchmark::State& state) {
    ordax::test::SimulatedHardware machine({}, ordax::test::SimulatedHardware::Time::real);
    ordax::IOReportSampler sampler;
    sampler.sample();
    AllocationsPerIteration allocations(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sampler.sample());
    }
}
BENCHMARK(BM_PerformanceReportSample)->Unit(benchmark::kMicrosecond);

// The sampler's own work on a record taken from the machine: the probe fields
// and the two raw channel texts read into maps.
void BM_PerformanceReportFromRecord(benchmark::State& state) {
    auto taken = std::make_shared<ordax_ioreport_record>();
    {
        ordax::test::SimulatedHardware machine({}, ordax::test::SimulatedHardware::Time::real);
        ordax_ioreport_sample(taken.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ordax_ioreport_sample(taken.get());
        ordax_ioreport_shutdown();
    }
    ordax::IOReportSampler sampler(ordax::IOReportNativeCalls{
        [] { return 0; },
        [taken](ordax_ioreport_record* record) {
            std::memcpy(static_cast<void*>(record), taken.get(), sizeof *record);
            return 0;
        },
        {}});
    AllocationsPerIteration allocations(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sampler.sample());
    }
    if (!taken->valid) {
        state.SkipWithError("the machine gave no report");
    }
}
BENCHMARK(BM_PerformanceReportFromRecord)->Unit(benchmark::kMicrosecond);

void BM_PowerManagementSample(benchmark::State& state) {
    ordax::test::SimulatedHardware machine({}, ordax::test::SimulatedHardware::Time::real);
    ordax::NativePowerManagementSampler sampler;
    AllocationsPerIteration allocations(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sampler.sample());
    }
}
BENCHMARK(BM_PowerManagementSample)->Unit(benchmark::kMicrosecond);

void BM_CPULoad(benchmark::State& state) {
    ordax::CPUSampler sampler;
    AllocationsPerIteration allocations(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sampler.cpuUsagePercent());
    }
}
BENCHMARK(BM_CPULoad)->Unit(benchmark::kMicrosecond);

}  // namespace
