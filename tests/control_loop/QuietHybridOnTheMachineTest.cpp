// The product's main job, end to end: quiet-hybrid mode on the simulated
// machine, with the real fan-control helper between the loop and the SMC.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "control_loop/ControlLoop.hpp"
#include "fan_control_client/XPCFanController.hpp"
#include "fan_control_protocol/FanControlXPCProtocol.hpp"
#include "shared/Defaults.hpp"
#include "store/SQLiteStore.hpp"
#include "support/FanControlHelperProcess.hpp"
#include "support/SimulatedHardware.hpp"
#include "support/TemporaryDirectory.hpp"
#include "telemetry_bridge/AppleSMCSnapshotSampler.hpp"
#include "telemetry_bridge/IOReportSampler.hpp"
#include "telemetry_bridge/NativePowerManagementSampler.hpp"
#include "telemetry_bridge/SMCBridge.hpp"
#include "telemetry_bridge/SMCFanService.hpp"
#include "telemetry_bridge/SystemTelemetryProvider.hpp"

namespace ordax {
namespace {

using namespace std::chrono_literals;

// Passes everything to the helper-backed controller and counts the writes.
constexpr double kTickSeconds = 0.5;

class CountingFans final : public FanController {
  public:
    explicit CountingFans(std::shared_ptr<FanController> inner) : inner_(std::move(inner)) {}

    std::vector<FanLimits> readFans() override { return inner_->readFans(); }
    void setManualMode(std::int64_t fanID, bool enabled) override {
        ++writes_;
        inner_->setManualMode(fanID, enabled);
    }
    void setTargetRPM(std::int64_t fanID, double rpm) override {
        ++writes_;
        inner_->setTargetRPM(fanID, rpm);
    }
    void resetAuto() override {
        ++resets_;
        inner_->resetAuto();
    }

    int writes() const { return writes_; }
    int resets() const { return resets_; }

  private:
    std::shared_ptr<FanController> inner_;
    std::atomic<int> writes_{0};
    std::atomic<int> resets_{0};
};

// CPU tick counters that follow the load the test gives the machine, so the
// samples' utilisation matches the simulated power.
class SyntheticCPU {
  public:
    void setLoad(double load) { load_ = load; }
    CPUSampler::CounterSource source() {
        return [this]() -> std::optional<platform::HostCPULoadInfo> {
            info_.user += static_cast<std::uint32_t>(100 * load_);
            info_.idle += static_cast<std::uint32_t>(100 * (1 - load_));
            return info_;
        };
    }

  private:
    std::atomic<double> load_{0.05};
    platform::HostCPULoadInfo info_;
};

TEST(QuietHybridOnTheMachine, TheSystemKeepsTheFansAtIdleTheLoopCoolsTheBoundaryAndHandsThemBack) {
    test::SimulatedHardware machine;  // stepped time: nothing moves until the test says
    test::FanControlHelperProcess helper;
    test::TemporaryDirectory folder;
    SMCFanService observer(std::make_shared<SMCBridge>());
    auto clock = std::make_shared<ManualClock>();
    SyntheticCPU cpu;

    SystemTelemetryProvider::Environment environment;
    environment.clock = clock;
    environment.cpuCounters = cpu.source();
    auto provider = std::make_shared<SystemTelemetryProvider>(
        std::make_shared<AppleSMCSnapshotSampler>(std::make_shared<SMCBridge>(),
                                                  std::make_shared<IOReportSampler>()),
        std::make_shared<NativePowerManagementSampler>(), environment);
    XPCFanController::Options options;
    options.requestTimeout = 5s;  // a sanitised build on a busy computer is slow to answer
    options.directory = helper.directory();
    options.clock = clock;
    auto fans = std::make_shared<CountingFans>(std::make_shared<XPCFanController>(
        std::string(kFanControlHelperServiceName), nullptr, options));
    auto events = std::make_shared<EventRing>(400, 3600, clock);
    ControlLoop loop(provider, fans, std::make_shared<SQLiteStore>(folder / "capture.sqlite"),
                     events, std::make_shared<HardwareCapabilityTracker>(),
                     ControlLoop::Environment{clock});

    // The controller parameters learnt from earlier runs, as the application
    // seeds them at start-up.
    AdaptiveControllerParameters learnt;
    learnt.warningThreshold = 0.56;
    learnt.horizonSeconds = 6;
    learnt.startupTransitionParams = {0.45, 30, 0.7, 2, 0.2, 0.6, 15, 30};
    learnt.hysteresisParams = {60, 40, 0.5};
    learnt.rampParams = {250, 120, 600, 300};
    learnt.lowLoadRampDownMultiplier = 2;
    learnt.fanCurveKnots = Defaults::defaultAdaptiveModel().fanCurveKnots;
    learnt.source = "earlier runs";
    loop.seedAdaptiveState(std::nullopt, std::nullopt, std::nullopt, learnt);
    loop.setMode(ControlMode::quietHybrid);
    ASSERT_EQ(fans->resets(), 1);
    // A real system's fan curve stays quiet until the machine is near its
    // boundary; the simulated machine's own curve would keep a fully loaded
    // machine 15 °C under it. The fans are left at their minimum instead, so
    // the machine heats toward its boundary as a real one does.
    for (const char* key : {"F0Md", "F1Md"}) {
        machine.setKey(key, "ui8 ", {1});
    }

    std::optional<TelemetrySample> last;
    // Each tick sees half a second of the machine: the loop counts its holds
    // and streaks in sample time, and the test stays short.
    const auto tick = [&] {
        machine.advance(kTickSeconds);
        clock->advance(Seconds(kTickSeconds));
        provider->emitSample();
        last = provider->latestSample();
        ASSERT_TRUE(last);
        loop.tickNow(*last);
    };
    const auto load = [&](double cpuLoad, double gpuLoad) {
        machine.setLoad(cpuLoad, gpuLoad);
        cpu.setLoad(cpuLoad);
    };

    // Idle: the system drives the fans; the loop only reads them.
    load(0.05, 0.02);
    for (int i = 0; i < 12; ++i) {
        tick();
    }
    EXPECT_EQ(loop.controlAuthorityState(), ControlAuthorityState::system);
    EXPECT_EQ(loop.status(), ControlStatus::automatic);
    EXPECT_EQ(fans->writes(), 0);
    const double idleHottestC = last->hottestTempC();

    // A heavy load drives the machine toward its boundary, and the loop takes over.
    load(1.0, 1.0);
    int heating = 0;
    while (loop.controlAuthorityState() == ControlAuthorityState::system && heating < 300) {
        tick();
        ++heating;
    }
    ASSERT_EQ(loop.controlAuthorityState(), ControlAuthorityState::ordax)
        << "hottest " << last->hottestTempC();
    EXPECT_EQ(loop.status(), ControlStatus::manual);
    std::vector<std::string> takeovers;
    for (const RuntimeEvent& event : events->snapshot()) {
        if (event.message.rfind("Hybrid takeover near boundary: ", 0) == 0) {
            takeovers.push_back(event.message);
        }
    }
    ASSERT_EQ(takeovers.size(), 1u);
    // The smoothed risk, scaled by what the session has seen so far, may call
    // the takeover well before the temperature nears the boundary; it must
    // still come from the load, not from the idle machine.
    EXPECT_GT(last->hottestTempC(), idleHottestC + 5) << takeovers.front();

    // Under the loop the fans rise above the system's minimum, and the machine
    // stays short of the thermal warning it would reach at that minimum.
    for (int i = 0; i < 20; ++i) {
        tick();
        EXPECT_LT(last->hottestTempC(), 95);
        EXPECT_FALSE(last->publicThermalConstraintActive());
    }
    EXPECT_EQ(loop.controlAuthorityState(), ControlAuthorityState::ordax);
    EXPECT_GT(fans->writes(), 0);
    for (const FanLimits& fan : observer.readFans()) {
        EXPECT_TRUE(fan.supportsManual) << fan.fanID;
        EXPECT_GT(fan.targetRPM, fan.minRPM + 500) << fan.fanID;
        EXPECT_GT(fan.currentRPM, fan.minRPM + 500) << fan.fanID;
    }

    // The load ends: the loop hands the fans back to the system.
    load(0.05, 0.02);
    int settling = 0;
    while (loop.controlAuthorityState() == ControlAuthorityState::ordax && settling < 300) {
        tick();
        ++settling;
    }
    EXPECT_EQ(loop.controlAuthorityState(), ControlAuthorityState::system);
    EXPECT_EQ(loop.status(), ControlStatus::automatic);
    bool released = false;
    for (const RuntimeEvent& event : events->snapshot()) {
        released =
            released || event.message == "Hybrid control released back to system below boundary";
        EXPECT_EQ(event.message.find("failure"), std::string::npos) << event.message;
        EXPECT_EQ(event.message.find("failed"), std::string::npos) << event.message;
    }
    EXPECT_TRUE(released);
    for (const FanLimits& fan : observer.readFans()) {
        EXPECT_FALSE(fan.supportsManual) << "fan " << fan.fanID << " still manual";
    }

    // Watching again: no more fan writes.
    const int writes = fans->writes();
    for (int i = 0; i < 10; ++i) {
        tick();
    }
    EXPECT_EQ(fans->writes(), writes);
    EXPECT_EQ(loop.controlAuthorityState(), ControlAuthorityState::system);
}

}  // namespace
}  // namespace ordax
