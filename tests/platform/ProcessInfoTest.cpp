#include "platform/process_info/ProcessInfo.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace ordax::platform {
namespace {

// Read afresh at each call, the count is what the system itself reports.
TEST(ActiveProcessorCount, AgreesWithTheSystemAtEveryCall) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(activeProcessorCount(), ::sysconf(_SC_NPROCESSORS_ONLN));
    }
}

}  // namespace
}  // namespace ordax::platform
