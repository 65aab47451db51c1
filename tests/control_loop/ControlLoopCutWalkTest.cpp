// A command that acts on the fans cuts the tick's walk over them short. That
// is no failure of the helper: the tick that was cut tells its subscribers
// nothing of the kind, counts no failed write and raises no event, whatever
// the command then does.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control_loop/ControlLoop.hpp"
#include "control_loop/ControlLoopHarness.hpp"

namespace ordax {
namespace {

using test::issueFromAnotherThread;
using test::LoopHarness;

struct CuttingCommand {
    const char* name;
    std::function<void(ControlLoop&)> command;
};

TEST(CutWalk, AWalkCutByACommandIsNeverReportedAsAHelperFailure) {
    const std::vector<CuttingCommand> cases = {
        {"quiet", [](ControlLoop& loop) { loop.setMode(ControlMode::quiet); }},
        {"system", [](ControlLoop& loop) { loop.setMode(ControlMode::systemAuto); }},
        {"cooldown", [](ControlLoop& loop) { loop.setExternalCooldownMaxFans(true); }},
    };
    for (const CuttingCommand& c : cases) {
        SCOPED_TRACE(c.name);
        LoopHarness h;
        h.loop.setMode(ControlMode::performance);
        h.tick();
        ASSERT_EQ(h.loop.status(), ControlStatus::manual);

        // What the loop shows while it notifies the tick that was cut.
        std::optional<ControlStatus> statusTold;
        std::int64_t writeFailuresTold = -1;
        h.loop.subscribe([&](const TelemetrySample&, const std::optional<ControlDecision>&,
                             const ThrottleAssessment&) {
            statusTold = h.loop.status();
            writeFailuresTold = h.loop.inspect().fans.writeFailures;
        });
        std::future<void> command;
        h.fans->hookNextTargetWrite(
            0, [&] { command = issueFromAnotherThread(h, [&] { c.command(h.loop); }); });
        h.fans->clearRecords();
        h.tick();
        ASSERT_TRUE(command.valid());
        command.get();

        ASSERT_TRUE(statusTold);
        EXPECT_EQ(*statusTold, ControlStatus::manual) << toString(*statusTold);
        EXPECT_EQ(writeFailuresTold, 0);
        ASSERT_TRUE(h.lastNotification().decision) << "the cut tick still hands on its decision";
        const std::vector<std::string> calls = h.fans->calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "target 1"), 0)
            << "the walk stopped after the first fan";
        EXPECT_TRUE(h.eventsContaining("Fan write failure").empty());
        EXPECT_TRUE(h.eventsContaining("monitor+alert").empty());
    }
}

}  // namespace
}  // namespace ordax
