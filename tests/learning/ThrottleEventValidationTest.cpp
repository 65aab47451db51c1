#include <gtest/gtest.h>

#include <vector>

#include "learning/LearningRows.hpp"
#include "learning/ThrottleEventValidation.hpp"

namespace ordax {
namespace {

using test::sampleRow;
using test::throttleEvent;

// Ten idle rows at 50 °C and thirty loaded ones at 80 °C: the idle baseline is
// 50 (floor 68 from it) and P75 of all temperatures is 80 (floor 72): the floor is 72.
std::vector<PersistedSampleRow> baseRun() {
    std::vector<PersistedSampleRow> rows;
    for (int i = 0; i < 40; ++i) {
        rows.push_back(
            i < 10 ? sampleRow({.ts = double(i), .cpuTemp = 50, .cpuUtil = 10, .totalPower = 10})
                   : sampleRow({.ts = double(i), .cpuTemp = 80, .cpuUtil = 90, .totalPower = 60}));
    }
    // Rows that a droop event lands on, all at 80 °C so the floor stays put.
    rows.push_back(sampleRow({.ts = 100, .cpuTemp = 80, .cpuUtil = 90, .totalPower = 60}));
    rows.push_back(sampleRow({.ts = 102, .cpuTemp = 80, .cpuUtil = 65, .totalPower = 60}));
    rows.push_back(sampleRow({.ts = 200, .cpuTemp = 80, .cpuUtil = 65, .totalPower = 60}));
    rows.push_back(sampleRow({.ts = 300, .cpuTemp = 80, .cpuUtil = 90, .totalPower = 40}));
    rows.push_back(sampleRow({.ts = 400, .cpuTemp = 80, .gpuUtil = 90, .totalPower = 60}));
    rows.push_back(
        sampleRow({.ts = 500, .cpuTemp = 80, .cpuUtil = 30, .gpuUtil = 90, .totalPower = 60}));
    return rows;
}

struct EventCase {
    const char* name;
    ThrottleRow event;
    bool kept;
};

TEST(ValidatedThrottleTemperatures, KeepsOnlyBelievableEvents) {
    const auto rows = baseRun();
    const EventCase cases[] = {
        {"thermal pressure at floor − 4", throttleEvent(5, "thermal_pressure", 68), true},
        {"thermal pressure just below", throttleEvent(5, "thermal_pressure", 67.9), false},
        {"thermal pressure on the GPU", throttleEvent(5, "thermal_pressure", 0, 70), true},
        {"a droop under load at the floor", throttleEvent(400, "freq_droop", 72, 0, 0, 0.2), true},
        {"a droop between floor − 4 and the floor", throttleEvent(400, "freq_droop", 71, 0, 0, 0.2),
         false},
        {"a droop whose sample has load 65", throttleEvent(200, "freq_droop", 75, 0, 0.5), false},
        {"a droop whose sample draws 40 W", throttleEvent(300, "freq_droop", 75, 0, 0.5), false},
        // The CPU drop counts for nothing at 30 % CPU load; the GPU one is small.
        {"a droop too small once aligned with load",
         throttleEvent(500, "freq_droop", 75, 0, 0.9, 0.1), false},
        {"a droop at its nearest sample, 3 s away",
         throttleEvent(403, "freq_droop", 75, 0, 0, 0.12), true},
        {"no temperature recorded", throttleEvent(5, "thermal_pressure", 0, 0), false},
        {"a burst ramp", throttleEvent(400, "burst_ramp", 90), false},
        {"a type in another case", throttleEvent(5, "Thermal_Pressure", 90), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto kept = validatedThrottleTemperatures(rows, {c.event});
        EXPECT_EQ(kept, c.kept ? std::vector<double>{std::max(c.event.cpuTemp, c.event.gpuTemp)}
                               : std::vector<double>{});
    }
}

TEST(ValidatedThrottleTemperatures, KeepsEventOrderAndNeedsEvents) {
    const auto rows = baseRun();
    EXPECT_TRUE(validatedThrottleTemperatures(rows, {}).empty());
    EXPECT_EQ(validatedThrottleTemperatures(rows, {throttleEvent(9, "thermal_pressure", 90),
                                                   throttleEvent(1, "burst_ramp", 99),
                                                   throttleEvent(2, "thermal_pressure", 85)}),
              (std::vector<double>{90, 85}));
}

TEST(ValidatedThrottleTemperatures, EquallyNearSamplesJudgeTheEarlierOne) {
    auto rows = baseRun();
    // Rows at 100 s (load 90) and 102 s (load 65): an event at 101 s is judged at 100 s.
    EXPECT_EQ(validatedThrottleTemperatures(rows, {throttleEvent(101, "freq_droop", 80, 0, 0.3)}),
              std::vector<double>{80});
    // Swap the two loads: now the earlier row fails the load test.
    std::swap(rows[40].cpuUtil, rows[41].cpuUtil);
    EXPECT_TRUE(validatedThrottleTemperatures(rows, {throttleEvent(101, "freq_droop", 80, 0, 0.3)})
                    .empty());
}

TEST(ValidatedThrottleTemperatures, WithoutSamplesTheFloorIs18AndDroopsNeverCount) {
    const std::vector<PersistedSampleRow> none;
    EXPECT_EQ(validatedThrottleTemperatures(none, {throttleEvent(1, "thermal_pressure", 14),
                                                   throttleEvent(2, "thermal_pressure", 13.9),
                                                   throttleEvent(3, "freq_droop", 99, 0, 1, 1)}),
              std::vector<double>{14});
    // Rows without any positive temperature give the same floor.
    const std::vector<PersistedSampleRow> cold{
        sampleRow({.ts = 1, .cpuUtil = 90, .totalPower = 90})};
    EXPECT_EQ(validatedThrottleTemperatures(cold, {throttleEvent(1, "thermal_pressure", 14)}),
              std::vector<double>{14});
}

}  // namespace
}  // namespace ordax
