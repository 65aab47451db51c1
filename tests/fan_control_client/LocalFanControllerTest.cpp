/*
 * Runs the in-process controllers against simulated fan hardware. Each test declares the hardware
 * before the controller or bridge that works on it; neither is handed a reference to it. Commands
 * go in through a controller, and the result is read back through the same controller or, where
 * nothing may have been written, through a separate bridge.
 */
#include <memory>

#include <gtest/gtest.h>

#include "fan_control_client/LocalFanController.hpp"
#include "fan_control_client/SimulatedFanController.hpp"
#include "support/SimulatedHardware.hpp"
#include "telemetry_bridge/SMCBridge.hpp"

namespace ordax {
namespace {

std::shared_ptr<SMCFanService> serviceOnANewBridge() {
    return std::make_shared<SMCFanService>(std::make_shared<SMCBridge>());
}

TEST(LocalFanControllerTest, CommandsTheMachinesFans) {
    test::SimulatedHardware machine;
    LocalFanController controller(serviceOnANewBridge());
    controller.setManualMode(1, true);
    controller.setTargetRPM(1, 4000);
    machine.advance(15);
    auto fans = controller.readFans();
    ASSERT_EQ(fans.size(), 2u);
    EXPECT_TRUE(fans[1].supportsManual);
    EXPECT_NEAR(fans[1].currentRPM, 4000, 0.5);
    controller.resetAuto();
    EXPECT_FALSE(controller.readFans()[1].supportsManual);
}

TEST(LocalFanControllerTest, PassesTheFanServicesErrorsOnUnchanged) {
    test::SimulatedHardware machine;
    LocalFanController controller(serviceOnANewBridge());
    try {
        // Half an RPM above the upper limit: a check on a truncated value would let it through.
        controller.setTargetRPM(0, 6000.5);
        FAIL() << "out-of-range target accepted";
    } catch (const SMCFanServiceError& error) {
        EXPECT_EQ(error.kind(), SMCFanServiceError::Kind::targetOutOfRange);
        EXPECT_STREQ(error.what(), "Fan 0 RPM 6000.5 out of range [1200.0, 6000.0]");
    }
}

TEST(SimulatedFanControllerOnTheMachineTest, ReadsLiveFansAndNeverWritesThem) {
    test::SimulatedHardware machine;
    SimulatedFanController controller;
    controller.readFans();
    controller.setManualMode(0, true);
    controller.setTargetRPM(0, 5000);
    auto fans = controller.readFans();
    EXPECT_TRUE(fans[0].supportsManual);
    EXPECT_EQ(fans[0].targetRPM, 5000.0);

    // A second bridge reads the keys past the controller's overlay: fan 0's target is still 1200,
    // not the 5000 the controller has just reported.
    SMCBridge bridge;
    EXPECT_EQ(SMCBridge::decodeDouble(bridge.readKey("FS! ")), 0.0);
    EXPECT_EQ(SMCBridge::decodeDouble(bridge.readKey("F0Tg")), 1200.0);
}

}  // namespace
}  // namespace ordax
