/*
 * Feeds bursts of mode and cooldown requests into a fresh PendingLoopCommands and checks the
 * single batch that comes out. Each request call reports whether nothing was waiting before it,
 * and the test counts those reports as the takes a caller would ask for. One take then empties the
 * store, so a second take yields nothing and the next request counts as a first one again.
 */
#include "app/PendingLoopCommands.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <variant>
#include <vector>

namespace ordax {
namespace {

using Request = std::variant<ControlMode, bool>;

// A burst collapses to the newest request of each kind, applied in the order
// those newest requests came: otherwise a cooldown released before a mode
// change could be applied after it, or a stale mode could win.
TEST(PendingLoopCommandsTest, ABurstLeavesTheNewestOfEachKindInTheOrderTheyCame) {
    struct Case {
        const char* name;
        std::vector<Request> requests;
        std::optional<ControlMode> mode;
        std::optional<bool> cooldown;
        // Compared only when the batch holds both kinds, so its value in the two single-kind rows
        // has no effect.
        bool cooldownLast;
    };
    // In "a mode last" the newest cooldown is the third request (false) and the newest mode the
    // fourth (systemAuto), so the cooldown is not last.
    const std::vector<Case> cases = {
        {"modes only",
         {ControlMode::quiet, ControlMode::performance},
         ControlMode::performance,
         std::nullopt,
         false},
        {"cooldowns only", {true, false, true}, std::nullopt, true, true},
        {"a mode last",
         {true, ControlMode::quiet, false, ControlMode::systemAuto},
         ControlMode::systemAuto,
         false,
         false},
        {"a cooldown last",
         {ControlMode::quiet, true, ControlMode::performance, false},
         ControlMode::performance,
         false,
         true},
    };
    for (const auto& c : cases) {
        PendingLoopCommands pending;
        int takesAsked = 0;
        for (const Request& request : c.requests) {
            const bool wasEmpty = std::holds_alternative<ControlMode>(request)
                                      ? pending.requestMode(std::get<ControlMode>(request))
                                      : pending.requestCooldown(std::get<bool>(request));
            // Only the first request of a burst finds the store empty: four requests still add up
            // to one.
            takesAsked += wasEmpty ? 1 : 0;
        }
        EXPECT_EQ(takesAsked, 1) << c.name << ": one take serves the whole burst";
        const PendingLoopCommands::Batch batch = pending.take();
        EXPECT_EQ(batch.mode, c.mode) << c.name;
        EXPECT_EQ(batch.cooldown, c.cooldown) << c.name;
        if (batch.mode && batch.cooldown) {
            EXPECT_EQ(batch.cooldownLast, c.cooldownLast) << c.name;
        }
        const PendingLoopCommands::Batch empty = pending.take();
        EXPECT_FALSE(empty.mode || empty.cooldown) << c.name << ": taken once";
        EXPECT_TRUE(pending.requestMode(ControlMode::quiet)) << c.name << ": empty again";
    }
}

}  // namespace
}  // namespace ordax
