/*
 * Checks the power-management layer and the sampler on top of it, mostly against a fake system
 * whose answers each test sets. The layer takes three functions (thermal level, power status
 * dictionary, lookup of a function by name) and fills a record; the sampler turns that record into
 * a PowerManagementSample in which a missing value is an empty optional. Tests of single values go
 * through FakeSystem::sample(), which builds a fresh layer per call. Tests of the remembered
 * lookup keep one layer across several samples, because a fresh one would look the function up
 * again. The last test leaves the fake out and reads the simulated machine.
 */
#include "telemetry_bridge/NativePowerManagementSampler.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/SimulatedHardware.hpp"

namespace ordax {
namespace {

using platform::IOReturn;
using platform::kIOReturnError;
using platform::kIOReturnSuccess;
using platform::PowerDictionary;

// What a fake system answers; an absent value is a failed call.
struct FakeSystem {
    // The defaults describe a system that answers its queries and has nothing to report, so a test
    // sets just the fields it is about.
    std::optional<std::uint32_t> thermalLevel = 0;
    std::optional<PowerDictionary> powerStatus = PowerDictionary::object();
    bool hasPerformanceWarning = false;
    std::optional<std::uint32_t> performanceWarningLevel = 0;
    // Counts searches for the function by name, not calls of the function once found.
    int lookups = 0;

    // The three functions hold a pointer to this object, so the FakeSystem must outlive the layer
    // and stay where it is. In return, a field changed after this call is seen by the layer's next
    // query.
    NativePowerManagement layer() {
        return NativePowerManagement({
            [this](std::uint32_t* level) -> IOReturn {
                if (!thermalLevel) {
                    return kIOReturnError;
                }
                *level = *thermalLevel;
                return kIOReturnSuccess;
            },
            [this](PowerDictionary* status) -> IOReturn {
                if (!powerStatus) {
                    return kIOReturnError;
                }
                *status = *powerStatus;
                return kIOReturnSuccess;
            },
            [this](const char* name) -> NativePowerManagement::LevelFunction {
                // Counted before the name is looked at, so a search that finds nothing counts too.
                ++lookups;
                if (!hasPerformanceWarning ||
                    std::string(name) != "IOPMGetPerformanceWarningLevel") {
                    // An empty function says that the system does not have it, which is different
                    // from having it and seeing it fail.
                    return {};
                }
                // The level is read when the function is called, not when it is looked up, so a
                // function found earlier still reports a level set later.
                return [this](std::uint32_t* level) -> IOReturn {
                    if (!performanceWarningLevel) {
                        return kIOReturnError;
                    }
                    *level = *performanceWarningLevel;
                    return kIOReturnSuccess;
                };
            },
        });
    }

    // The sampler reaches the layer by reference, so the layer is a local that lives until the
    // sample has been returned. Each call starts with no remembered lookup.
    PowerManagementSample sample() {
        NativePowerManagement native = layer();
        return NativePowerManagementSampler([&native](ordax_power_management_record* record) {
                   return native.sample(record);
               })
            .sample();
    }
};

TEST(NativePowerManagementSampler, ThermalWarningLevels) {
    struct Case {
        std::optional<std::uint32_t> level;
        SystemThermalWarningLevel expected;
    };
    // Level 255 is none of 0, 5 and 10, yet it reads as a warning: an unfamiliar level must not
    // pass for normal. Unavailable is the result of a failed query.
    const Case cases[] = {
        {0, SystemThermalWarningLevel::normal},
        {5, SystemThermalWarningLevel::warning},
        {10, SystemThermalWarningLevel::crisis},
        {255, SystemThermalWarningLevel::warning},
        {std::nullopt, SystemThermalWarningLevel::unavailable},
    };
    for (const auto& c : cases) {
        FakeSystem system;
        system.thermalLevel = c.level;
        EXPECT_EQ(system.sample().systemThermalWarning, c.expected)
            << (c.level ? std::to_string(*c.level) : "failed query");
    }
}

TEST(NativePowerManagementSampler, LimitsAreFoundAtTopLevelOrNested) {
    struct Case {
        const char* name;
        PowerDictionary status;
        std::optional<double> speed;
        std::optional<std::int64_t> cpus;
        std::optional<double> scheduler;
        std::optional<double> graphics;
    };
    // Each case gives a status dictionary and the four limits expected from it, in the order
    // speed, processors, scheduler, graphics. With 60 at the top and 80 nested the answer is 60;
    // with "fast" at the top and 75 nested it is 75, as a value of the wrong kind counts as
    // missing. A processor count may be written 12.0 but not 12.5, and 4294967296, which is 2 to
    // the power 32, is dropped instead of being cut down to 0. A count of -2 passes through
    // unchanged.
    const Case cases[] = {
        {"nested only",
         {{"CPU_Power_Limits",
           {{"CPU_Speed_Limit", 80}, {"CPU_Available_CPUs", 8}, {"CPU_Scheduler_Limit", 90.5}}},
          {"Graphics_Power_Limits", {{"Graphics_Power_Performance", 70}}}},
         80,
         8,
         90.5,
         70},
        {"top level",
         {{"CPU_Speed_Limit", 60.5},
          {"CPU_Available_CPUs", 4},
          {"CPU_Scheduler_Limit", 50},
          {"Graphics_Power_Performance", 40}},
         60.5,
         4,
         50,
         40},
        {"top level wins over nested",
         {{"CPU_Speed_Limit", 60}, {"CPU_Power_Limits", {{"CPU_Speed_Limit", 80}}}},
         60,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"a top-level value that is not a number falls through to the nested one",
         {{"CPU_Speed_Limit", "fast"}, {"CPU_Power_Limits", {{"CPU_Speed_Limit", 75}}}},
         75,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"graphics is not looked for among the CPU limits",
         {{"CPU_Power_Limits", {{"Graphics_Power_Performance", 70}}}},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"a nested key that is not a dictionary",
         {{"CPU_Power_Limits", 3}},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"true is not a number",
         {{"CPU_Speed_Limit", true}},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"a whole count written as a float",
         {{"CPU_Available_CPUs", 12.0}},
         std::nullopt,
         12,
         std::nullopt,
         std::nullopt},
        {"a count that is no whole number",
         {{"CPU_Available_CPUs", 12.5}},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"a count beyond 32 bits",
         {{"CPU_Available_CPUs", 4294967296}},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"a negative count",
         {{"CPU_Available_CPUs", -2}},
         std::nullopt,
         -2,
         std::nullopt,
         std::nullopt},
        {"nothing reported", PowerDictionary::object(), std::nullopt, std::nullopt, std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        FakeSystem system;
        system.powerStatus = c.status;
        const PowerManagementSample sample = system.sample();
        // An empty optional equals just another empty one, so a missing limit reported as 0 would
        // fail here.
        EXPECT_EQ(sample.cpuSpeedLimitPct, c.speed) << c.name;
        EXPECT_EQ(sample.cpuAvailableCPUs, c.cpus) << c.name;
        EXPECT_EQ(sample.cpuSchedulerLimitPct, c.scheduler) << c.name;
        EXPECT_EQ(sample.graphicsPerformanceLimitPct, c.graphics) << c.name;
    }
}

TEST(NativePowerManagementSampler, AFailedPowerStatusLeavesEveryLimitAbsent) {
    FakeSystem system;
    system.powerStatus = std::nullopt;
    // Set away from the default 0, so that the warning below can come just from the thermal query,
    // which has to work although the power status failed.
    system.thermalLevel = 5;
    const PowerManagementSample sample = system.sample();
    EXPECT_EQ(sample.systemThermalWarning, SystemThermalWarningLevel::warning);
    // This tests whether the limits are present, not their values: a limit of 0 would fail it as
    // well.
    EXPECT_FALSE(sample.cpuSpeedLimitPct || sample.cpuAvailableCPUs ||
                 sample.cpuSchedulerLimitPct || sample.graphicsPerformanceLimitPct);
}

TEST(NativePowerManagementSampler, PerformanceWarning) {
    struct Case {
        const char* name;
        bool offered;
        std::optional<std::uint32_t> level;
        bool supported;
        std::optional<std::int64_t> code;
    };
    // Supported says whether the function was found; the code is there just when calling it also
    // succeeded. The case without the function carries level 3, so a level leaking through would
    // show. The highest level, 4294967295, must stay positive in the signed 64-bit code and not
    // turn into -1.
    const Case cases[] = {
        {"not offered", false, 3, false, std::nullopt},
        {"offered, level 0", true, 0, true, 0},
        {"offered, highest level", true, 4294967295u, true, 4294967295},
        {"offered, query fails", true, std::nullopt, true, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeSystem system;
        system.hasPerformanceWarning = c.offered;
        system.performanceWarningLevel = c.level;
        const PowerManagementSample sample = system.sample();
        EXPECT_EQ(sample.performanceWarningSupported, c.supported) << c.name;
        EXPECT_EQ(sample.performanceWarningCode, c.code) << c.name;
    }
}

TEST(NativePowerManagement, LooksThePerformanceWarningFunctionUpOnlyOnce) {
    // Found absent once, it stays absent: the lookup is not repeated per sample.
    FakeSystem system;
    NativePowerManagement native = system.layer();
    ordax_power_management_record record{};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(native.sample(&record), kIOReturnSuccess);
        // The function appears after the first sample. Since the system answered its other queries
        // during that sample, the layer has settled on the function being absent and the two later
        // samples must not notice the change.
        if (i == 0) {
            system.hasPerformanceWarning = true;
        }
    }
    EXPECT_EQ(system.lookups, 1);
    EXPECT_FALSE(record.performanceWarningSupported);
}

// Where the signals come from a machine that may start after this process, a lookup made while
// nothing answered found no function and kept that for good: the performance warning never came.
TEST(NativePowerManagement, ALookupMadeWhileNothingAnsweredIsMadeAgainOnceTheSystemAnswers) {
    FakeSystem system;
    system.thermalLevel = std::nullopt;
    system.powerStatus = std::nullopt;
    NativePowerManagement native = system.layer();
    ordax_power_management_record record{};
    // The sample itself succeeds although both queries fail. Their silence is also what keeps the
    // layer from trusting the empty lookup, so the second sample searches again.
    ASSERT_EQ(native.sample(&record), kIOReturnSuccess);
    ASSERT_EQ(native.sample(&record), kIOReturnSuccess);
    EXPECT_FALSE(record.performanceWarningSupported);

    // The machine comes, with its performance-warning level.
    system.thermalLevel = 0;
    // From here the queries answer, and the next search finds the function.
    system.powerStatus = PowerDictionary::object();
    system.hasPerformanceWarning = true;
    system.performanceWarningLevel = 2;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(native.sample(&record), kIOReturnSuccess);
        EXPECT_TRUE(record.performanceWarningSupported);
        EXPECT_EQ(record.performanceWarningLevel, 2u);
    }
    // Two samples in silence make two lookups, the first answered sample makes the third, and the
    // last two samples reuse the function it found.
    EXPECT_EQ(system.lookups, 3) << "one per sample until the system answered, then none";
}

TEST(NativePowerManagement, ANullRecordIsABadArgument) {
    FakeSystem system;
    // Both ways in are checked: a layer built from given functions and the free function.
    EXPECT_EQ(system.layer().sample(nullptr), platform::kIOReturnBadArgument);
    EXPECT_EQ(ordax_power_management_sample(nullptr), platform::kIOReturnBadArgument);
}

TEST(NativePowerManagementSampler, AFailedNativeCallIsUnavailable) {
    NativePowerManagementSampler sampler(
        [](ordax_power_management_record*) { return kIOReturnError; });
    // A failing status for the whole call gives the unavailable sample instead of an exception.
    // This differs from a failed thermal query, where the call succeeds and just that one value is
    // missing.
    EXPECT_EQ(sampler.sample(), PowerManagementSample::unavailable());
    EXPECT_EQ(PowerManagementSample::unavailable().systemThermalWarning,
              SystemThermalWarningLevel::unavailable);
}

TEST(NativePowerManagementSampler, ReadsTheSimulatedMachine) {
    // Declared before the sampler is used, because a sampler built without a function reads from
    // this machine.
    test::SimulatedHardware machine;
    const PowerManagementSample sample = NativePowerManagementSampler().sample();
    // A cool machine: no warning, every limit at 100 %, all twelve processors.
    EXPECT_EQ(sample.systemThermalWarning, SystemThermalWarningLevel::normal);
    EXPECT_EQ(sample.cpuSpeedLimitPct, 100.0);
    EXPECT_EQ(sample.cpuAvailableCPUs, 12);
    EXPECT_EQ(sample.cpuSchedulerLimitPct, 100.0);
    EXPECT_EQ(sample.graphicsPerformanceLimitPct, 100.0);
    EXPECT_TRUE(sample.performanceWarningSupported);
    // A code of 0 is a present value: the function was found and answered 0.
    EXPECT_EQ(sample.performanceWarningCode, 0);
}

}  // namespace
}  // namespace ordax
