#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "control_loop/ControlLoop.hpp"
#include "control_loop/ControlLoopFailure.hpp"
#include "control_loop/ControlLoopHarness.hpp"

namespace ordax {
namespace {

using test::issueFromAnotherThread;
using test::LoopHarness;

// Fans, mode, status and authority tell one story: the system drives every fan,
// or the loop holds them all manual. Right after a command gives the fans to
// the loop they may still be automatic: its next tick writes them.
void expectAgreement(LoopHarness& h, const char* when, bool loopHasTicked = true) {
    SCOPED_TRACE(when);
    const auto view = h.loop.inspect();
    const bool loopHolds = view.fans.externalCooldownMaxFansActive ||
                           view.core.mode == ControlMode::quiet ||
                           view.core.mode == ControlMode::performance;
    for (const FanLimits& fan : h.fans->readFans()) {
        if (!loopHolds || loopHasTicked) {
            EXPECT_EQ(fan.supportsManual, loopHolds) << "fan " << fan.fanID;
        }
    }
    EXPECT_EQ(view.status, loopHolds ? ControlStatus::manual : ControlStatus::automatic);
    EXPECT_EQ(view.authority.claim(),
              loopHolds ? ControlAuthorityState::ordax : ControlAuthorityState::system);
    if (!loopHolds || loopHasTicked) {
        EXPECT_EQ(view.authority.holder(),
                  loopHolds ? ControlAuthorityState::ordax : ControlAuthorityState::system);
    }
}

struct CommandDuringWrite {
    const char* name;
    ControlMode startMode;
    bool startWithCooldown;
    std::int64_t fanWritten;
    std::function<void(ControlLoop&)> command;
    // The fan calls from the start of the tick's writes on.
    std::vector<std::string> calls;
};

// A command that arrives while a tick writes a fan waits for the tick, which
// leaves its remaining writes; then the command acts alone.
TEST(CommandTurn, ACommandDuringAFanWriteAppliesAfterTheTickAndEverythingAgrees) {
    const auto toSystem = [](ControlLoop& loop) { loop.setMode(ControlMode::systemAuto); };
    const auto toQuiet = [](ControlLoop& loop) { loop.setMode(ControlMode::quiet); };
    const auto cooldownOff = [](ControlLoop& loop) { loop.setExternalCooldownMaxFans(false); };
    const std::vector<CommandDuringWrite> cases = {
        {"system mode during the first fan",
         ControlMode::performance,
         false,
         0,
         toSystem,
         {"manual 0 on", "target 0", "reset"}},
        {"system mode during the last fan",
         ControlMode::performance,
         false,
         1,
         toSystem,
         {"manual 0 on", "target 0", "manual 1 on", "target 1", "reset"}},
        {"quiet during the first fan",
         ControlMode::performance,
         false,
         0,
         toQuiet,
         {"manual 0 on", "target 0"}},
        {"quiet during the last fan",
         ControlMode::performance,
         false,
         1,
         toQuiet,
         {"manual 0 on", "target 0", "manual 1 on", "target 1"}},
        {"cooldown off during the first fan",
         ControlMode::systemAuto,
         true,
         0,
         cooldownOff,
         {"manual 0 on", "target 0", "reset"}},
        {"cooldown off during the last fan",
         ControlMode::systemAuto,
         true,
         1,
         cooldownOff,
         {"manual 0 on", "target 0", "manual 1 on", "target 1", "reset"}},
        {"cooldown off in quiet during the first fan",
         ControlMode::quiet,
         true,
         0,
         cooldownOff,
         {"manual 0 on", "target 0", "reset"}},
    };
    for (const CommandDuringWrite& each : cases) {
        SCOPED_TRACE(each.name);
        LoopHarness h;
        h.loop.setMode(each.startMode);
        if (each.startWithCooldown) {
            h.loop.setExternalCooldownMaxFans(true);
        }
        h.tick();
        expectAgreement(h, "before");
        h.fans->clearRecords();

        std::future<void> command;
        h.fans->hookNextTargetWrite(each.fanWritten, [&] {
            command = issueFromAnotherThread(h, [&] { each.command(h.loop); });
        });
        h.tick();
        ASSERT_TRUE(command.valid());
        command.get();

        EXPECT_EQ(h.fans->calls(), each.calls);
        expectAgreement(h, "after the command", false);
        h.tick();
        expectAgreement(h, "one tick later");
    }
}

// A command from the ticking thread itself (a subscriber, a collaborator)
// would wait for its own turn: it fails at once instead.
TEST(CommandTurn, ACommandFromInsideTheLoopFailsInsteadOfWaitingForItself) {
    LoopHarness h;
    h.loop.setMode(ControlMode::performance);
    int refused = 0;
    h.fans->hookNextRead([&] {
        try {
            h.loop.setMode(ControlMode::systemAuto);
        } catch (const ControlLoopReentered&) {
            ++refused;
        }
    });
    h.tick();
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(h.loop.mode(), ControlMode::performance);
    expectAgreement(h, "after the refused command");
}

// Any local process may post a stream of requests that change nothing (the
// cooldown off while it is off, the mode in force) when external control is
// on. Such a request must not cut a tick's fan walk short, nor make the tick
// report the helper as unavailable. Every tick meets a burst of them from
// another thread while it reads the fans and again between its first and its
// second fan's writes; the tick goes on once the whole burst has returned, or
// once a request waits for the tick (the fault).
TEST(CommandTurn, CommandsThatChangeNothingLeaveEveryTickWritingEveryFan) {
    LoopHarness h;
    h.loop.setMode(ControlMode::performance);
    h.tick();
    ASSERT_EQ(h.loop.status(), ControlStatus::manual);

    constexpr int kTicks = 100;
    constexpr int kCommandsPerBurst = 50;
    const auto burst = [&] {
        for (int i = 0; i < kCommandsPerBurst; ++i) {
            if (i % 2 == 0) {
                h.loop.setExternalCooldownMaxFans(false);
            } else {
                h.loop.setMode(ControlMode::performance);
            }
        }
    };
    const std::vector<std::string> everyFan = {"manual 0 on", "target 0", "manual 1 on",
                                               "target 1"};
    for (int tick = 1; tick <= kTicks; ++tick) {
        h.fans->clearRecords();
        std::vector<std::future<void>> bursts;
        int waitedForTheTick = 0;
        const auto issueBurst = [&] {
            bursts.push_back(issueFromAnotherThread(h, burst));
            if (bursts.back().wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                ++waitedForTheTick;
            }
        };
        h.fans->hookNextRead(issueBurst);
        h.fans->hookNextTargetWrite(0, issueBurst);
        h.tick();
        for (std::future<void>& each : bursts) {
            each.get();
        }
        // Told once: the later ticks would only repeat it.
        if (bursts.size() != 2 || waitedForTheTick != 0 || h.fans->calls() != everyFan ||
            h.loop.status() != ControlStatus::manual ||
            h.loop.controlAuthorityState() != ControlAuthorityState::ordax) {
            ADD_FAILURE() << "tick " << tick << ": " << bursts.size() << " of 2 bursts, "
                          << waitedForTheTick << " waited for the tick; it wrote "
                          << h.fans->calls().size() << " of 4 fan calls; status "
                          << toString(h.loop.status());
            break;
        }
    }
    EXPECT_EQ(h.eventsContaining("Mode changed").size(), 1u) << "only the first choice counts";
    EXPECT_TRUE(h.eventsContaining("External cooldown").empty());
}

// A subscriber that reads the loop, or subscribes another handler, gets its
// answer; a command from it fails. None of them may wait for the tick that
// called it. The tick runs on a thread of its own, so that a hang fails the
// test instead of stopping it.
TEST(CommandTurn, ASubscriberThatCallsTheLoopGetsAnAnswerOrARefusalAndNeverHangsIt) {
    auto* h = new LoopHarness;
    h->loop.setMode(ControlMode::performance);
    std::vector<std::string> outcomes;
    std::optional<Uuid> added;
    h->loop.subscribe([&](const TelemetrySample&, const std::optional<ControlDecision>&,
                          const ThrottleAssessment&) {
        const auto attempt = [&](const char* name, const std::function<void()>& call) {
            try {
                call();
                outcomes.push_back(std::string(name) + " answered");
            } catch (const ControlLoopReentered&) {
                outcomes.push_back(std::string(name) + " refused");
            }
        };
        attempt("mode", [&] { EXPECT_EQ(h->loop.mode(), ControlMode::performance); });
        attempt("status", [&] { h->loop.status(); });
        attempt("subscribe", [&] {
            if (!added) {
                added = h->loop.subscribe([](const TelemetrySample&,
                                             const std::optional<ControlDecision>&,
                                             const ThrottleAssessment&) {});
            } else {
                h->loop.unsubscribe(*added);
            }
        });
        attempt("setMode", [&] { h->loop.setMode(ControlMode::quiet); });
    });

    std::promise<void> ticked;
    auto done = ticked.get_future();
    std::thread ticking([&] {
        h->tick();
        h->tick();
        ticked.set_value();
    });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // The loop is stuck for good: leave it and its thread behind.
        ticking.detach();
        FAIL() << "a subscriber calling the loop hung the tick";
    }
    ticking.join();
    const std::vector<std::string> once = {"mode answered", "status answered", "subscribe answered",
                                           "setMode refused"};
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(outcomes, twice);
    EXPECT_EQ(h->loop.mode(), ControlMode::performance);
    EXPECT_EQ(h->loop.status(), ControlStatus::manual);
    delete h;
}

}  // namespace
}  // namespace ordax
