#include <gtest/gtest.h>

#include "platform/sysctl/Sysctl.hpp"
#include "policy/CPUCapacityProfile.hpp"
#include "shared/MachineIdentity.hpp"
#include "support/SimulatedHardware.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

// With no simulated machine there is no hardware: nothing is readable.
class WithoutSimulatedMachine : public ::testing::Test {
  protected:
    test::TemporaryDirectory folder;
    test::ScopedHwsimSocket nowhere{(folder / "absent.sock").string()};
};

TEST_F(WithoutSimulatedMachine, ModelIsUnknown) {
    EXPECT_EQ(MachineIdentity::modelIdentifier(), "unknown");
    EXPECT_FALSE(MachineIdentity::sysctlInt("hw.nperflevels").has_value());
}

// Probed once, before the machine came, the layout stayed unknown for good.
TEST_F(WithoutSimulatedMachine, CurrentProfileIsUnknownUntilAMachineStartedLaterAnswers) {
    const CPUCapacityProfile unknown{0, 0, true};
    EXPECT_EQ(CPUCapacityProfile::probe(platform::systemSysctl()), unknown);
    // Nothing else in this program asks for the current profile: this is its first probe.
    EXPECT_EQ(CPUCapacityProfile::current(), unknown);
    EXPECT_EQ(CPUCapacityProfile::current(), unknown);

    const std::string path = (folder / "absent.sock").string();
    {
        test::LateSimulatedMachine machine(path, {}, test::SimulatedHardware::Time::stepped);
        EXPECT_EQ(CPUCapacityProfile::current(), (CPUCapacityProfile{8, 4, false}));
    }
    EXPECT_EQ(CPUCapacityProfile::current(), (CPUCapacityProfile{8, 4, false}))
        << "a machine's layout once read is kept";
}

TEST(WithSimulatedMachine, ModelAndCoreLayoutComeFromIt) {
    test::SimulatedHardware machine;
    EXPECT_EQ(MachineIdentity::modelIdentifier(), "Mac14,6");
    EXPECT_EQ(MachineIdentity::sysctlInt("hw.nperflevels"), 2);
    EXPECT_EQ(CPUCapacityProfile::probe(platform::systemSysctl()),
              (CPUCapacityProfile{8, 4, false}));
}

TEST(WithSimulatedMachine, ModelIdentifierIsTheMachinesOwn) {
    test::SimulatedHardware machine({"--model", "Mac15,9"});
    EXPECT_EQ(MachineIdentity::modelIdentifier(), "Mac15,9");
}

}  // namespace
}  // namespace ordax
