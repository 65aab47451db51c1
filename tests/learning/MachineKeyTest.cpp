/*
 * Checks how the key that identifies a machine model is derived from the hw.model entry, using a
 * filled sysctl table in place of the real system.
 */
#include <gtest/gtest.h>

#include "platform/sysctl/Sysctl.hpp"
#include "store/MachineKey.hpp"

namespace ordax {
namespace {

TEST(MachineKey, IsTheTrimmedModelIdentifierInLowerCase) {
    const struct {
        const char* stored;
        const char* key;
    } cases[] = {
        {"Mac15,8", "mac15,8"},
        {"  MacBookPro18,3\n", "macbookpro18,3"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        platform::SysctlTable table;
        table.setString("hw.model", c.stored);
        EXPECT_EQ(machineKey(table), c.key);
    }
}

// The default table holds no hw.model entry, so the key falls back to a fixed word.
TEST(MachineKey, AnUnreadableModelIsUnknown) {
    EXPECT_EQ(machineKey(platform::SysctlTable{}), "unknown");
}

}  // namespace
}  // namespace ordax
