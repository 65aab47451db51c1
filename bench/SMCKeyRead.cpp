// One SMC key read through the whole stack: bridge, native layer, the device
// stand-in's socket exchange (two structure-method calls) and the simulated machine.
#include <benchmark/benchmark.h>

#include "support/SimulatedHardware.hpp"
#include "telemetry_bridge/SMCBridge.hpp"

namespace {

void SMCKeyReadThroughBridge(benchmark::State& state) {
    ordax::test::SimulatedHardware machine;
    ordax::SMCBridge bridge;
    bridge.readKey("F0Ac");  // opens the connection outside the timed loop
    for (auto _ : state) {
        benchmark::DoNotOptimize(bridge.readKey("F0Ac"));
    }
}
BENCHMARK(SMCKeyReadThroughBridge);

}  // namespace
