#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/iokit/IOKit.hpp"
#include "support/SimulatedHardware.hpp"
#include "telemetry_bridge/SMCBridge.hpp"

namespace ordax {
namespace {

using Bytes = std::vector<std::uint8_t>;

SMCKeyValue value(const std::string& type, Bytes bytes) {
    return SMCKeyValue{"TEST", type, static_cast<std::int64_t>(bytes.size()), std::move(bytes)};
}

TEST(SMCBridgeCodecTest, DecodesEveryTypeItKnows) {
    struct Case {
        const char* type;
        Bytes bytes;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"flt", {0x00, 0x00, 0x80, 0x3F}, 1.0},
        {"flt ", {0x00, 0x00, 0x80, 0x3F}, 1.0},
        {"flt\n", {0x00, 0x00, 0x80, 0x3F, 0xAA}, 1.0},  // extra bytes are ignored
        {"fpe2", {0x1F, 0x40}, 2000.0},
        {"fpe2", {0x12, 0xC1}, 1200.25},
        {"sp78", {0xFF, 0x80}, -0.5},
        {"sp78", {0x2D, 0x80}, 45.5},
        {"ui8 ", {0xFE}, 254.0},
        {"ui16", {0x01, 0x02}, 258.0},
        {"ui32", {0x00, 0x01, 0x00, 0x00}, 65536.0},
        {"ui16", {0x01}, std::nullopt},  // too few bytes
        {"flt ", {0x00, 0x00, 0x80}, std::nullopt},
        {"ch8*", {0x41, 0x42}, std::nullopt},  // a type it does not know
        {"", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SMCBridge::decodeDouble(value(c.type, c.bytes)), c.expected) << c.type;
    }
}

TEST(SMCBridgeCodecTest, EncodesWithinEachTypesRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        const char* type;
        std::optional<Bytes> expected;
    };
    const Case cases[] = {
        {1200.3, "fpe2", Bytes{0x12, 0xC1}},
        {20000, "fpe2", Bytes{0xFF, 0xFF}},
        {-3, "fpe2", Bytes{0x00, 0x00}},
        {nan, "fpe2", Bytes{0x00, 0x00}},
        {-5, "ui8", Bytes{0x00}},
        {300, "ui8", Bytes{0xFF}},
        {2.9, "ui8 ", Bytes{0x02}},
        {inf, "ui16", Bytes{0xFF, 0xFF}},
        {-inf, "ui32", Bytes{0x00, 0x00, 0x00, 0x00}},
        {5e9, "ui32", Bytes{0xFF, 0xFF, 0xFF, 0xFF}},
        {258, "ui32", Bytes{0x00, 0x00, 0x01, 0x02}},
        {1.0, "flt ", Bytes{0x00, 0x00, 0x80, 0x3F}},
        // Beyond the float range: converting such a double is undefined in
        // C++, so the rounding IEEE prescribes must be spelled out.
        {1e300, "flt", Bytes{0x00, 0x00, 0x80, 0x7F}},
        {-1e300, "flt", Bytes{0x00, 0x00, 0x80, 0xFF}},
        {3.4028235e38, "flt", Bytes{0xFF, 0xFF, 0x7F, 0x7F}},
        {45.5, "sp78", std::nullopt},  // read only
        {1.0, "ch8*", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SMCBridge::encodeDouble(c.value, c.type), c.expected)
            << c.value << " as " << c.type;
    }
}

TEST(SMCBridgeCodecTest, TypeCodesRoundTripThroughTextWithBlanksAndZeroBytes) {
    EXPECT_EQ(SMCBridge::typeCode("flt"), 0x666C7420u);  // padded with a blank
    EXPECT_EQ(SMCBridge::typeCode("fpe2 extra"), 0x66706532u);
    EXPECT_EQ(SMCBridge::typeText(0x666C7420u), "flt ");
    EXPECT_EQ(SMCBridge::typeText(0), std::string(4, '\0'));
    // A byte above 127 becomes the character of that code point.
    EXPECT_EQ(SMCBridge::typeText(0x41E94243u),
              "A\xC3\xA9"
              "BC");
}

TEST(SMCBridgeErrorTest, TextsAreFixed) {
    EXPECT_STREQ(SMCBridgeError::invalidKey("ABC").what(), "Invalid SMC key: ABC");
    EXPECT_STREQ(
        SMCBridgeError::kernelFailure("read(FNum)", static_cast<std::int32_t>(0xe00002c2)).what(),
        "SMC read(FNum) failed with IOReturn -536870206");
    EXPECT_STREQ(SMCBridgeError::invalidData("some text").what(), "some text");
}

template <class Body>
SMCBridgeError failureOf(Body body) {
    try {
        body();
    } catch (const SMCBridgeError& error) {
        return error;
    }
    ADD_FAILURE() << "no SMCBridgeError";
    return SMCBridgeError::invalidData("");
}

TEST(SMCBridgeTest, BadKeysAndPayloadsFailWithoutAnySMCCall) {
    // With no machine, any call that reached the SMC would be a kernel failure instead.
    test::ScopedHwsimSocket nowhere("/nonexistent/hwsim.sock");
    SMCBridge bridge;
    struct Case {
        std::function<void()> call;
        const char* text;
    };
    const Case cases[] = {
        {[&] { bridge.readKey("ABC"); }, "Invalid SMC key: ABC"},
        {[&] { bridge.readKey("FNumb"); }, "Invalid SMC key: FNumb"},
        // Four characters, five bytes.
        {[&] { bridge.readKey("F\xC3\xA9mx"); }, "Invalid SMC key: F\xC3\xA9mx"},
        {[&] { bridge.writeKey("ABC", "ui8", {1}); }, "Invalid SMC key: ABC"},
        {[&] { bridge.writeKey("F0Tg", "fpe2", Bytes(33)); },
         "SMC payload for F0Tg exceeds 32 bytes"},
        {[&] { bridge.key(-1); }, "SMC key index must be >= 0"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(failureOf(c.call).what(), c.text);
    }
}

TEST(SMCBridgeTest, NativeFailuresNameTheOperationAndTheSignedCode) {
    test::ScopedHwsimSocket nowhere("/nonexistent/hwsim.sock");
    SMCBridge bridge;
    EXPECT_STREQ(failureOf([&] { bridge.readKey("FNum"); }).what(),
                 "SMC read(FNum) failed with IOReturn -536870208");
    EXPECT_STREQ(failureOf([&] { bridge.keyCount(); }).what(),
                 "SMC keyCount failed with IOReturn -536870208");
    EXPECT_STREQ(failureOf([&] { bridge.key(7); }).what(),
                 "SMC keyAtIndex(7) failed with IOReturn -536870208");
    EXPECT_STREQ(failureOf([&] { bridge.ensureOpen(); }).what(),
                 "SMC open failed with IOReturn -536870208");
}

TEST(SMCBridgeTest, ReadsWritesAndEnumeratesTheSimulatedMachine) {
    test::SimulatedHardware machine;
    SMCBridge bridge;
    SMCKeyValue count = bridge.readKey("FNum");
    EXPECT_EQ(count, (SMCKeyValue{"FNum", "ui8 ", 1, {2}}));
    EXPECT_EQ(SMCBridge::decodeDouble(bridge.readKey("F1Mx")), 6500.0);

    bridge.writeKey("F1Tg", "fpe2", *SMCBridge::encodeDouble(2500, "fpe2"));
    EXPECT_EQ(SMCBridge::decodeDouble(bridge.readKey("F1Tg")), 2500.0);

    auto wrongSize = failureOf([&] { bridge.writeKey("F1Md", "ui8", {0, 1}); });
    EXPECT_EQ(wrongSize.kind(), SMCBridgeError::Kind::kernelFailure);
    EXPECT_STREQ(wrongSize.what(), "SMC write(F1Md) failed with IOReturn -536870206");
    EXPECT_FALSE(wrongSize.writeUnanswered()) << "the machine answered: nothing is left to land";

    std::int64_t keys = bridge.keyCount();
    ASSERT_GT(keys, 10);
    bool sawFNum = false;
    for (std::int64_t i = 0; i < keys; ++i) {
        sawFNum = sawFNum || bridge.key(i) == "FNum";
    }
    EXPECT_TRUE(sawFNum);
}

// A write the machine keeps past the reply limit may still be carried out: its caller hears that,
// and it is not sent again. (Sent again, the copy was answered at once, and the first one landed
// later, after whatever its caller had done since.)
TEST(SMCBridgeTest, AWriteTheMachineKeepsPastTheReplyLimitIsReportedUnansweredAndSentOnce) {
    test::SimulatedHardware machine;
    SMCBridge bridge;
    const auto target = [&] { return SMCBridge::decodeDouble(bridge.readKey("F1Tg")); };
    const std::optional<double> before = target();
    ASSERT_TRUE(before);
    machine.holdNextWrite("F1Tg");
    auto unanswered = failureOf(
        [&] { bridge.writeKey("F1Tg", "fpe2", *SMCBridge::encodeDouble(*before + 700, "fpe2")); });
    EXPECT_TRUE(unanswered.writeUnanswered()) << unanswered.what();
    ASSERT_TRUE(machine.isHoldingWrite());
    EXPECT_EQ(target(), before) << "the write was carried out by a second copy";

    machine.releaseHeldWrite();
    EXPECT_EQ(target(), *before + 700);
}

// The bridge's owner hears of a write it was told went unanswered once the machine carries it out
// late, with its key. A read answered late, and a write the machine refuses when it finally comes
// to it, landed nothing: no news. Each is settled before the next is made, and late answers are
// settled oldest first, so whatever is told of the first two comes before the third.
TEST(SMCBridgeTest, ItsLateWriteHandlerHearsOfAWriteCarriedOutLateAndOfNothingElse) {
    test::SimulatedHardware machine;
    SMCBridge bridge;
    struct Told {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<SMCWriteID> writes;
    };
    const auto told = std::make_shared<Told>();
    bridge.setLateWriteHandler([told](SMCWriteID write) {
        std::lock_guard lock(told->mutex);
        told->writes.push_back(write);
        told->changed.notify_all();
    });
    ASSERT_EQ(bridge.readKey("FNum").bytes, Bytes{2});

    machine.stall();
    EXPECT_EQ(failureOf([&] { bridge.readKey("F0Ac"); }).code(), platform::kIOReturnNotResponding);
    machine.resume();

    const SMCKeyValue refused = bridge.readKey("F0Tg");
    machine.holdNextWrite("F0Tg");
    const SMCBridgeError refusedLate =
        failureOf([&] { bridge.writeKey("F0Tg", refused.dataType, refused.bytes); });
    EXPECT_TRUE(refusedLate.writeUnanswered());
    machine.setKey("F0Tg", refused.dataType, refused.bytes, false);
    machine.releaseHeldWrite();

    const SMCKeyValue landed = bridge.readKey("F1Tg");
    machine.holdNextWrite("F1Tg");
    const SMCBridgeError landedLate =
        failureOf([&] { bridge.writeKey("F1Tg", landed.dataType, landed.bytes); });
    EXPECT_TRUE(landedLate.writeUnanswered());
    // Each write given up on is known as itself: the landing names the write, not its key.
    EXPECT_NE(landedLate.write(), 0u);
    EXPECT_NE(landedLate.write(), refusedLate.write());
    machine.releaseHeldWrite();

    std::unique_lock lock(told->mutex);
    told->changed.wait_for(lock, std::chrono::seconds(60), [&] { return !told->writes.empty(); });
    EXPECT_EQ(told->writes, std::vector<SMCWriteID>{landedLate.write()});
}

TEST(SMCBridgeTest, DestroyingABridgeClosesTheSharedConnectionAndOthersReopenIt) {
    test::SimulatedHardware machine;
    SMCBridge survivor;
    {
        SMCBridge shortLived;
        shortLived.readKey("FNum");
    }
    EXPECT_EQ(survivor.readKey("FNum").bytes, Bytes{2});
}

}  // namespace
}  // namespace ordax
