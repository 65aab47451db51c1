/*
 * Checks how a machine key is made from a model identifier, given directly or read from a sysctl
 * table's hw.model.
 */
#include <gtest/gtest.h>

#include "store/MachineKey.hpp"

namespace ordax {
namespace {

TEST(MachineKeyTest, IsTheTrimmedLowerCasedModelIdentifier) {
    EXPECT_EQ(MachineKey::fromModelIdentifier(" Mac16,5\n"), "mac16,5");
    EXPECT_EQ(MachineKey::fromModelIdentifier("MacBookPro18,2"), "macbookpro18,2");
    EXPECT_EQ(MachineKey::fromModelIdentifier(""), "");
}

TEST(MachineKeyTest, ComesFromTheMachineModelOrUnknown) {
    platform::SysctlTable model;
    model.setString("hw.model", "  Mac15,9 ");
    EXPECT_EQ(MachineKey::current(model), "mac15,9");
    // The fallback belongs to current(); fromModelIdentifier leaves an empty text empty.
    const platform::SysctlTable none;
    EXPECT_EQ(MachineKey::current(none), "unknown");
}

}  // namespace
}  // namespace ordax
