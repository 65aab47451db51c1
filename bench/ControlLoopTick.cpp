// One control tick's own work: everything but the collaborators' input and
// output, which in-memory stand-ins answer at once. The loop has run a full
// five-minute context window of ticks before the measurement starts, so the
// estimators work on the longest window they ever see.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "RealisticSample.hpp"
#include "control_loop/ControlLoop.hpp"
#include "fan_control_client/HybridFanController.hpp"
#include "fan_control_client/LocalFanController.hpp"
#include "fan_control_client/XPCFanController.hpp"
#include "fan_control_protocol/FanControlXPCProtocol.hpp"
#include "policy/HardwareCapabilityTracker.hpp"
#include "support/AllocationCounter.hpp"
#include "support/FanControlHelperProcess.hpp"
#include "support/SimulatedHardware.hpp"
#include "telemetry_bridge/AppleSMCSnapshotSampler.hpp"
#include "telemetry_bridge/IOReportSampler.hpp"
#include "telemetry_bridge/NativePowerManagementSampler.hpp"
#include "telemetry_bridge/SMCBridge.hpp"
#include "telemetry_bridge/SMCFanService.hpp"
#include "telemetry_bridge/SystemTelemetryProvider.hpp"

namespace ordax {
namespace {

class IdleProvider final : public TelemetryProvider {
  public:
    void start(std::int64_t) override {}
    void stop() override {}
    std::optional<TelemetrySample> latestSample() override { return std::nullopt; }
    void subscribe(SampleCallback) override {}
};

// Two fans that take every target at once.
class InstantFans final : public FanController {
  public:
    std::vector<FanLimits> readFans() override { return fans_; }
    void setManualMode(std::int64_t fanID, bool enabled) override {
        fans_.at(static_cast<std::size_t>(fanID)).supportsManual = enabled;
    }
    void setTargetRPM(std::int64_t fanID, double rpm) override {
        FanLimits& fan = fans_.at(static_cast<std::size_t>(fanID));
        fan.targetRPM = rpm;
        fan.currentRPM = rpm;
    }
    void resetAuto() override {}

  private:
    std::vector<FanLimits> fans_{{0, 1200, 6000, 2400, 2500, false},
                                 {1, 1200, 6000, 2450, 2500, false}};
};

class DiscardingStore final : public PersistentStore {
  protected:
    void storeSample(const TelemetrySample&, ControlMode, ControlAuthorityState) noexcept override {
    }
    void storeControlEvent(const ControlDecision&, std::optional<std::int64_t>,
                           const std::vector<ControlEventFlag>&,
                           const std::optional<DecisionAttribution>&,
                           ControlAuthorityState) noexcept override {}
    void storeRuntimeEvent(const RuntimeEvent&) noexcept override {}
};

// A load that swings slowly, so the fans and estimators keep moving.
double swingLoad(TelemetrySample& s, int index) {
    const double phase = static_cast<double>(index % 240) / 240.0;
    s.cpuTempC = 60 + 25 * phase;
    s.gpuTempC = 55 + 20 * phase;
    s.socTempC = s.cpuTempC;
    s.cpuUtilPct = 40 + 55 * phase;
    s.gpuUtilPct = 30 + 60 * phase;
    s.cpuPowerW = 10 + 30 * phase;
    s.gpuPowerW = 5 + 20 * phase;
    s.totalPowerW = s.cpuPowerW + s.gpuPowerW + 4;
    return phase;
}

TelemetrySample sampleAt(int index, Date timestamp) {
    TelemetrySample s = bench::realisticSample(timestamp);
    const double phase = swingLoad(s, index);
    s.pFreqMHz = 3504 - 300 * phase;
    s.gpuFreqMHz = 1398 - 200 * phase;
    s.gpuMaxFreqMHz = 1398;
    s.systemThermalWarning = SystemThermalWarningLevel::normal;
    return s;
}

// Under serious thermal pressure the quiet-hybrid controller, live or shadow,
// takes the fans and keeps them: its guards run on every tick.
TelemetrySample pressedSampleAt(int index, Date timestamp) {
    TelemetrySample s = sampleAt(index, timestamp);
    s.thermalState = ThermalPressureLevel::serious;
    return s;
}

using SampleAt = TelemetrySample (*)(int, Date);

void measureTicksAfterFullWindow(benchmark::State& state, ControlMode mode, SampleAt makeSample) {
    auto clock = std::make_shared<ManualClock>();
    ControlLoop loop(std::make_shared<IdleProvider>(), std::make_shared<InstantFans>(),
                     std::make_shared<DiscardingStore>(),
                     std::make_shared<EventRing>(160, 300, clock), nullptr,
                     ControlLoop::Environment{clock});
    loop.setActiveProfilingRunID(1);
    loop.setMode(mode);
    loop.subscribe([](const TelemetrySample&, const std::optional<ControlDecision>& decision,
                      const ThrottleAssessment&) { benchmark::DoNotOptimize(decision); });

    // Ticks 0.24 s apart: 1216 of them fit in the window's 300 s, so it stays
    // at its cap (at 0.25 s the age limit would hold it near 1200).
    const Seconds tickSpacing(0.24);
    int index = 0;
    for (; index < 1226; ++index) {
        loop.tickNow(makeSample(index, clock->now()));
        clock->advance(tickSpacing);
    }
    const std::uint64_t allocationsBefore = bench::allocationCount();
    for (auto _ : state) {
        state.PauseTiming();
        const TelemetrySample sample = makeSample(index++, clock->now());
        clock->advance(tickSpacing);
        state.ResumeTiming();
        loop.tickNow(sample);
    }
    state.counters["allocations"] =
        benchmark::Counter(static_cast<double>(bench::allocationCount() - allocationsBefore),
                           benchmark::Counter::kAvgIterations);
    const auto view = loop.inspect();
    state.counters["window"] = static_cast<double>(view.estimators.contextWindow.size());
    // 1 when the controller measured, live or shadow, held the fans at the end.
    const ControlAuthorityState holder = mode == ControlMode::systemAuto
                                             ? view.systemPreview.authorityState
                                             : view.authority.claim();
    state.counters["ordaxHolds"] = holder == ControlAuthorityState::ordax ? 1 : 0;
}

void BM_ControlTickWithFullContextWindow(benchmark::State& state) {
    measureTicksAfterFullWindow(state, ControlMode::performance, sampleAt);
}
BENCHMARK(BM_ControlTickWithFullContextWindow)->Unit(benchmark::kMicrosecond);

// System mode: the fans are only read, and the shadow controller decides.
void BM_ControlTickInSystemModeWithThePreviewHoldingTheFans(benchmark::State& state) {
    measureTicksAfterFullWindow(state, ControlMode::systemAuto, pressedSampleAt);
}
BENCHMARK(BM_ControlTickInSystemModeWithThePreviewHoldingTheFans)->Unit(benchmark::kMicrosecond);

void BM_ControlTickInQuietHybridAfterTakeover(benchmark::State& state) {
    measureTicksAfterFullWindow(state, ControlMode::quietHybrid, pressedSampleAt);
}
BENCHMARK(BM_ControlTickInQuietHybridAfterTakeover)->Unit(benchmark::kMicrosecond);

// ---- The tick as the application wires it
//
// One control tick as the application wires it, in system mode with the dashboard closed: the
// fans read through the hybrid controller from the real helper program over its socket, the
// hardware capability tracker with its default machine identity (the simulated machine's), a
// sample as the system telemetry provider composes it, and a subscriber that copies the tick to
// hand it to another thread. The loop has run a full context window first.
//
// cpu_us is this process's CPU per tick over all its threads (the connection's reader and queue
// run the reply on threads of their own); helper_cpu_us is the helper program's, from the
// scheduler's count.

double processCPUMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Every thread's count: the helper serves on threads of its own.
double peerCPUMicroseconds(pid_t peer) {
    double nanoseconds = 0;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(peer) + "/task")) {
        std::ifstream stat(task.path() / "schedstat");
        double thread = 0;
        stat >> thread;
        nanoseconds += thread;
    }
    return nanoseconds / 1e3;
}

// How often this process's threads have gone to sleep so far: each is a hand-over to another
// thread and back, which costs more on a virtual machine than most of a tick's own work.
double voluntarySwitches() {
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                total += std::stod(line.substr(line.find(':') + 1));
            }
        }
    }
    return total;
}

// One sample as the provider composes it from the simulated machine, its load swinging.
TelemetrySample composedSampleAt(const TelemetrySample& composed, int index, Date timestamp) {
    TelemetrySample s = composed;
    s.timestamp = timestamp;
    swingLoad(s, index);
    return s;
}

void measureSystemModeTicks(benchmark::State& state, bool fansFromTheHelper) {
    test::SimulatedHardware machine({}, test::SimulatedHardware::Time::real);
    test::FanControlHelperProcess helper;

    SystemTelemetryProvider composer(
        std::make_shared<AppleSMCSnapshotSampler>(std::make_shared<SMCBridge>(),
                                                  std::make_shared<IOReportSampler>()),
        std::make_shared<NativePowerManagementSampler>());
    composer.emitSample();
    composer.emitSample();
    const std::optional<TelemetrySample> composed = composer.latestSample();
    if (!composed) {
        state.SkipWithError("the simulated machine gave no sample");
        return;
    }

    {
        const std::uint64_t before = bench::allocationCount();
        const TelemetrySample copy = *composed;
        benchmark::DoNotOptimize(copy);
        state.counters["allocations_per_sample_copy"] =
            static_cast<double>(bench::allocationCount() - before);
    }
    XPCFanController::Options options;
    options.directory = helper.directory();
    std::shared_ptr<FanController> fans = std::make_shared<InstantFans>();
    if (fansFromTheHelper) {
        fans = std::make_shared<HybridFanController>(
            std::make_shared<XPCFanController>(std::string(kFanControlHelperServiceName), nullptr,
                                               options),
            std::make_shared<LocalFanController>(
                std::make_shared<SMCFanService>(std::make_shared<SMCBridge>())),
            false);
    }
    auto clock = std::make_shared<ManualClock>();
    ControlLoop loop(std::make_shared<IdleProvider>(), fans, std::make_shared<DiscardingStore>(),
                     std::make_shared<EventRing>(160, 300, clock),
                     std::make_shared<HardwareCapabilityTracker>(),
                     ControlLoop::Environment{clock});
    loop.setMode(ControlMode::systemAuto);
    // As the application's subscriber: the tick copied into a task for another thread.
    std::function<void()> handedOver;
    loop.subscribe([&handedOver](const TelemetrySample& sample,
                                 const std::optional<ControlDecision>& decision,
                                 const ThrottleAssessment& assessment) {
        handedOver = [sample, decision, assessment] { benchmark::DoNotOptimize(decision); };
    });

    const Seconds tickSpacing(0.24);
    int index = 0;
    for (; index < 1226; ++index) {
        loop.tickNow(composedSampleAt(*composed, index, clock->now()));
        clock->advance(tickSpacing);
    }
    const std::uint64_t allocationsBefore = bench::allocationCount();
    const double cpuBefore = processCPUMicroseconds();
    const double helperBefore = peerCPUMicroseconds(helper.pid());
    const double switchesBefore = voluntarySwitches();
    double excluded = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double pausedAt = processCPUMicroseconds();
        TelemetrySample sample = composedSampleAt(*composed, index++, clock->now());
        clock->advance(tickSpacing);
        excluded += processCPUMicroseconds() - pausedAt;
        state.ResumeTiming();
        loop.tickNow(std::move(sample));
    }
    const auto perTick = [&](double total) {
        return benchmark::Counter(total, benchmark::Counter::kAvgIterations);
    };
    state.counters["cpu_us"] = perTick(processCPUMicroseconds() - cpuBefore - excluded);
    state.counters["sleeps"] = perTick(voluntarySwitches() - switchesBefore);
    state.counters["helper_cpu_us"] = perTick(peerCPUMicroseconds(helper.pid()) - helperBefore);
    state.counters["allocations"] =
        perTick(static_cast<double>(bench::allocationCount() - allocationsBefore));
    state.counters["window"] = static_cast<double>(loop.inspect().estimators.contextWindow.size());
}
void BM_ControlTickInSystemModeAsTheApplicationWiresIt(benchmark::State& state) {
    measureSystemModeTicks(state, true);
}
BENCHMARK(BM_ControlTickInSystemModeAsTheApplicationWiresIt)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The same with the fans answered in memory: what the exchange with the helper adds.
void BM_ControlTickInSystemModeWithFansInMemory(benchmark::State& state) {
    measureSystemModeTicks(state, false);
}
BENCHMARK(BM_ControlTickInSystemModeWithFansInMemory)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace ordax
