/*
 * Checks how simulated manual modes and targets are laid over live fan readings. A live read that
 * succeeds is merged with the stored edits and refreshes the cached fans; when it throws, the
 * controller answers from the cache, which writes edit as well. The two paths can show the same
 * write differently, so several tests make the scripted reader fail to look at the cache alone.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "fan_control_client/SimulatedFanController.hpp"

namespace ordax {
namespace {

using Fans = std::vector<FanLimits>;

// Live readings the test scripts: a list, or a failure.
class ScriptedReader final : public FanTelemetryReading {
  public:
    Fans live;
    bool fails = false;
    Fans readFans() override {
        if (fails) {
            throw Error("SMC fan key unavailable: F0Ac");
        }
        return live;
    }
};

const Fans kLive = {
    FanLimits{0, 1200, 6000, 2000, 2100, false},
    FanLimits{1, 1300, 6500, 2200, 2300, true},
};

struct Controller {
    // Runs after both members are built, so the controller is constructed over a reader that still
    // has no fans. The reader must stay declared above the controller, which is initialised from
    // it.
    Controller() { reader->live = kLive; }
    std::shared_ptr<ScriptedReader> reader = std::make_shared<ScriptedReader>();
    SimulatedFanController controller{reader};
};

TEST(SimulatedFanControllerTest, BeforeAnyWriteReadsAreLiveAndNeverManual) {
    Controller c;
    Fans expected = kLive;
    expected[1].supportsManual = false;  // the live flag is not used
    EXPECT_EQ(c.controller.readFans(), expected);
}

TEST(SimulatedFanControllerTest, ManualTargetsAreClampedToTheFanAndOnlyForThatFan) {
    Controller c;
    c.controller.readFans();
    c.controller.setManualMode(0, true);
    c.controller.setTargetRPM(0, 9000);
    Fans fans = c.controller.readFans();
    EXPECT_EQ(fans[0].targetRPM, 6000.0);
    EXPECT_TRUE(fans[0].supportsManual);
    EXPECT_EQ(fans[0].currentRPM, 2000.0);  // live speed, untouched
    EXPECT_EQ(fans[1].targetRPM, 2300.0);
    EXPECT_FALSE(fans[1].supportsManual);
}

TEST(SimulatedFanControllerTest, ATargetSetBeforeAnyReadIsKeptUnclampedUntilTheMerge) {
    Controller c;
    // With no fan read yet there are no limits to clamp to; the 100 is raised to 1200 once a read
    // brings them. Turning manual mode on afterwards must not drop it.
    c.controller.setTargetRPM(0, 100);
    c.controller.setManualMode(0, true);
    EXPECT_EQ(c.controller.readFans()[0].targetRPM, 1200.0);
}

TEST(SimulatedFanControllerTest, ATargetWaitsForManualMode) {
    Controller c;
    c.controller.readFans();
    c.controller.setTargetRPM(1, 4000);
    EXPECT_EQ(c.controller.readFans()[1].targetRPM, 2300.0);
    c.controller.setManualMode(1, true);
    EXPECT_EQ(c.controller.readFans()[1].targetRPM, 4000.0);
}

TEST(SimulatedFanControllerTest, LeavingManualModeForgetsTheTarget) {
    Controller c;
    c.controller.readFans();
    c.controller.setManualMode(0, true);
    c.controller.setTargetRPM(0, 5000);
    c.controller.setManualMode(0, false);
    c.controller.setManualMode(0, true);
    // With the 5000 gone, a manual fan without a target shows the live 2100.
    EXPECT_EQ(c.controller.readFans()[0].targetRPM, 2100.0);
}

TEST(SimulatedFanControllerTest, WhileLiveReadsFailTheCachedFansCarryTheEdits) {
    Controller c;
    c.controller.readFans();
    c.controller.setManualMode(0, true);
    c.controller.setTargetRPM(0, 3000);
    c.reader->fails = true;
    Fans cached = c.controller.readFans();
    EXPECT_EQ(cached[0].targetRPM, 3000.0);
    c.controller.setManualMode(0, false);
    EXPECT_EQ(c.controller.readFans()[0].targetRPM, 1200.0);  // back to its minimum
    EXPECT_FALSE(c.controller.readFans()[0].supportsManual);
}

TEST(SimulatedFanControllerTest, ResetAutoReportsMinimumTargetsAndManualFlagsUntilTheNextLiveRead) {
    Controller c;
    c.controller.readFans();
    c.controller.setManualMode(0, true);
    c.controller.setTargetRPM(0, 3000);
    c.controller.resetAuto();

    // Only a failing live read shows what the reset left in the cache: targets of 1200 and 1300,
    // and a manual flag even on fan 1, which was never set manual.
    c.reader->fails = true;
    Fans cached = c.controller.readFans();
    for (const auto& fan : cached) {
        EXPECT_EQ(fan.targetRPM, fan.minRPM);
        EXPECT_TRUE(fan.supportsManual);
    }

    c.reader->fails = false;
    Fans live = c.controller.readFans();
    EXPECT_EQ(live[0].targetRPM, 2100.0);
    EXPECT_FALSE(live[0].supportsManual);
    EXPECT_FALSE(live[1].supportsManual);
}

TEST(SimulatedFanControllerTest, AnEmptyLiveReadForgetsTheCachedFans) {
    Controller c;
    c.controller.readFans();
    // An empty list is a successful read, unlike a throw, so it replaces the cache instead of
    // falling back to it.
    c.reader->live.clear();
    EXPECT_TRUE(c.controller.readFans().empty());
    c.reader->fails = true;
    EXPECT_TRUE(c.controller.readFans().empty());
}

TEST(SimulatedFanControllerTest, TheOverlayAppliesToEveryLiveEntryOfAFanButWritesEditTheFirst) {
    Controller c;
    // Both entries carry fan number 0. A write changes the first match in the cache, giving 4000
    // and 2100, while the merge goes by number and gives both 4000.
    c.reader->live = {kLive[0], kLive[0]};
    c.controller.readFans();
    c.controller.setManualMode(0, true);
    c.controller.setTargetRPM(0, 4000);
    c.reader->fails = true;
    Fans cached = c.controller.readFans();
    EXPECT_EQ(cached[0].targetRPM, 4000.0);
    EXPECT_EQ(cached[1].targetRPM, 2100.0);
    EXPECT_FALSE(cached[1].supportsManual);
    c.reader->fails = false;
    Fans merged = c.controller.readFans();
    EXPECT_EQ(merged[0].targetRPM, 4000.0);
    EXPECT_EQ(merged[1].targetRPM, 4000.0);
}

TEST(SimulatedFanControllerTest, AFanWhoseMinimumExceedsItsMaximumGetsItsMaximum) {
    Controller c;
    // The maximum is applied last: 4000 is raised to 5000, then cut to 3000. The other order would
    // end at 5000, and std::clamp is undefined for crossed limits.
    c.reader->live = {FanLimits{0, 5000, 3000, 2000, 2000, false}};
    c.controller.readFans();
    c.controller.setManualMode(0, true);
    c.controller.setTargetRPM(0, 4000);
    EXPECT_EQ(c.controller.readFans()[0].targetRPM, 3000.0);
}

}  // namespace
}  // namespace ordax
