// One SMC key read through the whole stack: bridge, native layer, the device
// stand-in's socket exchange (two structure-method calls) and the simulated
// machine; and, to set it against, one bare exchange with the machine (a
// power-management level), the floor of every request a sample makes. And one read while a dozen
// clients flood the machine without ever reading their replies: the machine serves every client
// in turn, so the read waits for none of them.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/hwsim/Hwsim.hpp"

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

void SMCKeyReadBesideGreedyClients(benchmark::State& state) {
    ordax::test::SimulatedHardware machine;
    auto request = ordax::platform::framed(
        ordax::platform::HwsimMessage::to_cbor(
            {{"op", "registry.properties"}, {"class", "AppleARMIODevice"}, {"name", "pmgr"}}),
        ordax::platform::kMaxHwsimFrameBytes);
    std::vector<std::uint8_t> flood;
    while (request && flood.size() < 4u << 20) {
        flood.insert(flood.end(), request->begin(), request->end());
    }
    std::vector<int> greedy;
    for (int i = 0; i < 12; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, machine.socketPath().c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            state.SkipWithError("cannot connect to the machine");
        }
        // As much as the socket takes without waiting; the replies are never read.
        ::send(fd, flood.data(), flood.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        greedy.push_back(fd);
    }
    ordax::SMCBridge bridge;
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(bridge.readKey("FNum"));
        slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
    }
    state.counters["slowest_ms"] = std::chrono::duration<double, std::milli>(slowest).count();
    for (int fd : greedy) {
        ::close(fd);
    }
}
BENCHMARK(SMCKeyReadBesideGreedyClients)
    ->Iterations(50)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
