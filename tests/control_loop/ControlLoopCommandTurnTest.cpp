#include <future>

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
    EXPECT_EQ(view.core.status, loopHolds ? ControlStatus::manual : ControlStatus::automatic);
    EXPECT_EQ(view.core.controlAuthorityState,
              loopHolds ? ControlAuthorityState::ordax : ControlAuthorityState::system);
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

}  // namespace
}  // namespace ordax
