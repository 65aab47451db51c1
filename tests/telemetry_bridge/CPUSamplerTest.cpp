#include "telemetry_bridge/CPUSampler.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <optional>

namespace ordax {
namespace {

using platform::HostCPULoadInfo;

// A sampler over counters the test hands out one read at a time; an empty
// optional is a failed read.
class ScriptedCounters {
  public:
    CPUSampler sampler() {
        return CPUSampler([this]() -> std::optional<HostCPULoadInfo> {
            auto next = reads_.front();
            reads_.pop_front();
            return next;
        });
    }
    void then(std::optional<HostCPULoadInfo> read) { reads_.push_back(read); }

  private:
    std::deque<std::optional<HostCPULoadInfo>> reads_;
};

TEST(CPUSampler, LoadIsTheBusyShareOfTheTicksSinceThePreviousCall) {
    struct Case {
        const char* name;
        HostCPULoadInfo previous;  // user, system, idle, nice
        HostCPULoadInfo current;
        double expected;
    };
    const Case cases[] = {
        {"user and system over all", {1000, 2000, 3000, 4000}, {1100, 2050, 3850, 4000}, 15.0},
        {"nice counts as busy", {0, 0, 0, 0}, {10, 10, 60, 20}, 40.0},
        {"nothing elapsed", {5, 6, 7, 8}, {5, 6, 7, 8}, 0.0},
        {"only idle", {5, 6, 7, 8}, {5, 6, 107, 8}, 0.0},
        {"fully busy", {0, 0, 0, 0}, {30, 20, 0, 0}, 100.0},
        // 4294967290 -> 10 is 16 ticks, not a negative or a huge number.
        {"user counter wrapped", {4294967290u, 0, 0, 0}, {10, 0, 16, 0}, 50.0},
        {"every counter wrapped",
         {4294967295u, 4294967295u, 4294967295u, 4294967295u},
         {0, 0, 2, 0},
         50.0},
    };
    for (const auto& c : cases) {
        ScriptedCounters counters;
        counters.then(c.previous);
        counters.then(c.current);
        CPUSampler sampler = counters.sampler();
        EXPECT_EQ(sampler.cpuUsagePercent(), 0.0) << c.name << ": the first call only primes";
        EXPECT_NEAR(sampler.cpuUsagePercent(), c.expected, 1e-9) << c.name;
    }
}

TEST(CPUSampler, AFailedReadAnswersZeroAndKeepsThePreviousCounters) {
    ScriptedCounters counters;
    counters.then(std::nullopt);                       // no counters yet: 0, nothing kept
    counters.then(HostCPULoadInfo{0, 0, 0, 0});        // primes: 0
    counters.then(std::nullopt);                       // failed: 0, still measured from the prime
    counters.then(HostCPULoadInfo{100, 100, 200, 0});  // against the prime, not the failure
    counters.then(HostCPULoadInfo{100, 100, 300, 0});  // against the previous good read
    CPUSampler sampler = counters.sampler();
    EXPECT_EQ(sampler.cpuUsagePercent(), 0.0);
    EXPECT_EQ(sampler.cpuUsagePercent(), 0.0);
    EXPECT_EQ(sampler.cpuUsagePercent(), 0.0);
    EXPECT_DOUBLE_EQ(sampler.cpuUsagePercent(), 50.0);
    EXPECT_DOUBLE_EQ(sampler.cpuUsagePercent(), 0.0);
}

TEST(CPUSampler, ThisMachinesLoadIsAPercentage) {
    CPUSampler sampler;
    EXPECT_EQ(sampler.cpuUsagePercent(), 0.0);
    volatile double sink = 0;
    for (int i = 0; i < 2'000'000; ++i) {
        sink = sink + i;
    }
    const double load = sampler.cpuUsagePercent();
    EXPECT_GE(load, 0.0);
    EXPECT_LE(load, 100.0);
}

}  // namespace
}  // namespace ordax
