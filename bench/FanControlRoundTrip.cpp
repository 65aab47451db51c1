// One fan-control request and its reply over a local socket, as the control loop makes four times
// a second. The budget per request is 500 ms; the figure that matters is the tail (p99). And how
// long a request takes to fail against a helper that never answers: one attempt of 500 ms, which
// the control loop's tick has to allow for.

#include <algorithm>
#include <chrono>

#include <benchmark/benchmark.h>

#include "fan_control_client/XPCFanController.hpp"
#include "fan_control_protocol/FanControlXPCProtocol.hpp"
#include "fan_control_protocol/FanReadingDTO.hpp"
#include "platform/xpc/Connection.hpp"
#include "support/TemporaryDirectory.hpp"

namespace {

namespace xpc = ordax::platform::xpc;

// Answers at once with two fans, like a helper whose SMC reads are instant.
class InstantHelper final : public ordax::FanControlXPCProtocol {
  public:
    void ping(BoolReply reply) override { reply(true); }
    void version(TextReply reply) override {
        reply(std::string(ordax::kFanControlProtocolVersion));
    }
    void readFans(FansReply reply) override {
        xpc::Array fans;
        for (std::int64_t id = 0; id < 2; ++id) {
            fans.emplace_back(xpc::ObjectPtr(std::make_shared<ordax::FanReadingDTO>(
                ordax::FanLimits{id, 1200, 6000, 2400, 2500, true})));
        }
        reply(std::move(fans), std::nullopt);
    }
    void setFanMode(std::int64_t, bool, WriteReply reply) override { reply(true, {}); }
    void setFanTargetRPM(std::int64_t, double, WriteReply reply) override { reply(true, {}); }
    void resetFanControl(WriteReply reply) override { reply(true, {}); }
};

// Takes every request and never answers, like a helper that hangs.
class SilentHelper final : public ordax::FanControlXPCProtocol {
  public:
    void ping(BoolReply) override {}
    void version(TextReply) override {}
    void readFans(FansReply) override {}
    void setFanMode(std::int64_t, bool, WriteReply) override {}
    void setFanTargetRPM(std::int64_t, double, WriteReply) override {}
    void resetFanControl(WriteReply) override {}
};

class Server final : public xpc::ListenerDelegate {
  public:
    explicit Server(const xpc::ServiceDirectory& directory, bool silent = false)
        : silent_(silent), listener_(std::string(ordax::kFanControlHelperServiceName), directory) {
        listener_.setDelegate(this);
        listener_.resume();
    }
    ~Server() override {
        listener_.invalidate();
        for (auto& connection : connections_) {
            connection->invalidate();
        }
    }
    bool shouldAcceptNewConnection(const std::shared_ptr<xpc::Connection>& connection) override {
        connection->setExportedInterface(ordax::FanControlXPCInterfaceFactory::make());
        std::shared_ptr<ordax::FanControlXPCProtocol> helper;
        if (silent_) {
            helper = std::make_shared<SilentHelper>();
        } else {
            helper = std::make_shared<InstantHelper>();
        }
        connection->setExportedObject(ordax::makeFanControlExport(std::move(helper)));
        connection->resume();
        connections_.push_back(connection);
        return true;
    }

  private:
    const bool silent_;
    xpc::Listener listener_;
    std::vector<std::shared_ptr<xpc::Connection>> connections_;
};

void readFansRoundTrip(benchmark::State& state) {
    ordax::test::TemporaryDirectory temporary;
    auto directory = xpc::ServiceDirectory::at(temporary.path());
    Server server(directory);
    ordax::XPCFanController::Options options;
    options.directory = directory;
    ordax::XPCFanController controller(std::string(ordax::kFanControlHelperServiceName), nullptr,
                                       options);
    controller.readFans();  // connection and readiness check happen once, outside the figure

    std::vector<double> micros;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(controller.readFans());
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
                .count());
    }
    std::sort(micros.begin(), micros.end());
    auto at = [&](double fraction) {
        return micros[static_cast<std::size_t>(fraction * static_cast<double>(micros.size() - 1))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = micros.back();
}
BENCHMARK(readFansRoundTrip)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// With the production time-out: the time until the request fails, readiness check included.
void readFansFromASilentHelper(benchmark::State& state) {
    ordax::test::TemporaryDirectory temporary;
    auto directory = xpc::ServiceDirectory::at(temporary.path());
    Server server(directory, true);
    ordax::XPCFanController::Options options;
    options.directory = directory;
    for (auto _ : state) {
        ordax::XPCFanController controller(std::string(ordax::kFanControlHelperServiceName),
                                           nullptr, options);
        try {
            controller.readFans();
            state.SkipWithError("a silent helper answered");
        } catch (const ordax::FanControllerError&) {
        }
    }
}
BENCHMARK(readFansFromASilentHelper)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
