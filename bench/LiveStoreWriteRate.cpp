#include <benchmark/benchmark.h>

#include "bench/RealisticSample.hpp"
#include "store/SQLiteStore.hpp"
#include "support/TemporaryDirectory.hpp"

// How many writes per second one live-store connection sustains on this
// machine, each committed on its own as the control loop makes them. The loop
// needs about four samples a second plus its control and runtime events; the
// items/s figure is the headroom over that.

namespace {

ordax::TelemetrySample sampleAt(double unixTime) {
    return ordax::bench::realisticSample(ordax::dateFromUnixSeconds(unixTime));
}

ordax::ControlDecision realisticDecision() {
    ordax::DecisionAttribution attribution;
    attribution.riskComponents = {{"thermal", 0.4}, {"droop", 0.2}, {"power", 0.1}};
    attribution.constraintsApplied = {"quiet_ceiling"};
    return {
        ordax::ControlMode::quiet, {2500, 2500}, {2450, 2450}, "Holding", 0.8, 0.35, attribution};
}

// One sample with its probe side row: two inserts, two commits.
void writeSample(benchmark::State& state) {
    ordax::test::TemporaryDirectory folder;
    ordax::SQLiteStore store(folder / "capture.sqlite");
    double t = 1'700'000'000.0;
    for (auto _ : state) {
        store.writeSample(sampleAt(t), ordax::ControlMode::quiet,
                          ordax::ControlAuthorityState::ordax);
        t += 0.25;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(writeSample)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One loop tick's worth during a capture: a sample, the applied decision and a runtime event.
void writeTick(benchmark::State& state) {
    ordax::test::TemporaryDirectory folder;
    ordax::SQLiteStore store(folder / "capture.sqlite");
    const ordax::ControlDecision decision = realisticDecision();
    double t = 1'700'000'000.0;
    for (auto _ : state) {
        store.writeSample(sampleAt(t), decision.mode, ordax::ControlAuthorityState::ordax);
        store.writeControlEvent(decision, 1, {ordax::ControlEventFlag::startupHoldGuard},
                                decision.attribution, ordax::ControlAuthorityState::ordax);
        store.writeRuntimeEvent({ordax::Uuid::random(), ordax::dateFromUnixSeconds(t),
                                 "Quiet hybrid took over", ordax::EventLevel::info,
                                 ordax::RuntimeEventType::generic});
        t += 0.25;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(writeTick)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
