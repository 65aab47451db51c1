/*
 * Exercises the C functions that read, write and enumerate SMC keys, against a simulated machine
 * or a socket path where none answers. The functions share one connection per process, which opens
 * on first use and stays open until ordax_smc_close(). The fixture therefore closes it after each
 * test, so the next test does not talk through a connection to an earlier machine. Two tests use a
 * child process, one to show that machine state is shared between processes and one to show that
 * writing needs privileges.
 */
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/iokit/IOKit.hpp"
#include "support/OtherUser.hpp"
#include "support/SimulatedHardware.hpp"
#include "telemetry_bridge/NativeSMC.hpp"

namespace ordax {
namespace {

using namespace ordax::platform;
using test::SimulatedHardware;

// The status starts at -1, which is not success, so a read that never happened cannot pass for a
// good one. Type and size start at 0, which is also what an unknown key leaves in them.
struct KeyRead {
    ordax_io_return_t status = -1;
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    std::uint8_t bytes[32] = {};
};

KeyRead readKey(const char* key) {
    KeyRead read;
    read.status = ordax_smc_read_key(key, &read.type, &read.size, read.bytes);
    return read;
}

// Packs four characters with the first in the highest byte: "ui8 " becomes 0x75693820. The step
// through uint8_t keeps a character above 127 from spreading its sign over the other bytes. The
// text must have at least four characters, blanks included.
std::uint32_t code(const char* text) {
    return (std::uint32_t(std::uint8_t(text[0])) << 24) |
           (std::uint32_t(std::uint8_t(text[1])) << 16) |
           (std::uint32_t(std::uint8_t(text[2])) << 8) | std::uint32_t(std::uint8_t(text[3]));
}

// fpe2: unsigned big-endian quarters of an RPM.
double fpe2(const KeyRead& read) {
    // The bytes 0x2E 0xE0 make 12000 quarters, which is 3000 RPM. Neither type nor size is
    // checked, so the caller must pass a key that holds fpe2.
    return ((read.bytes[0] << 8) | read.bytes[1]) / 4.0;
}

class NativeSMCTest : public ::testing::Test {
  protected:
    // Runs after the test body's locals are gone, so the simulated machine has already been
    // destroyed when the connection is closed.
    void TearDown() override { ordax_smc_close(); }
};

TEST_F(NativeSMCTest, CountAndIndexEnumerationListEveryKeyOnce) {
    SimulatedHardware machine;
    std::uint32_t count = 0;
    ASSERT_EQ(ordax_smc_get_key_count(&count), 0);
    std::set<std::string> keys;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Filled with x so that a terminating zero can come just from the call.
        char key[5] = {'x', 'x', 'x', 'x', 'x'};
        ASSERT_EQ(ordax_smc_get_key_at_index(i, key), 0);
        EXPECT_EQ(key[4], 0);
        keys.insert(key);
    }
    // The set drops duplicates, so equal sizes mean that no key was listed twice.
    EXPECT_EQ(keys.size(), count);
    for (const char* expected : {"#KEY", "FNum", "FS! ", "F0Ac", "F1Md", "PSTR", "Tp01", "TA0P"}) {
        EXPECT_TRUE(keys.count(expected)) << expected;
    }
}

TEST_F(NativeSMCTest, IndexLookupAnswersFourCharactersAndATerminatingZero) {
    SimulatedHardware machine;
    std::uint32_t count = 0;
    ASSERT_EQ(ordax_smc_get_key_count(&count), 0);
    for (std::uint32_t i = 0; i < count; ++i) {
        char key[5];
        ASSERT_EQ(ordax_smc_get_key_at_index(i, key), 0);
        if (std::string(key) == "FNum") {
            // Comparing five bytes takes in the terminating zero.
            EXPECT_EQ(std::memcmp(key, "FNum\0", 5), 0);
            return;
        }
    }
    FAIL() << "FNum not enumerated";
}

TEST_F(NativeSMCTest, ReadAnswersTypeSizeAndBytes) {
    SimulatedHardware machine;
    struct Case {
        const char* key;
        const char* type;
        std::uint32_t size;
    };
    for (const Case& c : {Case{"FNum", "ui8 ", 1}, Case{"FS! ", "ui16", 2}, Case{"F0Mn", "fpe2", 2},
                          Case{"Tp01", "flt ", 4}, Case{"#KEY", "ui32", 4}}) {
        KeyRead read = readKey(c.key);
        ASSERT_EQ(read.status, 0) << c.key;
        EXPECT_EQ(read.type, code(c.type)) << c.key;
        EXPECT_EQ(read.size, c.size) << c.key;
    }
    EXPECT_EQ(readKey("FNum").bytes[0], 2);
    EXPECT_EQ(fpe2(readKey("F0Mn")), 1200.0);
    EXPECT_EQ(fpe2(readKey("F1Mx")), 6500.0);
}

TEST_F(NativeSMCTest, AKeyLongerThanFourCharactersIsSentAsItsFirstFour) {
    SimulatedHardware machine;
    // FNumber is cut to FNum and answers its type and value. SMCBridge is stricter and refuses a
    // key that is not exactly four characters long.
    KeyRead longer = readKey("FNumber");
    ASSERT_EQ(longer.status, 0);
    EXPECT_EQ(longer.type, code("ui8 "));
    EXPECT_EQ(longer.bytes[0], 2);
}

TEST_F(NativeSMCTest, AKeyTheSMCDoesNotKnowReadsAsEmptyNotAsAFailure) {
    SimulatedHardware machine;
    KeyRead read = readKey("ZZZZ");
    // Status alone does not show that a key exists; a caller has to look for a size of 0.
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.size, 0u);
    EXPECT_EQ(read.type, 0u);
}

TEST_F(NativeSMCTest, WriteChangesTheValueAndKeepsTheKeysOwnType) {
    SimulatedHardware machine;
    const std::uint8_t target[2] = {0x2E, 0xE0};  // 3000 RPM in fpe2
    // The type passed is 0, and the key still reads back as fpe2 afterwards: the write does not
    // replace its type.
    ASSERT_EQ(ordax_smc_write_key("F0Tg", 0, 2, target), 0);
    KeyRead read = readKey("F0Tg");
    EXPECT_EQ(read.type, code("fpe2"));
    EXPECT_EQ(fpe2(read), 3000.0);
}

TEST_F(NativeSMCTest, AWriteOfTheWrongSizeIsRefusedAfterReadingTheKey) {
    SimulatedHardware machine;
    const std::uint8_t bytes[4] = {0, 0, 0, 1};
    // F0Md holds one byte, so four do not fit. The code is the same as for a malformed argument,
    // but finding this out takes a read of the key.
    EXPECT_EQ(ordax_smc_write_key("F0Md", 0, 4, bytes), kIOReturnBadArgument);
    EXPECT_EQ(readKey("F0Md").bytes[0], 0);
}

TEST_F(NativeSMCTest, ArgumentErrorsAreFoundBeforeAnySMCCall) {
    // No machine: a call that reached the SMC would answer kIOReturnNoDevice.
    test::ScopedHwsimSocket nowhere("/nonexistent/hwsim.sock");
    // One byte more than the 32 that a key's value can hold.
    const std::uint8_t bytes[33] = {};
    std::uint32_t count;
    EXPECT_EQ(ordax_smc_write_key("F0Tg", 0, 33, bytes), kIOReturnBadArgument);
    EXPECT_EQ(ordax_smc_write_key("F0Tg", 0, 2, nullptr), kIOReturnBadArgument);
    EXPECT_EQ(ordax_smc_write_key(nullptr, 0, 2, bytes), kIOReturnBadArgument);
    // Three characters are too few, whereas a longer key is accepted and cut to four.
    EXPECT_EQ(ordax_smc_write_key("F0T", 0, 2, bytes), kIOReturnBadArgument);
    EXPECT_EQ(ordax_smc_read_key("F0T", nullptr, nullptr, nullptr), kIOReturnBadArgument);
    EXPECT_EQ(ordax_smc_read_key(nullptr, nullptr, nullptr, nullptr), kIOReturnBadArgument);
    EXPECT_EQ(ordax_smc_get_key_count(nullptr), kIOReturnBadArgument);
    EXPECT_EQ(ordax_smc_get_key_at_index(0, nullptr), kIOReturnBadArgument);
    // A size mismatch can only be known after reading the key, so it meets the missing device.
    EXPECT_EQ(ordax_smc_write_key("F0Tg", 0, 2, bytes), kIOReturnNoDevice);
    (void)count;
}

TEST_F(NativeSMCTest, WithoutASimulatedMachineEveryCallButCloseFindsNoDevice) {
    test::ScopedHwsimSocket nowhere("/nonexistent/hwsim.sock");
    std::uint32_t count = 0;
    char key[5];
    const std::uint8_t bytes[1] = {1};
    EXPECT_EQ(ordax_smc_ensure_open(), kIOReturnNoDevice);
    EXPECT_EQ(readKey("FNum").status, kIOReturnNoDevice);
    EXPECT_EQ(ordax_smc_write_key("F0Md", 0, 1, bytes), kIOReturnNoDevice);
    EXPECT_EQ(ordax_smc_get_key_count(&count), kIOReturnNoDevice);
    EXPECT_EQ(ordax_smc_get_key_at_index(0, key), kIOReturnNoDevice);
    ordax_smc_close();
}

TEST_F(NativeSMCTest, AfterCloseTheNextReadOpensANewConnection) {
    SimulatedHardware machine;
    ASSERT_EQ(readKey("FNum").status, 0);
    ordax_smc_close();
    // No explicit open is needed: the read makes the connection itself.
    EXPECT_EQ(readKey("FNum").status, 0);
    ordax_smc_close();
    ordax_smc_close();  // closing a closed connection changes nothing
    EXPECT_EQ(ordax_smc_ensure_open(), 0);
    EXPECT_EQ(readKey("FNum").status, 0);
}

TEST_F(NativeSMCTest, AFanCommandedByOneProcessIsSeenMovingByAnother) {
    SimulatedHardware machine;
    double before = fpe2(readKey("F0Ac"));
    // Closed before the fork, so that parent and child do not share one inherited connection.
    ordax_smc_close();

    pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    // The child writes the target first and switches to manual second, stopping at the first
    // failure. It leaves through _exit, which runs no destructors, so its copy of the machine
    // object is not torn down.
    if (writer == 0) {
        const std::uint8_t target[2] = {0x2E, 0xE0};  // 3000 RPM
        const std::uint8_t manual[1] = {1};
        bool ok = ordax_smc_write_key("F0Tg", 0, 2, target) == 0 &&
                  ordax_smc_write_key("F0Md", 0, 1, manual) == 0;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    // Waiting here makes sure both writes are done before the clock is moved.
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    machine.advance(1.0);
    double moving = fpe2(readKey("F0Ac"));
    // Eleven simulated seconds in all, enough for the fan to settle within two fpe2 steps of its
    // target.
    machine.advance(10.0);
    double settled = fpe2(readKey("F0Ac"));
    EXPECT_GT(moving, before);
    EXPECT_LT(moving, 3000.0);  // bounded rate: not there in one second
    EXPECT_NEAR(settled, 3000.0, 0.5);
    // Manual mode outlasts the process that set it.
    EXPECT_EQ(readKey("F0Md").bytes[0], 1);
}

TEST_F(NativeSMCTest, AWriteFromAnUnprivilegedUserIsRefusedWhileReadsWork) {
    SimulatedHardware machine;
    ordax_smc_close();  // the child opens its own connection
    // The returned number comes back as the exit code. Reading first separates a connection that
    // does not work from a write that is refused; an accepted write or a different error gives 2.
    auto outcome = test::runAsNobody([] {
        if (readKey("FNum").status != 0) {
            return 1;
        }
        const std::uint8_t manual[1] = {1};
        return ordax_smc_write_key("F0Md", 0, 1, manual) == kIOReturnNotPrivileged ? 0 : 2;
    });
    // No outcome means the child could not be run as that user, so the test is skipped and not
    // failed.
    if (!outcome) {
        GTEST_SKIP() << "needs root and the user nobody";
    }
    ASSERT_TRUE(outcome->ranAsNobody);
    EXPECT_EQ(outcome->exitCode, 0) << "1: read failed, 2: write not refused as unprivileged";
    // Read back by the parent: the refused write left the mode at 0.
    EXPECT_EQ(readKey("F0Md").bytes[0], 0);
}

}  // namespace
}  // namespace ordax
