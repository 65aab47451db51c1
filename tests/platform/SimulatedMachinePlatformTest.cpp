// The stand-ins that answer from the simulated machine: named system values,
// registry entries and power management, with and without a machine.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/iokit/IOKit.hpp"
#include "platform/power_management/PowerManagement.hpp"
#include "platform/sysctl/Sysctl.hpp"
#include "shared/MachineIdentity.hpp"
#include "support/SimulatedHardware.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax::platform {
namespace {

using test::ScopedHwsimSocket;
using test::SimulatedHardware;

// Reads a value in two steps: a null buffer asks for the size alone, then a buffer of that size is
// filled. A failure at either step gives nothing, so an unknown name costs just the first request.
std::optional<std::vector<std::uint8_t>> sysctlBytes(const char* name) {
    std::size_t size = 0;
    if (systemSysctl().read(name, nullptr, &size) != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(size);
    if (systemSysctl().read(name, bytes.data(), &size) != 0) {
        return std::nullopt;
    }
    return bytes;
}

// Copies at most four bytes over a zero, so a shorter or empty value neither reads past its end
// nor leaves bytes unset. A longer one is cut to its first four bytes.
std::int32_t int32(const std::vector<std::uint8_t>& bytes) {
    std::int32_t value = 0;
    std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof value));
    return value;
}

TEST(SimulatedSysctlTest, AnswersTheModelAndTwoPerformanceLevels) {
    SimulatedHardware machine;
    EXPECT_EQ(MachineIdentity::modelIdentifier(), "Mac14,6");
    auto levels = sysctlBytes("hw.nperflevels");
    ASSERT_TRUE(levels);
    // The size is checked on its own because int32 would also accept a value of another length.
    EXPECT_EQ(levels->size(), 4u);
    EXPECT_EQ(int32(*levels), 2);
    struct Level {
        const char* prefix;
        const char* name;
        std::int32_t cores;
    };
    for (const Level& level :
         {Level{"hw.perflevel0.", "Performance", 8}, Level{"hw.perflevel1.", "Efficiency", 4}}) {
        std::string prefix = level.prefix;
        EXPECT_EQ(MachineIdentity::sysctlString(prefix + "name"), level.name);
        EXPECT_EQ(MachineIdentity::sysctlInt(prefix + "physicalcpu"), level.cores);
        EXPECT_EQ(MachineIdentity::sysctlInt(prefix + "logicalcpu"), level.cores);
    }
    // Two levels are numbered 0 and 1, so index 2 is the first past the end.
    EXPECT_FALSE(sysctlBytes("hw.perflevel2.name"));
    EXPECT_FALSE(sysctlBytes("kern.unknown"));
}

TEST(SimulatedSysctlTest, ABufferTooSmallFailsAndCopiesNothing) {
    SimulatedHardware machine;
    // Four bytes cannot hold the seven characters of \"Mac14,6\". The filling of x shows whether
    // part of the value was copied before the call failed.
    char buffer[4] = {'x', 'x', 'x', 'x'};
    std::size_t size = sizeof buffer;
    EXPECT_NE(systemSysctl().read("hw.model", buffer, &size), 0);
    EXPECT_EQ(std::string(buffer, 4), "xxxx");
}

TEST(SimulatedSysctlTest, TheModelIdentifierIsAnOption) {
    SimulatedHardware machine({"--model", "Mac99,1"});
    EXPECT_EQ(MachineIdentity::modelIdentifier(), "Mac99,1");
}

TEST(SimulatedSysctlTest, WithoutAMachineNothingIsReadableAndTheModelIsUnknown) {
    ScopedHwsimSocket nowhere("/nonexistent/hwsim.sock");
    EXPECT_FALSE(sysctlBytes("hw.model"));
    EXPECT_FALSE(sysctlBytes("hw.nperflevels"));
    EXPECT_EQ(MachineIdentity::modelIdentifier(), "unknown");
}

// The control loop asks for the model at every tick: once answered, a machine's values are
// read without asking it again, which would cost a round trip each time.
TEST(SimulatedSysctlTest, ASteadyReaderAsksTheMachineOnce) {
    SimulatedHardware machine;
    ASSERT_EQ(MachineIdentity::modelIdentifier(), "Mac14,6");
    ASSERT_EQ(MachineIdentity::sysctlInt("hw.nperflevels"), 2);
    // Counted after both values have been answered once, so the twenty reads in the loop must add
    // nothing.
    const auto before = machine.requestCounts().received;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(MachineIdentity::modelIdentifier(), "Mac14,6");
        EXPECT_EQ(MachineIdentity::sysctlInt("hw.nperflevels"), 2);
    }
    EXPECT_EQ(machine.requestCounts().received, before);
    // An unknown name is no value to keep: it is asked every time (its size query fails first).
    EXPECT_FALSE(sysctlBytes("kern.unknown"));
    EXPECT_FALSE(sysctlBytes("kern.unknown"));
    // Each of the two calls stops at its failed size query, which makes one request per call and
    // two in all. Keeping the failure as an answer would leave the count lower.
    EXPECT_EQ(machine.requestCounts().received, before + 2);
}

// An ordax-hwsim of one model at a place the test chooses, so that another can follow it there
// while this process stays pointed at the same place.
class MachineAtPlace {
  public:
    // Just the process id is kept from what the start returns; the rest of that temporary is gone
    // once the member is initialised.
    MachineAtPlace(const std::string& path, const std::string& model)
        : pid_(test::startSimulatedMachine(path, {"--model", model},
                                           SimulatedHardware::Time::stepped)
                   .pid) {}
    ~MachineAtPlace() { test::stopSimulatedMachine(pid_); }
    // Copying is ruled out because each copy's destructor would stop the same process.
    MachineAtPlace(const MachineAtPlace&) = delete;
    MachineAtPlace& operator=(const MachineAtPlace&) = delete;

  private:
    pid_t pid_;
};

// A kept value belongs to the machine that gave it: one restarted in the same place, as another
// model, is asked afresh, and with none there nothing is readable.
TEST(SimulatedSysctlTest, AMachineReplacedInTheSamePlaceIsAskedAfresh) {
    // Declared before the machines and the socket pointer, so the folder is destroyed after them
    // and the socket's place outlasts its users.
    test::TemporaryDirectory folder;
    const std::string path = (folder / "hwsim.sock").string();
    ScopedHwsimSocket pointer(path);
    {
        MachineAtPlace first(path, "Mac14,6");
        EXPECT_EQ(MachineIdentity::modelIdentifier(), "Mac14,6");
        EXPECT_EQ(MachineIdentity::modelIdentifier(), "Mac14,6");
    }
    // The kept \"Mac14,6\" must not be returned once its machine has stopped, although the path is
    // unchanged.
    EXPECT_EQ(MachineIdentity::modelIdentifier(), "unknown");
    {
        // The same model comes back after a read that found no machine, so that \"unknown\" must
        // not be kept either.
        MachineAtPlace first(path, "Mac14,6");
        EXPECT_EQ(MachineIdentity::modelIdentifier(), "Mac14,6");
        EXPECT_EQ(MachineIdentity::modelIdentifier(), "Mac14,6");
    }
    // This time nothing is read between the stop of one machine and the start of the next. The
    // change must be noticed at the first read, without a failed one in between to reveal it.
    MachineAtPlace second(path, "Mac15,9");
    EXPECT_EQ(MachineIdentity::modelIdentifier(), "Mac15,9");
}

// Lists the names of the matching entries in the order the iterator gives them. The lookup must
// succeed even when nothing matches: the iterator then yields 0 at once and the list stays empty.
// Each entry is released after its name is copied, and the iterator last.
std::vector<std::string> entriesOf(const char* className) {
    std::vector<std::string> names;
    io_iterator_t iterator = 0;
    EXPECT_EQ(
        IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching(className), &iterator),
        kIOReturnSuccess);
    while (io_object_t entry = IOIteratorNext(iterator)) {
        io_name_t name;
        EXPECT_EQ(IORegistryEntryGetName(entry, name), kIOReturnSuccess);
        names.push_back(name);
        IOObjectRelease(entry);
    }
    IOObjectRelease(iterator);
    return names;
}

// The caller owns the entry returned and must release it. The lookup's result is not checked here,
// so a test that needs the entry finds out at its next call on it.
io_object_t firstEntry(const char* className) {
    io_iterator_t iterator = 0;
    IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching(className), &iterator);
    io_object_t entry = IOIteratorNext(iterator);
    IOObjectRelease(iterator);
    return entry;
}

TEST(SimulatedRegistryTest, OffersTheSMCAndTheClockTableEntries) {
    SimulatedHardware machine;
    EXPECT_EQ(entriesOf("AppleSMC"), std::vector<std::string>{"AppleSMC"});
    // The comparison includes the order, on which the other tests rely: firstEntry of this class
    // is taken to be pmgr.
    EXPECT_EQ(entriesOf("AppleARMIODevice"), (std::vector<std::string>{"pmgr", "clpc"}));
    EXPECT_TRUE(entriesOf("IOPlatformExpertDevice").empty());
}

TEST(SimulatedRegistryTest, PmgrHoldsVoltageStateTablesInHertz) {
    SimulatedHardware machine;
    io_object_t pmgr = firstEntry("AppleARMIODevice");
    RegistryProperties properties;
    ASSERT_EQ(IORegistryEntryCreateProperties(pmgr, &properties), kIOReturnSuccess);
    // The entry can go here because the properties were already filled in; the loop below reads
    // them without it.
    IOObjectRelease(pmgr);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : properties) {
        names.push_back(name);
        // A search that may match only at position 0 is a test for the prefix.
        if (name.rfind("voltage-states", 0) == 0) {
            // Must stop the test on a short table, since four bytes are copied from it below. The
            // sizes are checked as whole groups of 8 bytes.
            ASSERT_GE(bytes.size(), 8u);
            EXPECT_EQ(bytes.size() % 8, 0u);
            std::uint32_t first;
            std::memcpy(&first, bytes.data(), 4);
            // The bound tells the units apart: 3 GHz is 3,000,000,000 in Hz, but 3,000,000 in kHz,
            // which would fail.
            EXPECT_GT(first, 100000000u) << name;  // above 100 MHz, in Hz
        }
    }
    // The loop above also passes when no table is there at all, so the expected names are looked
    // for separately.
    for (const char* expected :
         {"voltage-states1-sram", "voltage-states5-sram", "voltage-states9-sram"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    }
}

TEST(SimulatedRegistryTest, WithoutAMachineThereIsNoServiceAndNoUserClient) {
    ScopedHwsimSocket nowhere("/nonexistent/hwsim.sock");
    EXPECT_TRUE(entriesOf("AppleSMC").empty());
    EXPECT_TRUE(entriesOf("AppleARMIODevice").empty());
    io_connect_t connection = 0;
    // 0 is what an iterator without entries yields, so a caller that skips the check gets an error
    // here and not a connection.
    EXPECT_EQ(IOServiceOpen(0, mach_task_self(), 0, &connection), kIOReturnBadArgument);
}

TEST(SimulatedRegistryTest, OnlyTheSMCHasAUserClient) {
    SimulatedHardware machine;
    io_object_t pmgr = firstEntry("AppleARMIODevice");
    io_connect_t connection = 0;
    // A real entry without a user client is told apart from no entry at all: unsupported here, bad
    // argument for 0.
    EXPECT_EQ(IOServiceOpen(pmgr, mach_task_self(), 0, &connection), kIOReturnUnsupported);
    IOObjectRelease(pmgr);
    EXPECT_EQ(IOServiceMatching(""), nullptr);
    EXPECT_EQ(IOObjectRelease(12345), kIOReturnBadArgument);
}

TEST(SimulatedPowerManagementTest, ACoolMachineReportsNoWarningsAndNoLimits) {
    SimulatedHardware machine;
    // Starts at a value other than the expected one, so the 0 below must have been written by the
    // call.
    std::uint32_t level = 99;
    EXPECT_EQ(IOPMGetThermalWarningLevel(&level), kIOReturnSuccess);
    EXPECT_EQ(level, 0u);
    PowerDictionary status;
    ASSERT_EQ(IOPMCopyCPUPowerStatus(&status), kIOReturnSuccess);
    EXPECT_EQ(status["CPU_Power_Limits"]["CPU_Speed_Limit"], 100);
    EXPECT_TRUE(status["CPU_Power_Limits"]["CPU_Available_CPUs"].is_number());
    EXPECT_EQ(status["Graphics_Power_Limits"]["Graphics_Power_Performance"], 100);
    // Looked up by name at run time because a machine may lack this function; a null result stands
    // for its absence.
    auto performanceWarning = findPowerManagementFunction("IOPMGetPerformanceWarningLevel");
    ASSERT_NE(performanceWarning, nullptr);
    EXPECT_EQ(performanceWarning(&level), kIOReturnSuccess);
    EXPECT_EQ(level, 0u);
    EXPECT_EQ(findPowerManagementFunction("IOPMSomethingElse"), nullptr);
}

TEST(SimulatedPowerManagementTest, AMachineHeatedWithStoppedFansWarnsAndLimits) {
    SimulatedHardware machine;
    // Fans held still in manual mode at 0 RPM, full load.
    machine.setKey("FS! ", "ui16", {0x00, 0x03});
    // The mask 0x0003 above has bits 0 and 1 set, one for each of the two fans whose target is
    // zeroed here.
    machine.setKey("F0Tg", "fpe2", {0, 0});
    machine.setKey("F1Tg", "fpe2", {0, 0});
    machine.setLoad(1.0, 1.0);
    // The load warms the machine only as simulated time passes, so the time is moved on before any
    // level is read. The checks below ask for some warning and some limit, not exact values.
    machine.advance(300);
    std::uint32_t level = 0;
    ASSERT_EQ(IOPMGetThermalWarningLevel(&level), kIOReturnSuccess);
    EXPECT_NE(level, 0u);
    PowerDictionary status;
    ASSERT_EQ(IOPMCopyCPUPowerStatus(&status), kIOReturnSuccess);
    EXPECT_LT(status["CPU_Power_Limits"]["CPU_Speed_Limit"].get<double>(), 100.0);
    ASSERT_EQ(IOPMGetPerformanceWarningLevel(&level), kIOReturnSuccess);
    EXPECT_NE(level, 0u);
}

TEST(SimulatedPowerManagementTest, TheperformanceWarningLevelCanBeAbsent) {
    SimulatedHardware machine({"--no-performance-warning"});
    // The absence shows in the lookup alone; the thermal warning level must still be answered.
    EXPECT_EQ(findPowerManagementFunction("IOPMGetPerformanceWarningLevel"), nullptr);
    std::uint32_t level = 0;
    EXPECT_EQ(IOPMGetThermalWarningLevel(&level), kIOReturnSuccess);
}

TEST(SimulatedPowerManagementTest, WithoutAMachineNoSignalIsAvailable) {
    ScopedHwsimSocket nowhere("/nonexistent/hwsim.sock");
    std::uint32_t level = 0;
    PowerDictionary status;
    EXPECT_NE(IOPMGetThermalWarningLevel(&level), kIOReturnSuccess);
    EXPECT_NE(IOPMCopyCPUPowerStatus(&status), kIOReturnSuccess);
    EXPECT_EQ(findPowerManagementFunction("IOPMGetPerformanceWarningLevel"), nullptr);
    // A null pointer is reported as a bad argument even with no machine to ask.
    EXPECT_EQ(IOPMGetThermalWarningLevel(nullptr), kIOReturnBadArgument);
}

}  // namespace
}  // namespace ordax::platform
