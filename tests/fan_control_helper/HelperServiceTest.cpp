#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include <gtest/gtest.h>

#include "fan_control_client/XPCFanController.hpp"
#include "fan_control_helper/HelperService.hpp"
#include "fan_control_helper/RawHelperClient.hpp"
#include "support/SimulatedHardware.hpp"
#include "support/TemporaryDirectory.hpp"
#include "telemetry_bridge/SMCBridge.hpp"
#include "telemetry_bridge/SMCFanService.hpp"

namespace ordax {
namespace {

using namespace std::chrono_literals;

// Where what is awaited comes at once unless the helper is broken: a crowded computer outlasts a
// few seconds.
constexpr auto kPatience = 60s;

struct WriteResult {
    bool success = false;
    std::optional<std::string> error;
};

// The service in this process, on a manual clock, its watchdog ticked by hand.
class HelperServiceTest : public testing::Test {
  public:
    HelperServiceTest() {
        HelperService::Options options;
        options.clock = clock;
        options.directory = platform::xpc::ServiceDirectory::at(folder.path());
        options.runWatchdog = false;
        options.beforeFanAccess = [this](HelperService::FanAccess access) {
            if (onFanAccess) {
                onFanAccess(access);
            }
        };
        service = HelperService::create(options);
    }

    WriteResult setFanMode(std::int64_t fanID, bool enabled) {
        WriteResult result;
        service->setFanMode(fanID, enabled, [&](bool success, std::optional<std::string> error) {
            result = {success, std::move(error)};
        });
        return result;
    }
    WriteResult setFanTargetRPM(std::int64_t fanID, double rpm) {
        WriteResult result;
        service->setFanTargetRPM(fanID, rpm, [&](bool success, std::optional<std::string> error) {
            result = {success, std::move(error)};
        });
        return result;
    }
    WriteResult resetFanControl() {
        WriteResult result;
        service->resetFanControl([&](bool success, std::optional<std::string> error) {
            result = {success, std::move(error)};
        });
        return result;
    }
    bool fanIsManual(std::size_t index) { return observer.readFans().at(index).supportsManual; }
    // Ticks the watchdog every period for `seconds` of the manual clock; how many ticks ran until
    // `stop` held (all of them when it never did). `chat`, when given, is a client's request made
    // every second in between, as the application makes several.
    int tickFor(
        double seconds, const std::function<bool()>& stop = [] { return false; },
        const std::function<void()>& chat = {}) {
        const Seconds half = HelperService::kWatchdogPeriod / 2;
        int ticks = 0;
        for (double passed = 0; passed < seconds && !stop();
             passed += HelperService::kWatchdogPeriod.count()) {
            for (int i = 0; i < 2; ++i) {
                clock->advance(half);
                if (chat) {
                    chat();
                }
            }
            service->watchdogTick();
            ticks += 1;
        }
        return ticks;
    }
    HelperService::InProcessSession openClient() {
        auto session = service->openSession([] { return false; }, [] {});
        EXPECT_TRUE(session.has_value());
        return *session;
    }
    Instant now() const { return clock->monotonicNow(); }

    test::SimulatedHardware hardware;
    test::TemporaryDirectory folder;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Called as a fan write or a hand-back is about to take the fans' turn.
    std::function<void(HelperService::FanAccess)> onFanAccess;
    std::shared_ptr<HelperService> service;
    SMCFanService observer{std::make_shared<SMCBridge>()};
};

TEST_F(HelperServiceTest, ResetsOnlyWhenTheSilenceExceedsTenSeconds) {
    ASSERT_TRUE(setFanMode(0, true).success);
    ASSERT_TRUE(service->watchdogState().manualControlActive());
    clock->advance(Seconds(10.0));
    service->watchdogTick();
    EXPECT_TRUE(fanIsManual(0));
    EXPECT_TRUE(service->watchdogState().manualControlActive());

    clock->advance(Seconds(0.5));
    service->watchdogTick();
    EXPECT_FALSE(fanIsManual(0));
    EXPECT_FALSE(service->watchdogState().manualControlActive());
    EXPECT_EQ(service->watchdogState().lastHeartbeat, now());
}

TEST_F(HelperServiceTest, EveryRequestIsAHeartbeat) {
    ASSERT_TRUE(setFanMode(0, true).success);
    std::vector<std::function<void()>> requests{
        [&] { service->ping([](bool) {}); },
        [&] { service->version([](std::string) {}); },
        [&] { service->readFans([](platform::xpc::Array, std::optional<std::string>) {}); },
        // A request that fails still counts.
        [&] { EXPECT_FALSE(setFanTargetRPM(0, 99999).success); },
    };
    for (auto& request : requests) {
        clock->advance(Seconds(8.0));
        request();
        EXPECT_EQ(service->watchdogState().lastHeartbeat, now());
        clock->advance(Seconds(8.0));
        service->watchdogTick();
        EXPECT_TRUE(fanIsManual(0));
    }
}

// The watchdog judges the silence, then waits for the fans' turn. A client's write that takes the
// turn first is a heartbeat: the hand-back that follows once undid it, a fan the client had just
// taken.
TEST_F(HelperServiceTest, AWriteThatTakesTheFansTurnBeforeTheWatchdogStands) {
    test::TemporaryDirectory place;
    std::shared_ptr<HelperService> racing;
    int raced = 0;
    HelperService::Options options;
    options.clock = clock;
    options.directory = platform::xpc::ServiceDirectory::at(place.path());
    options.runWatchdog = false;
    options.beforeFanAccess = [&](HelperService::FanAccess access) {
        if (access == HelperService::FanAccess::handBack && raced++ == 0) {
            racing->setFanMode(0, true, [](bool, std::optional<std::string>) {});
        }
    };
    racing = HelperService::create(options);
    racing->setFanMode(1, true, [](bool, std::optional<std::string>) {});
    ASSERT_TRUE(fanIsManual(1));

    clock->advance(Seconds(10.5));
    racing->watchdogTick();
    ASSERT_EQ(raced, 1);
    EXPECT_TRUE(fanIsManual(0));
    EXPECT_TRUE(fanIsManual(1));
    EXPECT_TRUE(racing->watchdogState().manualControlActive());

    // The client falls silent after its write: the next silence hands both fans back.
    clock->advance(Seconds(10.5));
    racing->watchdogTick();
    EXPECT_FALSE(fanIsManual(0));
    EXPECT_FALSE(fanIsManual(1));
    EXPECT_FALSE(racing->watchdogState().manualControlActive());
}

TEST_F(HelperServiceTest, NothingIsResetWhileTheHelperHoldsNoFans) {
    // Fans made manual behind the helper's back are not its business until a connection drops.
    observer.setManualMode(0, true);
    clock->advance(Seconds(3600.0));
    service->watchdogTick();
    EXPECT_TRUE(fanIsManual(0));
}

// Handing one fan back used to clear the one manual flag, so the other fan stayed manual for good.
TEST_F(HelperServiceTest, HandingOneFanBackKeepsTheOtherFanWatched) {
    ASSERT_TRUE(setFanMode(0, true).success);
    ASSERT_TRUE(setFanMode(1, true).success);
    ASSERT_TRUE(setFanMode(1, false).success);
    EXPECT_TRUE(service->watchdogState().manualControlActive());
    clock->advance(Seconds(10.5));
    service->watchdogTick();
    EXPECT_FALSE(fanIsManual(0));
    EXPECT_FALSE(service->watchdogState().manualControlActive());
}

// The watchdog once compared wall-clock dates: setting the clock back kept a silent client's fans
// manual that much longer, setting it forward handed them back early.
TEST_F(HelperServiceTest, SettingTheWallClockNeitherDelaysNorHastensTheHandBack) {
    const Date wall = clock->now();
    ASSERT_TRUE(setFanMode(0, true).success);
    clock->set(wall + Seconds(3600.0));
    clock->advance(Seconds(9.0));
    service->watchdogTick();
    EXPECT_TRUE(fanIsManual(0));

    clock->set(wall - Seconds(3600.0));
    clock->advance(Seconds(1.5));
    service->watchdogTick();
    EXPECT_FALSE(fanIsManual(0));
}

// A fan index the machine does not have once answered true, set a phantom bit in the forced-mode
// mask and armed the watchdog for a fan nobody held.
TEST_F(HelperServiceTest, FanIndexesOutsideTheMachineAreRefusedBeforeAnyWrite) {
    for (std::int64_t fan : {std::int64_t{-1}, std::int64_t{2}, std::int64_t{15},
                             std::numeric_limits<std::int64_t>::max()}) {
        const std::string name = "fan " + std::to_string(fan);
        WriteResult mode = setFanMode(fan, true);
        EXPECT_FALSE(mode.success) << name;
        EXPECT_EQ(
            mode.error,
            std::string(SMCFanServiceError::missingFanKey("F" + std::to_string(fan) + "Md").what()))
            << name;
        WriteResult target = setFanTargetRPM(fan, 2000);
        EXPECT_FALSE(target.success) << name;
        EXPECT_EQ(
            target.error,
            std::string(SMCFanServiceError::missingFanKey("F" + std::to_string(fan) + "Mn").what()))
            << name;
    }
    EXPECT_EQ(SMCBridge::decodeDouble(observer.bridge()->readKey("FS! ")), 0.0);
    EXPECT_FALSE(service->watchdogState().manualControlActive());
    EXPECT_TRUE(setFanMode(1, true).success);
}

TEST_F(HelperServiceTest, StartingToListenHandsBackWhatAnEarlierRunLeftManual) {
    observer.setManualMode(0, true);
    observer.setManualMode(1, true);
    service->resumeListener();
    EXPECT_FALSE(fanIsManual(0));
    EXPECT_FALSE(fanIsManual(1));
    EXPECT_FALSE(service->watchdogState().manualControlActive());
}

// A reset that could not read the fan keys once reported success: the helper stopped watching and
// the fans stayed manual when the machine answered again.
TEST_F(HelperServiceTest, AResetThatFailsKeepsTheFansWatchedUntilOneSucceeds) {
    ASSERT_TRUE(setFanMode(0, true).success);
    hardware.setAvailable(false);
    WriteResult reset = resetFanControl();
    EXPECT_FALSE(reset.success);
    EXPECT_TRUE(reset.error.has_value());
    EXPECT_TRUE(service->watchdogState().manualControlActive());
    clock->advance(Seconds(10.5));
    service->watchdogTick();  // still out of reach: fails, and keeps watching
    EXPECT_TRUE(service->watchdogState().manualControlActive());

    hardware.setAvailable(true);
    EXPECT_TRUE(fanIsManual(0));
    clock->advance(Seconds(2.0));
    service->watchdogTick();
    EXPECT_FALSE(fanIsManual(0));
    EXPECT_FALSE(service->watchdogState().manualControlActive());
}

// A hand-back the helper makes on nobody's behalf, failed while the machine was out of reach: it
// used to be tried again only after a client's silence, and the application speaks several times a
// second, so a fan an earlier run had left manual stayed manual for good.
struct OwedHandBackCase {
    const char* name;
    std::function<void(HelperServiceTest&)> fail;
};

void PrintTo(const OwedHandBackCase& c, std::ostream* out) {
    *out << c.name;
}

class HelperRetriesAHandBackItOwes : public HelperServiceTest,
                                     public testing::WithParamInterface<OwedHandBackCase> {};

TEST_P(HelperRetriesAHandBackItOwes, AtTheNextTickWhileAClientChats) {
    GetParam().fail(*this);
    hardware.setAvailable(true);
    ASSERT_TRUE(fanIsManual(0));
    HelperService::InProcessSession chatter = openClient();
    const int ticks = tickFor(
        60.0, [&] { return !fanIsManual(0) && !fanIsManual(1); },
        [&] { chatter.endpoint->ping([](bool) {}); });
    EXPECT_EQ(ticks, 1);
    EXPECT_FALSE(fanIsManual(0));
    EXPECT_FALSE(fanIsManual(1));
    EXPECT_FALSE(service->watchdogState().manualControlActive());
}

INSTANTIATE_TEST_SUITE_P(
    OnNobodysBehalf, HelperRetriesAHandBackItOwes,
    testing::Values(OwedHandBackCase{"AtStartUp",
                                     [](HelperServiceTest& test) {
                                         test.observer.setManualMode(0, true);
                                         test.observer.setManualMode(1, true);
                                         test.hardware.setAvailable(false);
                                         test.service->handBackAtStartUp();
                                     }},
                    OwedHandBackCase{"AtAConnectionsEnd",
                                     [](HelperServiceTest& test) {
                                         HelperService::InProcessSession gone = test.openClient();
                                         gone.endpoint->setFanMode(0, true, [](bool success, auto) {
                                             ASSERT_TRUE(success);
                                         });
                                         test.hardware.setAvailable(false);
                                         test.service->endSession(gone.id);
                                     }},
                    // The client that fell silent speaks again, but only reads: the fans it held
                    // are not its any more.
                    OwedHandBackCase{"AfterASilence",
                                     [](HelperServiceTest& test) {
                                         HelperService::InProcessSession silent = test.openClient();
                                         silent.endpoint->setFanMode(
                                             0, true,
                                             [](bool success, auto) { ASSERT_TRUE(success); });
                                         test.clock->advance(Seconds(10.5));
                                         test.hardware.setAvailable(false);
                                         test.service->watchdogTick();
                                     }}),
    [](const testing::TestParamInfo<OwedHandBackCase>& info) { return info.param.name; });

// After the failed start-up hand-back, a client takes a fan: from then on the fans are its own, and
// only its silence hands them back. Taken between two ticks, or while the retry waits for the
// fans' turn.
class AClientTakesAFanAfterAFailedHandBack : public HelperServiceTest,
                                             public testing::WithParamInterface<bool> {};

TEST_P(AClientTakesAFanAfterAFailedHandBack, AndKeepsItUntilItFallsSilent) {
    const bool whileTheRetryWaits = GetParam();
    observer.setManualMode(1, true);
    hardware.setAvailable(false);
    service->handBackAtStartUp();
    hardware.setAvailable(true);
    HelperService::InProcessSession client = openClient();
    int taken = 0;
    const auto take = [&] {
        taken += 1;
        client.endpoint->setFanMode(0, true, [](bool success, auto) { ASSERT_TRUE(success); });
    };
    if (whileTheRetryWaits) {
        onFanAccess = [&](HelperService::FanAccess access) {
            if (access == HelperService::FanAccess::handBack && taken == 0) {
                take();
            }
        };
    } else {
        take();
    }
    const int ticks = tickFor(
        30.0, [&] { return taken > 0 && !fanIsManual(0); },
        [&] { client.endpoint->ping([](bool) {}); });
    ASSERT_EQ(taken, 1);
    EXPECT_EQ(ticks, 15);
    EXPECT_TRUE(fanIsManual(0));
    EXPECT_TRUE(service->watchdogState().manualControlActive());

    tickFor(HelperService::kWatchdogTimeoutSeconds + HelperService::kWatchdogPeriod.count());
    EXPECT_FALSE(fanIsManual(0));
    EXPECT_FALSE(fanIsManual(1));
    EXPECT_FALSE(service->watchdogState().manualControlActive());
}

INSTANTIATE_TEST_SUITE_P(BetweenTicksOrInTheRetrysWay, AClientTakesAFanAfterAFailedHandBack,
                         testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "WhileTheRetryWaitsForTheFansTurn"
                                               : "BetweenTwoTicks";
                         });

// The machine keeps one of the helper's fan writes unanswered until the helper's call gives up on
// it; the client hears of the failure, still holds a fan, then hands the fans back. Only then does
// the machine carry the write out: nobody holds a fan, yet it is manual, and nothing but the
// helper can see that. (Ordax quit while the helper was stuck inside such a write, and every fan
// stayed manual until Ordax was launched again.) The machine's late answer tells the helper, which
// hands the fans back as it comes, with no watchdog tick.
TEST_F(HelperServiceTest, AWriteTheMachineCarriesOutAfterTheHandBackIsHandedBackAsItLands) {
    ASSERT_TRUE(setFanMode(0, true).success);
    hardware.holdNextWrite("FS! ");
    const WriteResult stuck = setFanMode(1, true);
    ASSERT_FALSE(stuck.success);
    ASSERT_TRUE(hardware.isHoldingWrite()) << stuck.error.value_or("");

    // A client that holds a fan is left to write it: the watch undoes none of its writes.
    ASSERT_TRUE(setFanMode(0, true).success);
    tickFor(4.0);
    EXPECT_TRUE(fanIsManual(0));

    ASSERT_TRUE(resetFanControl().success);
    ASSERT_FALSE(fanIsManual(0));
    ASSERT_FALSE(fanIsManual(1));
    const std::int64_t modeWrites = hardware.requestCounts().writes["FS! "];
    hardware.releaseHeldWrite();

    // The held write lands, and the hand-back follows it: two more writes of the forced-mode
    // mask, then every fan automatic.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while ((hardware.requestCounts().writes["FS! "] < modeWrites + 2 || fanIsManual(0) ||
            fanIsManual(1)) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(hardware.requestCounts().writes["FS! "], modeWrites + 2)
        << "the held write did not land, or was not handed back";
    EXPECT_FALSE(fanIsManual(0));
    EXPECT_FALSE(fanIsManual(1));
    EXPECT_FALSE(service->watchdogState().manualControlActive());

    // The watch ends: from then on a fan another program puts in manual mode is its own.
    tickFor(HelperService::kLateWriteWatch.count());
    observer.setManualMode(0, true);
    tickFor(3600.0);
    EXPECT_TRUE(fanIsManual(0));
}

// What the helper did before another program put a fan in manual mode, on which the helper must
// not hand that fan back: none of the helper's writes can still land.
struct LeftAloneCase {
    const char* name;
    std::function<void(HelperServiceTest&)> before;
};

void PrintTo(const LeftAloneCase& c, std::ostream* out) {
    *out << c.name;
}

class HelperLeavesOtherProgramsFansAlone : public HelperServiceTest,
                                           public testing::WithParamInterface<LeftAloneCase> {};

TEST_P(HelperLeavesOtherProgramsFansAlone, WhenNoWriteOfItsOwnMayStillLand) {
    GetParam().before(*this);
    ASSERT_FALSE(fanIsManual(0));
    ASSERT_FALSE(service->watchdogState().manualControlActive());
    observer.setManualMode(0, true);
    tickFor(HelperService::kLateWriteWatch.count() + 10.0);
    EXPECT_TRUE(fanIsManual(0));
}

INSTANTIATE_TEST_SUITE_P(
    AfterItsOwnWrites, HelperLeavesOtherProgramsFansAlone,
    testing::Values(LeftAloneCase{"WritesThatWereAnsweredThenAHandBack",
                                  [](HelperServiceTest& test) {
                                      ASSERT_TRUE(test.setFanMode(0, true).success);
                                      ASSERT_TRUE(test.setFanMode(1, true).success);
                                      ASSERT_TRUE(test.resetFanControl().success);
                                  }},
                    // The machine answered no: nothing of that write is left to land.
                    LeftAloneCase{"AWriteTheMachineRefused",
                                  [](HelperServiceTest& test) {
                                      const SMCKeyValue mask =
                                          test.observer.bridge()->readKey("FS! ");
                                      test.hardware.setKey("FS! ", mask.dataType, mask.bytes,
                                                           false);
                                      const WriteResult refused = test.setFanMode(0, true);
                                      ASSERT_FALSE(refused.success);
                                      test.hardware.setKey("FS! ", mask.dataType, mask.bytes, true);
                                  }},
                    LeftAloneCase{"ATargetOutOfRange",
                                  [](HelperServiceTest& test) {
                                      ASSERT_FALSE(test.setFanTargetRPM(0, 99999).success);
                                  }},
                    // A failed start-up hand-back is owed no longer once a client's succeeded.
                    LeftAloneCase{"AFailedStartUpHandBackThenAClientsOwn",
                                  [](HelperServiceTest& test) {
                                      test.observer.setManualMode(1, true);
                                      test.hardware.setAvailable(false);
                                      test.service->handBackAtStartUp();
                                      test.hardware.setAvailable(true);
                                      ASSERT_TRUE(test.resetFanControl().success);
                                      ASSERT_FALSE(test.fanIsManual(1));
                                  }}),
    [](const testing::TestParamInfo<LeftAloneCase>& info) { return info.param.name; });

TEST_F(HelperServiceTest, ATargetMarksTheStateManualAndAFailureChangesNothing) {
    double target = observer.readFans()[0].minRPM + 500;
    ASSERT_TRUE(setFanTargetRPM(0, target).success);
    EXPECT_TRUE(service->watchdogState().manualControlActive());
    EXPECT_FALSE(fanIsManual(0));  // the target alone does not switch the fan

    ASSERT_TRUE(setFanMode(0, false).success);
    HeartbeatWatchdogState before = service->watchdogState();
    clock->advance(Seconds(1.0));
    WriteResult failed = setFanTargetRPM(0, 99999);
    EXPECT_FALSE(failed.success);
    ASSERT_TRUE(failed.error.has_value());
    EXPECT_NE(failed.error->find("out of range"), std::string::npos);
    EXPECT_EQ(service->watchdogState().manualControlActive(), before.manualControlActive());
}

TEST_F(HelperServiceTest, AFailedFanReadRepliesNoFansAndTheReason) {
    hardware.removeKey("F1Mx");
    std::optional<std::string> error;
    std::size_t count = 99;
    service->readFans([&](platform::xpc::Array fans, std::optional<std::string> text) {
        count = fans.size();
        error = std::move(text);
    });
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(error, std::string(SMCFanServiceError::missingFanKey("F1Mx").what()));
}

TEST_F(HelperServiceTest, ALostConnectionResetsTheFansEvenWhenNothingSeemsManual) {
    service->resumeListener();
    observer.setManualMode(0, true);  // behind the helper's back
    ASSERT_FALSE(service->watchdogState().manualControlActive());
    {
        XPCFanController::Options options;
        options.requestTimeout = kPatience;
        options.directory = platform::xpc::ServiceDirectory::at(folder.path());
        XPCFanController client(std::string(kFanControlHelperServiceName), nullptr, options);
        client.readFans();
    }
    // The reset runs on the connection's queue once the helper sees the peer go.
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (fanIsManual(0) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(fanIsManual(0));
}

// Holds the next fan access of one kind on the thread that makes it, until the test releases it.
// The service's connections can still touch the fans after the test (a connection's end hands
// back), so the hook shares the gate's state rather than pointing at the gate.
class FanAccessGate {
  public:
    ~FanAccessGate() {
        std::lock_guard lock(state_->mutex);
        state_->armed.reset();
        state_->held = false;
        state_->changed.notify_all();
    }

    std::function<void(HelperService::FanAccess)> hook() {
        return [state = state_](HelperService::FanAccess access) {
            std::unique_lock lock(state->mutex);
            if (state->armed != access) {
                return;
            }
            state->armed.reset();
            state->held = true;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return !state->held; });
        };
    }
    void holdNext(HelperService::FanAccess access) {
        std::lock_guard lock(state_->mutex);
        state_->armed = access;
    }
    bool waitUntilHeld() {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, kPatience, [&] { return state_->held; });
    }
    void release() {
        std::lock_guard lock(state_->mutex);
        state_->held = false;
        state_->changed.notify_all();
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<HelperService::FanAccess> armed;
        bool held = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A client's write reaches the helper and starts; the client times out on it, hangs up, asks
// again on a new connection and in the end hands the fans back there. Only then does the first
// write get its turn at the fans: it must not make a fan manual after that hand-back. (The
// connection's end hands the fans back once more, but only after the write: the fan was seen
// manual in between, up to a quarter of a second after an external "systemAuto".)
TEST_F(HelperServiceTest, AWriteWhoseClientHungUpBeforeItReachedTheFansIsNotCarriedOut) {
    FanAccessGate gate;
    test::TemporaryDirectory place;
    HelperService::Options options;
    options.clock = clock;
    options.directory = platform::xpc::ServiceDirectory::at(place.path());
    options.runWatchdog = false;
    options.beforeFanAccess = gate.hook();
    auto held = HelperService::create(options);
    held->resumeListener();

    test::RawHelperClient late(held->socketPath());
    ASSERT_TRUE(late.connected());
    gate.holdNext(HelperService::FanAccess::write);
    ASSERT_TRUE(late.send("setFanModeWithFanID:enabled:reply:",
                          {std::int64_t{0}, platform::xpc::Value(true)}));
    ASSERT_TRUE(gate.waitUntilHeld());

    // The new connection is served before the hang-up. The thread that accepts connections may
    // still hold the first one just after handing it over; had the hang-up come then, that thread
    // would be the one to end it, and ending a connection waits for its queue, which this test
    // holds until the new connection's reply comes: no connection would be accepted meanwhile.
    // Connections are accepted one at a time, so once the new one answers, the first is its
    // reader's alone.
    test::RawHelperClient again(held->socketPath());
    ASSERT_TRUE(again.call("ping:"));
    late.hangUp();

    const auto handedBack = again.call("resetFanControl:");
    ASSERT_TRUE(handedBack);
    ASSERT_EQ(*handedBack->at(0).as<bool>(), true);
    ASSERT_FALSE(fanIsManual(0));

    // The hand-back that the hung-up connection's end brings comes after the write on its queue:
    // held there, it shows what the write did.
    gate.holdNext(HelperService::FanAccess::handBack);
    gate.release();
    ASSERT_TRUE(gate.waitUntilHeld());
    EXPECT_FALSE(fanIsManual(0));
    EXPECT_FALSE(fanIsManual(1));
    gate.release();
}

// How a fan write reaches a helper whose stop has begun.
enum class ReachesTheStop {
    // Called in the helper's process once the stop is over.
    inProcessAfterIt,
    // Sent once the stop is over, on a connection accepted before it: a stop ends the listening,
    // not the connections being served.
    onAnOpenConnectionAfterIt,
    // Being served as the stop begins, and held before the fans' turn until the stop has handed
    // the fans back.
    heldBeforeItsTurnWhileItRuns,
};
enum class LateWrite { manualMode, target };

struct StoppingCase {
    const char* name;
    ReachesTheStop arrival;
    LateWrite write;
};

void PrintTo(const StoppingCase& c, std::ostream* out) {
    *out << c.name;
}

class AStoppingHelper : public HelperServiceTest,
                        public testing::WithParamInterface<StoppingCase> {};

// A stop's hand-back is the helper's last word on the fans: a write carried out after it makes a
// fan manual, or drives it, with no helper left to give it back. Only the start-up hand-back of a
// helper started later would mend it, and none may start.
TEST_P(AStoppingHelper, RefusesAWriteAndLeavesEveryFanAutomatic) {
    const ReachesTheStop arrival = GetParam().arrival;
    const LateWrite kind = GetParam().write;
    FanAccessGate gate;
    test::TemporaryDirectory place;
    HelperService::Options options;
    options.clock = clock;
    options.directory = platform::xpc::ServiceDirectory::at(place.path());
    options.runWatchdog = false;
    options.beforeFanAccess = gate.hook();
    auto stopping = HelperService::create(options);
    stopping->resumeListener();

    // The client holds a fan as the stop begins, so the stop has one to hand back.
    test::RawHelperClient client(stopping->socketPath());
    ASSERT_TRUE(client.connected());
    const auto taken = client.call(fan_control_selector::setFanMode,
                                   {std::int64_t{1}, platform::xpc::Value(true)});
    ASSERT_TRUE(taken);
    ASSERT_EQ(*taken->at(0).as<bool>(), true);
    ASSERT_TRUE(fanIsManual(1));

    const double rpm = observer.readFans().at(0).minRPM + 500;
    const std::string_view selector = kind == LateWrite::manualMode
                                          ? fan_control_selector::setFanMode
                                          : fan_control_selector::setFanTargetRPM;
    const std::vector<platform::xpc::Value> arguments =
        kind == LateWrite::manualMode
            ? std::vector<platform::xpc::Value>{std::int64_t{0}, platform::xpc::Value(true)}
            : std::vector<platform::xpc::Value>{std::int64_t{0}, rpm};

    std::optional<std::uint64_t> sent;
    if (arrival == ReachesTheStop::heldBeforeItsTurnWhileItRuns) {
        gate.holdNext(HelperService::FanAccess::write);
        sent = client.send(selector, arguments);
        ASSERT_TRUE(sent);
        ASSERT_TRUE(gate.waitUntilHeld());
    }
    stopping->stop();
    ASSERT_FALSE(fanIsManual(1));
    const auto writtenByTheStop = hardware.requestCounts().writes;

    WriteResult late;
    const auto answer = [&](bool success, std::optional<std::string> error) {
        late = {success, std::move(error)};
    };
    if (arrival == ReachesTheStop::inProcessAfterIt) {
        if (kind == LateWrite::manualMode) {
            stopping->setFanMode(0, true, answer);
        } else {
            stopping->setFanTargetRPM(0, rpm, answer);
        }
    } else {
        if (arrival == ReachesTheStop::onAnOpenConnectionAfterIt) {
            sent = client.send(selector, arguments);
            ASSERT_TRUE(sent);
        }
        gate.release();
        const auto reply = client.replyTo(*sent, selector);
        ASSERT_TRUE(reply);
        late.success = *reply->at(0).as<bool>();
        if (const std::string* text = reply->at(1).as<std::string>()) {
            late.error = *text;
        }
    }
    EXPECT_FALSE(late.success);
    EXPECT_EQ(late.error, std::string("Fan-control helper is stopping"));
    const std::vector<FanLimits> fans = observer.readFans();
    for (const FanLimits& fan : fans) {
        EXPECT_FALSE(fan.supportsManual) << "fan " << fan.fanID;
    }
    EXPECT_EQ(hardware.requestCounts().writes, writtenByTheStop)
        << "a fan key was written after the stop's hand-back";
}

INSTANTIATE_TEST_SUITE_P(
    WhateverWayTheWriteComes, AStoppingHelper,
    testing::Values(StoppingCase{"InProcessAfterTheStop_ManualMode",
                                 ReachesTheStop::inProcessAfterIt, LateWrite::manualMode},
                    StoppingCase{"InProcessAfterTheStop_Target", ReachesTheStop::inProcessAfterIt,
                                 LateWrite::target},
                    StoppingCase{"OnAnOpenConnectionAfterTheStop_ManualMode",
                                 ReachesTheStop::onAnOpenConnectionAfterIt, LateWrite::manualMode},
                    StoppingCase{"OnAnOpenConnectionAfterTheStop_Target",
                                 ReachesTheStop::onAnOpenConnectionAfterIt, LateWrite::target},
                    StoppingCase{"HeldBeforeItsTurnWhileTheStopRuns_ManualMode",
                                 ReachesTheStop::heldBeforeItsTurnWhileItRuns,
                                 LateWrite::manualMode},
                    StoppingCase{"HeldBeforeItsTurnWhileTheStopRuns_Target",
                                 ReachesTheStop::heldBeforeItsTurnWhileItRuns, LateWrite::target}),
    [](const testing::TestParamInfo<StoppingCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ordax
