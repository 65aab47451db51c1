#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/host_cpu_load/HostCPULoad.hpp"

namespace ordax::platform {
namespace {

TEST(HostCPULoadTest, FoldsTheKernelsKindsIntoFour) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<HostCPULoadInfo> expected;
    };
    // Fields: user nice system idle iowait irq softirq steal guest guest_nice.
    const Case cases[] = {
        {"all ten kinds", "cpu  100 20 30 400 50 6 7 80 9 10\ncpu0 1 2 3 4 5 6 7 8 9 10\n",
         HostCPULoadInfo{100, 30 + 6 + 7, 400 + 50, 20}},
        {"only the four oldest kinds", "cpu 1 2 3 4\n", HostCPULoadInfo{1, 3, 4, 2}},
        {"aggregate line after others", "intr 5\ncpu  10 0 0 90 0 0 0 0 0 0\n",
         HostCPULoadInfo{10, 0, 90, 0}},
        {"counters past 32 bits wrap", "cpu 4294967306 0 0 1 0 0 0 0\n",
         HostCPULoadInfo{10, 0, 1, 0}},
        {"per-processor lines only", "cpu0 1 2 3 4\n", std::nullopt},
        {"too few counters", "cpu  1 2 3\n", std::nullopt},
        {"not numbers", "cpu  1 2 x 4\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hostCPULoadInfoFromProcStat(c.text), c.expected) << c.name;
    }
}

TEST(HostCPULoadTest, ThisMachinesCountersOnlyMoveForward) {
    auto first = hostCPULoadInfo();
    ASSERT_TRUE(first.has_value());
    auto second = hostCPULoadInfo();
    ASSERT_TRUE(second.has_value());
    std::uint64_t before = std::uint64_t{first->user} + first->system + first->idle + first->nice;
    std::uint64_t after =
        std::uint64_t{second->user} + second->system + second->idle + second->nice;
    EXPECT_GE(after, before);
}

// The counters' file was opened once per process, and an open that failed was never tried again:
// the CPU load then stayed unknown until a restart.
TEST(HostCPULoadTest, AFailedFirstOpenIsTriedAgainAtTheNextCall) {
    // A fresh process, so that no earlier test has opened the file already.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            rlimit limits{};
            ::getrlimit(RLIMIT_NOFILE, &limits);
            const int lowestFree = ::dup(0);
            ::close(lowestFree);
            rlimit exhausted = limits;
            exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
            ::setrlimit(RLIMIT_NOFILE, &exhausted);
            const bool failedWhileExhausted = !hostCPULoadInfo().has_value();
            ::setrlimit(RLIMIT_NOFILE, &limits);
            const bool readAfterwards = hostCPULoadInfo().has_value();
            std::_Exit(failedWhileExhausted && readAfterwards ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ordax::platform
