// A subscriber runs on the loop's own thread, inside the tick's turn: a
// command from there would wait for itself. Every command fails at once with
// ControlLoopReentered, stop() included, and the loop runs on.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "control_loop/ControlLoop.hpp"
#include "control_loop/ControlLoopFailure.hpp"
#include "control_loop/ControlLoopHarness.hpp"

namespace ordax {
namespace {

using test::LoopHarness;

struct CommandFromInside {
    const char* name;
    std::function<void(ControlLoop&)> call;
};

// Performance mode, the cooldown off: the first two commands of each pair
// change something, the others nothing.
const std::vector<CommandFromInside> kCommands = {
    {"stop", [](ControlLoop& loop) { loop.stop(); }},
    {"setMode to another mode", [](ControlLoop& loop) { loop.setMode(ControlMode::quiet); }},
    {"setMode to the mode in force",
     [](ControlLoop& loop) { loop.setMode(ControlMode::performance); }},
    {"cooldown on", [](ControlLoop& loop) { loop.setExternalCooldownMaxFans(true); }},
    {"cooldown off while off", [](ControlLoop& loop) { loop.setExternalCooldownMaxFans(false); }},
    {"updateModel", [](ControlLoop& loop) { loop.updateModel(loop.model()); }},
    {"updateAdaptiveModel", [](ControlLoop& loop) { loop.updateAdaptiveModel(std::nullopt); }},
    {"seedAdaptiveState",
     [](ControlLoop& loop) {
         loop.seedAdaptiveState(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
     }},
};

// Issues every command from a subscriber of the running loop task and says
// which failed with ControlLoopReentered; one line per command.
std::string commandsFromTheLoopTask() {
    LoopHarness h;
    h.loop.setMode(ControlMode::performance);
    std::promise<std::string> outcomes;
    bool done = false;
    h.loop.subscribe([&](const TelemetrySample&, const std::optional<ControlDecision>&,
                         const ThrottleAssessment&) {
        if (std::exchange(done, true)) {
            return;
        }
        std::string found;
        for (const CommandFromInside& command : kCommands) {
            try {
                command.call(h.loop);
                found += std::string(command.name) + " answered\n";
            } catch (const ControlLoopReentered&) {
                found += std::string(command.name) + " refused\n";
            }
        }
        outcomes.set_value(found);
    });
    h.provider->setSample(h.sample());
    h.loop.start();
    std::string found = outcomes.get_future().get();
    // Still running as it was: the next cycle ticks in the same mode.
    const std::size_t delivered = h.notifications().size();
    h.clock->waitForSleepers(1);
    h.clock->advance(Seconds(0.25));
    if (!h.provider->waitForLatestCalls(2) || !h.clock->waitForSleepers(1) ||
        h.notifications().size() != delivered + 1) {
        found += "the loop stopped ticking\n";
    } else if (h.loop.mode() != ControlMode::performance ||
               h.loop.status() != ControlStatus::manual || !h.lastNotification().decision) {
        found += "the loop changed\n";
    }
    h.loop.stop();
    return found;
}

// Run in a child process: before, stop() from a subscriber joined the loop
// task from itself and ended the process.
TEST(ControlLoopReentry, EveryCommandFromASubscriberOfTheRunningLoopFailsAndTheLoopRunsOn) {
    std::string expected;
    for (const CommandFromInside& command : kCommands) {
        expected += std::string(command.name) + " refused\n";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string found = commandsFromTheLoopTask();
            std::fputs(found.c_str(), stderr);
            std::exit(found == expected ? 0 : 1);
        },
        testing::ExitedWithCode(0), "stop refused")
        << "expected:\n"
        << expected;
}

}  // namespace
}  // namespace ordax
