#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "support/AllocationCounter.hpp"
#include "support/IOReportScript.hpp"
#include "telemetry_bridge/NativeIOReport.hpp"

namespace {

constexpr int kFrames = 2001;

// A channel set the size of a real machine's: some forty energy channels, the
// CPU cluster and GPU state channels, throttle counters and temperatures.
void scriptMachine(ordax::test::IOReportScript& script) {
    std::vector<std::int32_t> energy;
    for (int i = 0; i < 40; ++i) {
        const std::string name = i == 0 ? "GPU Energy" : "Rail " + std::to_string(i);
        energy.push_back(script.simple("Energy Model", nullptr, name.c_str(), "mJ"));
    }
    const std::vector<std::string> cpuStates = {"IDLE", "V0", "V1", "V2", "V3", "V4",
                                                "V5",   "V6", "V7", "V8", "V9"};
    std::vector<std::int32_t> states;
    for (const char* cluster : {"ECPU", "PCPU", "PCPU1"}) {
        states.push_back(
            script.states("CPU Stats", "CPU Complex Performance States", cluster, cpuStates));
    }
    states.push_back(script.states("GPU Stats", "GPU Performance States", "GPUPH",
                                   {"OFF", "P1", "P2", "P3", "P4", "P5", "P6"}));
    states.push_back(script.states("GPU Stats", "GPU Software Performance States", "GPU_SW",
                                   {"SW_OFF", "SW_P1", "SW_P2", "SW_P3"}));
    std::vector<std::int32_t> counters;
    for (int i = 0; i < 24; ++i) {
        const std::string name = "Die Temp " + std::to_string(i) + (i % 2 ? "_sum_count" : "_sum");
        counters.push_back(script.simple("Temperature", "Die", name.c_str()));
    }
    // Every sample gets a frame of its own, so each delta has work in every channel.
    for (int frame = 1; frame <= kFrames; ++frame) {
        script.frame();
        for (std::int32_t id : energy) {
            script.value(id, 1000 * frame + 7 * (frame % 5));
        }
        for (std::int32_t id : states) {
            for (int state = 0; state < 4; ++state) {
                script.residency(id, state, 100 * frame * (state + 1) + 37 * (frame % 3));
            }
        }
        for (std::int32_t id : counters) {
            script.value(id, 2880 * frame);
        }
    }
}

std::vector<ordax::RegistryDevice> registry() {
    std::vector<std::uint8_t> block;
    for (std::uint32_t clock : {600000000u, 900000000u, 1200000000u, 1400000000u}) {
        for (int shift = 0; shift < 64; shift += 8) {
            block.push_back(shift < 32 ? static_cast<std::uint8_t>(clock >> shift) : 0);
        }
    }
    return {{"pmgr", std::vector<ordax::RegistryDataProperty>{{"voltage-states9-sram", block},
                                                              {"voltage-states1-sram", block},
                                                              {"voltage-states5-sram", block}}}};
}

// One sample as the sampler takes it four times a second: an absolute sample,
// the delta against the previous one, and the reduction into the record.
void sampleOnce(benchmark::State& state) {
    ordax::test::IOReportScript script;
    scriptMachine(script);
    ordax::NativeIOReport layer({ordax::ioReportLibraryPath(), nullptr, [devices = registry()] {
                                     return std::optional<std::vector<ordax::RegistryDevice>>(
                                         devices);
                                 }});
    auto record = std::make_unique<ordax_ioreport_record>();
    layer.sample(record.get());
    const std::uint64_t before = ordax::bench::allocationCount();
    for (auto _ : state) {
        layer.sample(record.get());
        benchmark::DoNotOptimize(record->valid);
    }
    // The stand-in library's own objects included: the layer itself reduces
    // with fixed buffers.
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(ordax::bench::allocationCount() - before),
                           benchmark::Counter::kAvgIterations);
    if (!record->valid) {
        state.SkipWithError("the sample did not reduce");
    }
}
BENCHMARK(sampleOnce)->Iterations(kFrames - 1)->Repetitions(5);

}  // namespace
