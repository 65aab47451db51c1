#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <signal.h>

#include <gtest/gtest.h>

#include "control_loop/ControlLoop.hpp"
#include "control_loop/ControlLoopFailure.hpp"
#include "control_loop/ControlLoopHarness.hpp"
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

// Mode changes at random moments of ticks that run back to back against the
// real helper: each one waits for the tick in progress, so no tick writes a
// fan after a change to system mode has handed them back. A reader of its
// own checks after every such change, and at the end.
TEST(ControlLoopOnTheMachine, ModeChangesAtRandomMomentsOfRunningTicksLeaveTheFansAsTheModeSays) {
    test::SimulatedHardware machine({}, test::SimulatedHardware::Time::real);
    test::FanControlHelperProcess helper;
    SMCFanService reader(std::make_shared<SMCBridge>());

    XPCFanController::Options options;
    options.requestTimeout = 5s;  // a sanitised build on a busy computer is slow to answer
    options.directory = helper.directory();
    auto fans = std::make_shared<XPCFanController>(std::string(kFanControlHelperServiceName),
                                                   nullptr, options);
    auto events = std::make_shared<EventRing>(160, 300);
    ControlLoop loop(std::make_shared<test::FakeTelemetryProvider>(), fans,
                     std::make_shared<test::RecordingStore>(), events);

    std::atomic<bool> ticking = true;
    std::atomic<int> ticks = 0;
    std::thread ticker([&] {
        // Each sample comes more than the window's five minutes after the one
        // before, so the window keeps one entry and a tick costs little: the
        // ticks follow each other as fast as the helper answers.
        Date at = dateNow();
        while (ticking) {
            loop.tickNow(test::busyMachineSample(at));
            at += Seconds(controlContextRetentionSeconds + 1);
            ++ticks;
            ticks.notify_all();
        }
    });

    constexpr ControlMode kModes[] = {ControlMode::systemAuto, ControlMode::quiet,
                                      ControlMode::quietHybrid, ControlMode::performance};
    std::mt19937 random(54);
    std::uniform_int_distribution<int> pickMode(0, 3);
    std::uniform_int_distribution<int> pickPause(0, 200'000);
    int handBacksChecked = 0;
    std::atomic<std::uint64_t> counted = 0;
    constexpr int kChanges = 1000;
    int ticksBefore = 0;
    for (int change = 0; change < kChanges; ++change) {
        // A tick has ended since the change before: the changes meet running ticks however the
        // two threads are scheduled, instead of one thread taking every turn.
        ticks.wait(ticksBefore);
        ticksBefore = ticks;
        // A random stretch of counting puts the change at a random point of a tick.
        for (int pause = pickPause(random); pause > 0; --pause) {
            counted.fetch_add(1, std::memory_order_relaxed);
        }
        const ControlMode mode =
            change == kChanges - 1 ? ControlMode::systemAuto : kModes[pickMode(random)];
        loop.setMode(mode);
        if (mode == ControlMode::systemAuto) {
            ++handBacksChecked;
            for (const FanLimits& fan : reader.readFans()) {
                ASSERT_FALSE(fan.supportsManual) << "change " << change << " fan " << fan.fanID;
            }
            ASSERT_EQ(loop.status(), ControlStatus::automatic) << change;
            ASSERT_EQ(loop.controlAuthorityState(), ControlAuthorityState::system) << change;
        }
    }
    const int ticksAtTheEnd = ticks;
    for (int seen = ticksAtTheEnd; seen < ticksAtTheEnd + 3; seen = ticks) {
        ticks.wait(seen);
    }
    ticking = false;
    ticker.join();

    std::printf("%d ticks, %d hand-backs checked\n", ticksAtTheEnd, handBacksChecked);
    EXPECT_GT(handBacksChecked, 200);
    EXPECT_GE(ticksAtTheEnd, kChanges) << "the changes must meet running ticks";
    for (const FanLimits& fan : reader.readFans()) {
        EXPECT_FALSE(fan.supportsManual) << fan.fanID;
    }
    EXPECT_EQ(loop.mode(), ControlMode::systemAuto);
    EXPECT_EQ(loop.status(), ControlStatus::automatic);
    EXPECT_EQ(loop.controlAuthorityState(), ControlAuthorityState::system);
    for (const RuntimeEvent& event : events->snapshot()) {
        EXPECT_EQ(event.message.find("failure"), std::string::npos) << event.message;
    }
}

// The loop on a manual clock, ticked by the test a quarter second at a time,
// against the real helper serving a simulated machine; the machine's own
// readings judge the fans.
class LoopOnTheRealHelper {
  public:
    LoopOnTheRealHelper() {
        XPCFanController::Options options;
        // A helper that is not there costs a request two time-outs (the client
        // tries twice): short enough to keep the test quick, ample for a
        // helper that is there.
        options.requestTimeout = 1s;
        options.directory = helper.directory();
        // An unreachable helper is held off on the loop's clock, as the contact schedule is.
        options.clock = clock;
        loop.emplace(std::make_shared<test::FakeTelemetryProvider>(),
                     std::make_shared<XPCFanController>(std::string(kFanControlHelperServiceName),
                                                        nullptr, options),
                     std::make_shared<test::RecordingStore>(), events, nullptr,
                     ControlLoop::Environment{clock});
    }

    void tick() {
        loop->tickNow(test::busyMachineSample(clock->now()));
        clock->advance(Seconds(0.25));
    }
    bool everyFanManual() {
        const std::vector<FanLimits> fans = observer.readFans();
        return !fans.empty() && std::all_of(fans.begin(), fans.end(), [](const FanLimits& fan) {
            return fan.supportsManual;
        });
    }
    bool everyFanAutomatic() {
        const std::vector<FanLimits> fans = observer.readFans();
        return !fans.empty() && std::none_of(fans.begin(), fans.end(), [](const FanLimits& fan) {
            return fan.supportsManual;
        });
    }
    // Ticks until every fan is manual, for at most 30 s of the loop's time; the
    // loop's seconds it took, or nothing.
    std::optional<double> secondsUntilEveryFanManual() {
        for (int ticks = 0; ticks <= 120; ++ticks) {
            if (everyFanManual()) {
                return ticks * 0.25;
            }
            tick();
        }
        return std::nullopt;
    }
    std::size_t eventsContaining(const std::string& text) {
        std::size_t found = 0;
        for (const RuntimeEvent& event : events->snapshot()) {
            found += event.message.find(text) != std::string::npos ? 1 : 0;
        }
        return found;
    }

    test::SimulatedHardware machine;
    test::FanControlHelperProcess helper;
    SMCFanService observer{std::make_shared<SMCBridge>()};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<EventRing> events = std::make_shared<EventRing>(160, 3600, clock);
    std::optional<ControlLoop> loop;
};

// The fallback's first retry comes two seconds after it began, and then every
// two seconds; the fans are written by the tick after the retry that found the
// helper back.
constexpr double kFirstRetrySeconds = 2;

// Starts the helper (which hands every fan back at start-up) and ticks until
// the loop has every fan manual again, within the first retry and a little.
void expectFansTakenOnceTheHelperListens(LoopOnTheRealHelper& road) {
    road.helper.start();
    ASSERT_TRUE(road.everyFanAutomatic()) << "the helper hands the fans back at start-up";
    const auto waited = road.secondsUntilEveryFanManual();
    ASSERT_TRUE(waited) << "the loop never took the fans";
    std::printf("fans taken %.2f s (loop time) after the helper listened\n", *waited);
    EXPECT_LE(*waited, kFirstRetrySeconds + 2);
    EXPECT_EQ(road.loop->status(), ControlStatus::manual);
    EXPECT_EQ(road.loop->controlAuthorityState(), ControlAuthorityState::ordax);
    EXPECT_EQ(road.eventsContaining(std::string(kFanControlResumed)), 1u);
}

// The service and the desktop session start in either order: a loop that
// found no helper takes the fans as soon as the helper listens.
TEST(ControlLoopOnTheMachine, ALoopStartedBeforeTheHelperTakesTheFansOnceTheHelperListens) {
    LoopOnTheRealHelper road;
    ASSERT_TRUE(road.helper.signalAndWait(SIGKILL));
    road.loop->setMode(ControlMode::performance);
    ASSERT_EQ(road.eventsContaining("Entering monitor+alert fallback"), 1u);
    ASSERT_EQ(road.loop->status(), ControlStatus::helperUnavailable);
    road.tick();
    ASSERT_TRUE(road.loop->inspect().authority.inFallback());

    expectFansTakenOnceTheHelperListens(road);
    EXPECT_EQ(road.eventsContaining("monitor+alert fallback"), 1u);
}

// A helper that a service manager restarts: killed while the loop drives, it
// cannot hand the fans back; its successor does at start-up, and the loop
// takes them again.
TEST(ControlLoopOnTheMachine, AHelperKilledAndRestartedWhileTheLoopDrivesGetsTheFansTakenAgain) {
    LoopOnTheRealHelper road;
    road.loop->setMode(ControlMode::performance);
    ASSERT_TRUE(road.secondsUntilEveryFanManual());

    ASSERT_TRUE(road.helper.signalAndWait(SIGKILL));
    road.tick();  // bridged with the cached readings; the write fails
    road.tick();  // the second failed read: the fallback
    ASSERT_TRUE(road.loop->inspect().authority.inFallback());
    ASSERT_EQ(road.eventsContaining("Entering monitor+alert fallback"), 1u);

    expectFansTakenOnceTheHelperListens(road);

    road.loop->setMode(ControlMode::systemAuto);
    EXPECT_TRUE(road.everyFanAutomatic());
}

}  // namespace
}  // namespace ordax
