#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "control_loop/ControlLoop.hpp"
#include "fan_control_client/XPCFanController.hpp"
#include "fan_control_protocol/FanControlXPCProtocol.hpp"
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

// The decisions the loop hands its subscriber, newest last.
class Decisions {
  public:
    ControlLoop::Subscriber subscriber() {
        return [this](const TelemetrySample&, const std::optional<ControlDecision>& decision,
                      const ThrottleAssessment&) {
            std::lock_guard lock(mutex_);
            ++ticks_;
            if (decision) {
                recent_.push_back(*decision);
                if (recent_.size() > 8) {
                    recent_.pop_front();
                }
            }
            changed_.notify_all();
        };
    }
    bool waitForTicks(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return ticks_ >= count; });
    }
    std::deque<ControlDecision> recent() {
        std::lock_guard lock(mutex_);
        return recent_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int ticks_ = 0;
    std::deque<ControlDecision> recent_;
};

// The whole road: a private simulated machine running in real time, the real
// helper program serving the fans, the system telemetry provider, the
// helper-backed fan controller and a capture database.
TEST(ControlLoopOnTheMachine, DrivesTheFansToItsTargetsAndHandsThemBackWhenStopped) {
    test::SimulatedHardware machine({}, test::SimulatedHardware::Time::real);
    test::FanControlHelperProcess helper;
    test::TemporaryDirectory folder;
    SMCFanService observer(std::make_shared<SMCBridge>());

    auto provider = std::make_shared<SystemTelemetryProvider>(
        std::make_shared<AppleSMCSnapshotSampler>(std::make_shared<SMCBridge>(),
                                                  std::make_shared<IOReportSampler>()),
        std::make_shared<NativePowerManagementSampler>());
    XPCFanController::Options options;
    options.requestTimeout = 5s;  // a sanitised build on a busy computer is slow to answer
    options.directory = helper.directory();
    auto fans = std::make_shared<XPCFanController>(std::string(kFanControlHelperServiceName),
                                                   nullptr, options);
    auto store = std::make_shared<SQLiteStore>(folder / "capture.sqlite");
    auto events = std::make_shared<EventRing>(160, 300);
    ControlLoop loop(provider, fans, store, events, std::make_shared<HardwareCapabilityTracker>());
    Decisions decisions;
    loop.subscribe(decisions.subscriber());

    const std::vector<FanLimits> before = observer.readFans();
    ASSERT_EQ(before.size(), 2u);
    loop.setActiveProfilingRunID(1);
    loop.setMode(ControlMode::performance);
    loop.start();
    ASSERT_TRUE(decisions.waitForTicks(12));

    EXPECT_EQ(loop.status(), ControlStatus::manual);
    EXPECT_EQ(loop.controlAuthorityState(), ControlAuthorityState::ordax);
    const std::vector<FanLimits> driven = observer.readFans();
    const auto recent = decisions.recent();
    ASSERT_FALSE(recent.empty());
    ASSERT_EQ(driven.size(), 2u);
    for (std::size_t fan = 0; fan < driven.size(); ++fan) {
        EXPECT_TRUE(driven[fan].supportsManual) << fan;
        // The loop keeps ticking while the fans are read: the target is one of its latest.
        bool matched = false;
        for (const ControlDecision& decision : recent) {
            matched = matched || std::abs(decision.clampedRPM.at(fan) - driven[fan].targetRPM) < 1;
        }
        EXPECT_TRUE(matched) << "fan " << fan << " target " << driven[fan].targetRPM;
    }
    EXPECT_GE(store->recentTelemetrySamples(Date{}).size(), 12u);

    loop.stop();
    for (const FanLimits& fan : observer.readFans()) {
        EXPECT_FALSE(fan.supportsManual) << fan.fanID;
    }
    EXPECT_EQ(loop.status(), ControlStatus::automatic);
    EXPECT_EQ(loop.controlAuthorityState(), ControlAuthorityState::system);
    for (const RuntimeEvent& event : events->snapshot()) {
        EXPECT_EQ(event.message.find("failure"), std::string::npos) << event.message;
    }
}

}  // namespace
}  // namespace ordax
