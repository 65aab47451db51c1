/*
 * Drives a fan service through a real bridge into simulated hardware, with no mocks between them.
 * A test builds a Machine from option strings, plants or removes raw keys on the hardware, calls
 * the service, then checks the returned fans, the text of the failure or the key values left
 * behind. Two ways of keeping manual mode run through the tests: a bit mask in "FS! ", and one Md
 * key per fan on machines started with --no-forced-mode. The key state lives in the hardware, so
 * steps within a test build on each other, while a new Machine starts afresh.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/SimulatedHardware.hpp"
#include "telemetry_bridge/SMCBridge.hpp"
#include "telemetry_bridge/SMCFanService.hpp"

namespace ordax {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::SimulatedHardware;

// The optional is dereferenced unchecked, so these helpers suit only values the type can encode.
// fpe2 has two fraction bits and so keeps quarters of an RPM exactly: 3000.5 is stored as 12002.
Bytes fpe2(double rpm) {
    return *SMCBridge::encodeDouble(rpm, "fpe2");
}
Bytes flt(double value) {
    return *SMCBridge::encodeDouble(value, "flt");
}

// Members are built in the order they are declared and destroyed in reverse, so the hardware
// exists before the bridge and service and outlives them. Keep it first.
struct Machine {
    explicit Machine(std::vector<std::string> options = {})
        : hardware(std::move(options)), bridge(std::make_shared<SMCBridge>()), service(bridge) {}

    double number(const std::string& key) {
        // A value that cannot be decoded becomes -1, which cannot pass for the 0.0 that several
        // tests expect.
        return SMCBridge::decodeDouble(bridge->readKey(key)).value_or(-1);
    }

    SimulatedHardware hardware;
    std::shared_ptr<SMCBridge> bridge;
    SMCFanService service;
};

// Turns a thrown Error into its text so that a test can compare the exact message. Other exception
// types pass through and fail the test, and a body that does not throw yields "no failure", which
// matches no expected message.
template <class Body>
std::string failureText(Body body) {
    try {
        body();
    } catch (const Error& error) {
        return error.what();
    }
    return "no failure";
}

TEST(SMCFanServiceErrorTest, TextsAreFixed) {
    EXPECT_STREQ(SMCFanServiceError::unsupportedDataType("sp78", "F0Tg").what(),
                 "Unsupported SMC data type sp78 for key F0Tg");
    EXPECT_STREQ(SMCFanServiceError::missingFanKey("F0Mn").what(), "SMC fan key unavailable: F0Mn");
    EXPECT_STREQ(SMCFanServiceError::targetOutOfRange(0, 6000.5, 1200, 6000).what(),
                 "Fan 0 RPM 6000.5 out of range [1200.0, 6000.0]");
    EXPECT_STREQ(SMCFanServiceError::missingFanCount().what(), "Unable to determine SMC fan count");
}

TEST(SMCFanServiceTest, ReadsEveryFanOfTheMachine) {
    Machine machine;
    auto fans = machine.service.readFans();
    ASSERT_EQ(fans.size(), 2u);
    // The first three values are index, minimum and maximum; the two after them are speed and
    // target, here both at the minimum.
    EXPECT_EQ(fans[0], (FanLimits{0, 1200, 6000, 1200, 1200, false}));
    EXPECT_EQ(fans[1], (FanLimits{1, 1200, 6500, 1200, 1200, false}));
}

TEST(SMCFanServiceTest, TheFanCountComesFromFNumRoundedOrIsTwo) {
    struct Case {
        const char* name;
        std::optional<Bytes> fnum;  // nothing: key removed
        const char* type;
        std::size_t expectedFans;
    };
    const Case cases[] = {
        {"no FNum", std::nullopt, "", 2},
        {"2.5 rounds up", flt(2.5), "flt ", 3},
        {"2.4 rounds down", flt(2.4), "flt ", 2},
        {"1 fan", Bytes{1}, "ui8 ", 1},
    };
    for (const auto& c : cases) {
        // Three fans have keys, so the result of 2 without FNum shows a fixed fallback and not a
        // search for existing fans. They also let the count of 3 be read in full. 2.5 must give 3;
        // rounding halves to even would give 2.
        Machine machine({"--fans", "3"});
        if (c.fnum) {
            machine.hardware.setKey("FNum", c.type, *c.fnum, false);
        } else {
            machine.hardware.removeKey("FNum");
        }
        EXPECT_EQ(machine.service.readFans().size(), c.expectedFans) << c.name;
    }
}

TEST(SMCFanServiceTest, AFanCountOfZeroOrLessIsNoCount) {
    for (const Bytes& fnum : {Bytes{0}, flt(-3)}) {
        Machine machine;
        // The length tells the two cases apart: one byte is the ui8 zero, four bytes are the float
        // -3.
        machine.hardware.setKey("FNum", fnum.size() == 1 ? "ui8 " : "flt ", fnum, false);
        EXPECT_EQ(failureText([&] { machine.service.readFans(); }),
                  "Unable to determine SMC fan count");
    }
}

TEST(SMCFanServiceTest, WithoutFanKeysTheFirstMissingKeyIsNamed) {
    Machine machine({"--fans", "0", "--no-forced-mode"});
    // Without FNum the count falls back to two, so the read gets past the count check and fails at
    // the first key of fan 0.
    machine.hardware.removeKey("FNum");
    EXPECT_EQ(failureText([&] { machine.service.readFans(); }), "SMC fan key unavailable: F0Ac");
}

TEST(SMCFanServiceTest, AStoppedFanReportsItsMinimumAsSpeedAndTarget) {
    Machine machine;
    machine.hardware.setKey("F0Ac", "fpe2", fpe2(0), false);
    machine.hardware.setKey("F0Tg", "fpe2", fpe2(0));
    auto fan = machine.service.readFans().at(0);
    EXPECT_EQ(fan.currentRPM, 1200.0);
    EXPECT_EQ(fan.targetRPM, 1200.0);
}

TEST(SMCFanServiceTest, LimitsThatAreNotPositiveAreMissingKeys) {
    struct Case {
        const char* key;
        const char* expected;
    };
    // Fan 0 stays intact in both cases: one bad limit on fan 1 fails the whole read instead of
    // shortening the list.
    for (const Case& c : {Case{"F1Mn", "SMC fan key unavailable: F1Mn"},
                          Case{"F1Mx", "SMC fan key unavailable: F1Mx"}}) {
        Machine machine;
        machine.hardware.setKey(c.key, "fpe2", fpe2(0), false);
        EXPECT_EQ(failureText([&] { machine.service.readFans(); }), c.expected);
    }
}

TEST(SMCFanServiceTest, TheForcedModeMaskDecidesManualModeWhateverMdSays) {
    Machine machine;
    // The mask is big-endian with bit n for fan n: 0x0002 sets bit 1, so fan 1 is manual and fan 0
    // is not, although its Md key says 1.
    machine.hardware.setKey("FS! ", "ui16", {0x00, 0x02});
    machine.hardware.setKey("F0Md", "ui8 ", {1});
    auto fans = machine.service.readFans();
    EXPECT_FALSE(fans[0].supportsManual);
    EXPECT_TRUE(fans[1].supportsManual);
}

TEST(SMCFanServiceTest, WithoutAMaskMdDecidesManualMode) {
    Machine machine({"--no-forced-mode"});
    machine.hardware.setKey("F1Md", "ui8 ", {1});
    auto fans = machine.service.readFans();
    EXPECT_FALSE(fans[0].supportsManual);
    EXPECT_TRUE(fans[1].supportsManual);
}

TEST(SMCFanServiceTest, ManualModeGoesThroughTheMaskWhenTheMachineHasOne) {
    Machine machine;
    machine.service.setManualMode(1, true);
    // Each call changes one bit and keeps the others: fan 1 adds 2, fan 12 adds 4096, and clearing
    // fan 1 later leaves 4096.
    EXPECT_EQ(machine.number("FS! "), 2.0);
    EXPECT_EQ(machine.number("F1Md"), 0.0);   // Md untouched
    machine.service.setManualMode(12, true);  // a fan index with no keys still has a bit
    EXPECT_EQ(machine.number("FS! "), 2.0 + 4096.0);
    machine.service.setManualMode(16, true);  // beyond the mask: written back unchanged
    EXPECT_EQ(machine.number("FS! "), 2.0 + 4096.0);
    machine.service.setManualMode(1, false);
    EXPECT_EQ(machine.number("FS! "), 4096.0);
}

TEST(SMCFanServiceTest, ManualModeGoesThroughMdWithoutAMask) {
    Machine machine({"--no-forced-mode"});
    machine.service.setManualMode(0, true);
    EXPECT_EQ(machine.number("F0Md"), 1.0);
    machine.service.setManualMode(0, false);
    EXPECT_EQ(machine.number("F0Md"), 0.0);
    // Fan 10 would need a five-character key.
    EXPECT_EQ(failureText([&] { machine.service.setManualMode(10, true); }),
              "SMC fan key unavailable: F10Md");
}

TEST(SMCFanServiceTest, TargetsAreCheckedAgainstTheFansLimits) {
    Machine machine;
    machine.service.setTargetRPM(0, 6000);  // the maximum itself is allowed
    EXPECT_EQ(machine.number("F0Tg"), 6000.0);
    EXPECT_EQ(failureText([&] { machine.service.setTargetRPM(0, 6000.5); }),
              "Fan 0 RPM 6000.5 out of range [1200.0, 6000.0]");
    EXPECT_EQ(failureText([&] { machine.service.setTargetRPM(0, 1199); }),
              "Fan 0 RPM 1199.0 out of range [1200.0, 6000.0]");
    // Comparisons with NaN are false, so a check that only asks "below minimum or above maximum"
    // would let it through. The range test has to reject whatever is not provably inside.
    EXPECT_EQ(failureText([&] { machine.service.setTargetRPM(1, std::nan("")); }),
              "Fan 1 RPM nan out of range [1200.0, 6500.0]");
    EXPECT_EQ(failureText([&] { machine.service.setTargetRPM(10, 2000); }),
              "SMC fan key unavailable: F10Mn");
    // 2000 would fit a range of 0 to 6500, but a minimum of zero counts as a missing key, so no
    // target is accepted without a usable limit.
    machine.hardware.setKey("F1Mn", "fpe2", fpe2(0), false);
    EXPECT_EQ(failureText([&] { machine.service.setTargetRPM(1, 2000); }),
              "SMC fan key unavailable: F1Mn");
}

TEST(SMCFanServiceTest, ATargetKeyOfAnotherTypeIsWrittenInItsOwnTypeOrRefused) {
    Machine machine;
    machine.hardware.setKey("F0Tg", "sp78", {0, 0});
    EXPECT_EQ(failureText([&] { machine.service.setTargetRPM(0, 2000); }),
              "Unsupported SMC data type sp78 for key F0Tg");
    machine.hardware.setKey("F0Tg", "ui16", {0, 0});
    // The integer type drops the fraction: 2000.7 is stored as 2000, not rounded to 2001.
    machine.service.setTargetRPM(0, 2000.7);
    EXPECT_EQ(machine.number("F0Tg"), 2000.0);
}

TEST(SMCFanServiceTest, BothFanKeyTypesCommandTheFans) {
    for (const char* type : {"fpe2", "flt"}) {
        Machine machine({"--fan-type", type});
        machine.service.setManualMode(0, true);
        machine.service.setTargetRPM(0, 3000.5);
        // Moves simulated time on so that the fan can approach its target. The target is compared
        // exactly because both types hold 3000.5 without loss; the speed only has to come within
        // 0.5.
        machine.hardware.advance(15);
        auto fan = machine.service.readFans().at(0);
        EXPECT_TRUE(fan.supportsManual) << type;
        EXPECT_EQ(fan.targetRPM, 3000.5) << type;
        EXPECT_NEAR(fan.currentRPM, 3000.5, 0.5) << type;
    }
}

TEST(SMCFanServiceTest, ResetAutoHandsEveryFanBack) {
    const std::vector<std::vector<std::string>> profiles = {{}, {"--no-forced-mode"}};
    for (const auto& options : profiles) {
        const std::string profile = options.empty() ? "mask" : "Md keys";
        Machine machine(options);
        machine.service.setManualMode(0, true);
        machine.service.setManualMode(1, true);
        machine.service.resetAuto();
        auto fans = machine.service.readFans();
        EXPECT_FALSE(fans[0].supportsManual) << profile;
        EXPECT_FALSE(fans[1].supportsManual) << profile;
    }
}

TEST(SMCFanServiceTest, ResetAutoOnAMachineWithoutFanKeysCompletesSilently) {
    // The fallback count still makes the reset look for two fans. Absent mode keys are skipped
    // here, whereas readFans throws on a machine set up this way.
    Machine machine({"--fans", "0", "--no-forced-mode"});
    machine.hardware.removeKey("FNum");
    EXPECT_NO_THROW(machine.service.resetAuto());
}

TEST(SMCFanServiceTest, ResetAutoReportsARefusedWriteAfterTryingEveryKey) {
    // Guards against claiming "automatic" while the SMC kept a fan manual.
    Machine machine({"--no-forced-mode"});
    // The final false makes the key refuse writes, so handing back fan 0 fails while fan 1 can
    // still succeed.
    machine.hardware.setKey("F0Md", "ui8 ", {1}, false);
    machine.hardware.setKey("F1Md", "ui8 ", {1});
    try {
        machine.service.resetAuto();
        // FAIL leaves the test at once, so the check on fan 1 runs only after the expected
        // exception was caught.
        FAIL() << "refused write not reported";
    } catch (const SMCBridgeError& error) {
        EXPECT_EQ(error.kind(), SMCBridgeError::Kind::kernelFailure);
        EXPECT_EQ(error.subject(), "write(F0Md)");
    }
    EXPECT_EQ(machine.number("F1Md"), 0.0);  // the next fan was still handed back
}

TEST(SMCFanServiceTest, ResetAutoWithACorruptFanCountStillFinishes) {
    // A four-billion fan count once meant four billion attempts on the way back to automatic.
    Machine machine({"--no-forced-mode"});
    // Big-endian 0xEE6B2800 is 4,000,000,000. The reset must bound its loop yet still reach fan 1,
    // which is put in manual mode next.
    machine.hardware.setKey("FNum", "ui32", {0xEE, 0x6B, 0x28, 0x00});
    machine.bridge->writeKey("F1Md", "ui8 ", {1});
    EXPECT_NO_THROW(machine.service.resetAuto());
    EXPECT_EQ(machine.number("F1Md"), 0.0);
}

// Unreadable keys once counted as absent, so a reset during an outage of the machine reported
// success and the fans stayed manual.
TEST(SMCFanServiceTest, ResetAutoFailsWhenTheFanKeysCannotBeRead) {
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"--no-forced-mode"}}) {
        Machine machine(options);
        machine.service.setManualMode(0, true);
        machine.hardware.setAvailable(false);
        EXPECT_THROW(machine.service.resetAuto(), SMCBridgeError);
        machine.hardware.setAvailable(true);
        // The fan is still manual after the outage, so the exception told the truth. The same
        // service then resets it without being rebuilt.
        EXPECT_TRUE(machine.service.readFans().at(0).supportsManual);
        EXPECT_NO_THROW(machine.service.resetAuto());
        EXPECT_FALSE(machine.service.readFans().at(0).supportsManual);
    }
}

TEST(SMCFanServiceTest, TheFanCountIsFNumRoundedOrTwo) {
    Machine machine({"--fans", "3"});
    EXPECT_EQ(machine.service.fanCount(), 3);
    machine.hardware.removeKey("FNum");
    EXPECT_EQ(machine.service.fanCount(), 2);
    machine.hardware.setKey("FNum", "flt ", flt(-4), false);
    // A negative count is reported as 0 and does not throw, unlike readFans, which turns such a
    // count into an error.
    EXPECT_EQ(machine.service.fanCount(), 0);
}

}  // namespace
}  // namespace ordax
