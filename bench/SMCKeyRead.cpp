// One SMC key read through the whole stack: bridge, native layer, the device
// stand-in's socket exchange (two structure-method calls) and the simulated
// machine; and, to set it against, one bare exchange with the machine (a
// power-management level), the floor of every request a sample makes.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "platform/power_management/PowerManagement.hpp"
#include "support/AllocationsPerIteration.hpp"
#include "support/SimulatedHardware.hpp"
#include "telemetry_bridge/SMCBridge.hpp"

namespace {

void SMCKeyReadThroughBridge(benchmark::State& state) {
    ordax::test::SimulatedHardware machine;
    ordax::SMCBridge bridge;
    bridge.readKey("F0Ac");  // opens the connection outside the timed loop
    const ordax::bench::AllocationsPerIteration allocations(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bridge.readKey("F0Ac"));
    }
}
BENCHMARK(SMCKeyReadThroughBridge);

void OneExchangeWithTheMachine(benchmark::State& state) {
    ordax::test::SimulatedHardware machine;
    std::uint32_t level = 0;
    ordax::platform::IOPMGetThermalWarningLevel(&level);  // connects outside the timed loop
    const ordax::bench::AllocationsPerIteration allocations(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ordax::platform::IOPMGetThermalWarningLevel(&level));
    }
}
BENCHMARK(OneExchangeWithTheMachine);

}  // namespace
