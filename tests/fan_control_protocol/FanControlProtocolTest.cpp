/*
 * Pins down the contract between the fan-control client and helper: how a fan reading is carried
 * in a reply, and which methods and classes the interface admits. A reading goes from FanLimits
 * into a FanReadingDTO, through the argument and frame encoders, and back through toModel() for
 * comparison. The remaining tests query the DTO decoder and the interface directly, so no socket
 * or running helper is involved.
 */
#include <gtest/gtest.h>

#include "fan_control_protocol/FanControlXPCProtocol.hpp"
#include "fan_control_protocol/FanReadingDTO.hpp"

namespace ordax {
namespace {

namespace xpc = platform::xpc;

TEST(FanReadingDTO, CrossesTheConnectionWithAllSixValues) {
    // Every number differs and the flag is true, so swapped or dropped fields show up; the
    // fractions are exact in binary, which lets the comparison be exact too.
    FanLimits fan{3, 1200.5, 6550.0, 2400.25, 3000.0, true};
    auto interface = FanControlXPCInterfaceFactory::make();
    const xpc::Method* readFans = interface->method("readFans:");
    ASSERT_NE(readFans, nullptr);
    xpc::Json wire = xpc::encodeArguments(
        {xpc::Value(xpc::Array{xpc::Value(xpc::ObjectPtr(std::make_shared<FanReadingDTO>(fan)))}),
         xpc::Value()},
        readFans->reply);
    // Going through a whole frame takes the values down to bytes and back, and decoding needs the
    // same reply signature that encoded them.
    auto values = xpc::decodeArguments(
        xpc::decodeFrame(xpc::encodeFrame({xpc::Frame::Kind::reply, 1, "", wire})).arguments,
        readFans->reply);
    auto dto = (*values[0].as<xpc::Array>())[0].object<FanReadingDTO>();
    ASSERT_NE(dto, nullptr);
    EXPECT_EQ(dto->toModel(), fan);
    EXPECT_TRUE(values[1].isNil());
}

TEST(FanReadingDTO, MissingKeysDecodeToZeroAndFalse) {
    // Four of the six keys are absent, so only 2 and 5000.0 survive into the expected model.
    xpc::Json keys = {{"fanID", 2}, {"maxRPM", 5000.0}};
    auto dto = FanReadingDTO::decode(xpc::KeyedUnarchiver(keys));
    EXPECT_EQ(dto->toModel(), (FanLimits{2, 0.0, 5000.0, 0.0, 0.0, false}));
    EXPECT_EQ(FanReadingDTO().toModel(), FanLimits{});
}

TEST(FanControlXPCInterfaceFactory, AllowsExactlyFourClassesOnTheFanListAndDefaultsElsewhere) {
    auto interface = FanControlXPCInterfaceFactory::make();
    EXPECT_EQ(
        interface->classes("readFans:", 0, true).names(),
        (std::set<std::string, std::less<>>{"FanReadingDTO", "NSArray", "NSNumber", "NSString"}));
    EXPECT_EQ(interface->classes("readFans:", 1, true).names(),
              (std::set<std::string, std::less<>>{"NSString"}));
    EXPECT_EQ(interface->classes("version:", 0, true).names(),
              (std::set<std::string, std::less<>>{"NSString"}));
    for (const char* selector : {"setFanModeWithFanID:enabled:reply:",
                                 "setFanTargetRPMWithFanID:rpm:reply:", "resetFanControl:"}) {
        EXPECT_EQ(interface->classes(selector, 1, true).names(),
                  (std::set<std::string, std::less<>>{"NSString"}))
            << selector;
    }
    std::vector<std::string> selectors;
    for (const xpc::Method& method : interface->methods()) {
        selectors.push_back(method.selector);
    }
    // Vector equality also fixes the order: adding, removing or moving a method fails here.
    EXPECT_EQ(selectors, (std::vector<std::string>{
                             "ping:", "version:", "readFans:", "setFanModeWithFanID:enabled:reply:",
                             "setFanTargetRPMWithFanID:rpm:reply:", "resetFanControl:"}));
    // Each call builds its own interface.
    EXPECT_NE(FanControlXPCInterfaceFactory::make(), interface);
}

}  // namespace
}  // namespace ordax
