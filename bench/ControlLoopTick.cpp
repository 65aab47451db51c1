// One control tick's own work: everything but the collaborators' input and
// output, which in-memory stand-ins answer at once. The loop has run a full
// five-minute context window of ticks before the measurement starts, so the
// estimators work on the longest window they ever see.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "RealisticSample.hpp"
#include "control_loop/ControlLoop.hpp"
#include "support/AllocationCounter.hpp"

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
TelemetrySample sampleAt(int index, Date timestamp) {
    TelemetrySample s = bench::realisticSample(timestamp);
    const double phase = static_cast<double>(index % 240) / 240.0;
    s.cpuTempC = 60 + 25 * phase;
    s.gpuTempC = 55 + 20 * phase;
    s.socTempC = s.cpuTempC;
    s.cpuUtilPct = 40 + 55 * phase;
    s.gpuUtilPct = 30 + 60 * phase;
    s.cpuPowerW = 10 + 30 * phase;
    s.gpuPowerW = 5 + 20 * phase;
    s.totalPowerW = s.cpuPowerW + s.gpuPowerW + 4;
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
                                             : view.core.controlAuthorityState;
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

}  // namespace
}  // namespace ordax
