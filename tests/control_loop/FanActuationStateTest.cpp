/*
 * Checks how raw fan readings are cleaned and cached, when a telemetry sample counts as
 * throttling, and when fans count as held at their maximum. The cleaning tests pass a
 * FanActuationState and raw FanLimits to sanitizeFanReadings, then compare both the returned list
 * and the cache left in the state, because a later bad reading falls back on that cache. Rules for
 * a single fan are table rows, each run against a fresh state, while list order and updates across
 * calls have tests of their own. The throttle and maximum checks work from their argument alone,
 * so their cases centre on thresholds.
 */
#include "control_loop/FanActuationState.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace ordax {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// One row of the cleaning table. The reading and the cached entry both come from fan(), so they
// share one ID and the cached entry is found for the reading.
struct SanitizeCase {
    const char* name;
    FanLimits reading;
    std::optional<FanLimits> cached;  // the fan's earlier good reading
    // Decides what a low but finite target means: with a minimum of 1200, a target of 0 stands
    // when this is false and is replaced when it is true.
    bool loopOwnsFans;
    double expectedCurrent;
    double expectedTarget;
};

// Fixes the ID at 3 and manual support at true; CleansOneFan asserts that support, so a row built
// with false would fail there.
FanLimits fan(double min, double max, double current, double target) {
    return FanLimits{3, min, max, current, target, true};
}

class SanitizeFanReadings : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeFanReadings, CleansOneFan) {
    const SanitizeCase& c = GetParam();
    FanActuationState state;
    if (c.cached) {
        state.lastValidFanReadings[c.reading.fanID] = *c.cached;
    }
    const auto cleaned = sanitizeFanReadings(state, {c.reading}, c.loopOwnsFans);
    ASSERT_EQ(cleaned.size(), 1u);
    // Exact comparison of doubles works because the expected speeds are copied from the reading,
    // its limits or the cache, or are plain zero. A NaN left in the result would fail, since NaN
    // equals nothing.
    EXPECT_EQ(cleaned[0].currentRPM, c.expectedCurrent);
    EXPECT_EQ(cleaned[0].targetRPM, c.expectedTarget);
    EXPECT_EQ(cleaned[0].fanID, c.reading.fanID);
    EXPECT_EQ(cleaned[0].minRPM, c.reading.minRPM);
    EXPECT_EQ(cleaned[0].maxRPM, c.reading.maxRPM);
    EXPECT_TRUE(cleaned[0].supportsManual);
    // The cache must hold the cleaned reading, not the raw one, or the next bad reading would fall
    // back on a bad value.
    EXPECT_EQ(state.lastValidFanReadings.at(c.reading.fanID), cleaned[0]);
}

// With limits 1200 and 6000 the accepted speeds run from half the minimum, 600, to 1.05 times the
// maximum, 6300. So 6300 is kept, 9000 drops to 6000 and 400 takes the cached 2222. An infinite
// speed becomes the minimum rather than the maximum, and a NaN target beside it then takes that
// cleaned 1200, which shows the speed is settled before the target. Row names become test names,
// so they must be unique and contain only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, SanitizeFanReadings,
    ::testing::Values(
        SanitizeCase{"ASoundReadingIsKept", fan(1200, 6000, 2400, 2500), std::nullopt, true, 2400,
                     2500},
        SanitizeCase{"AReadingJustAboveTheMaximumIsAnOvershootNotNoise",
                     fan(1200, 6000, 6300, 6300), std::nullopt, true, 6300, 6300},
        // A fan reporting no range at all: ceiling 0, floor 1 RPM, so 0 is bad and clamps to 0.
        SanitizeCase{"AFanWithoutRangeClampsZeroToZero", fan(0, 0, 0, 0), std::nullopt, false, 0,
                     0},
        SanitizeCase{"ANonFiniteSpeedWithoutCacheBecomesTheMinimum", fan(1200, 6000, kNaN, 2500),
                     std::nullopt, true, 1200, 2500},
        SanitizeCase{"ASpeedFarAboveTheMaximumWithoutCacheBecomesTheMaximum",
                     fan(1200, 6000, 9000, 2500), std::nullopt, true, 6000, 2500},
        SanitizeCase{"ASpeedBelowHalfTheMinimumTakesTheCachedSpeed", fan(1200, 6000, 400, 2500),
                     fan(1200, 6000, 2222, 2600), true, 2222, 2500},
        SanitizeCase{"ATargetAboveTheCeilingWithoutCacheBecomesTheMaximum",
                     fan(1200, 6000, 2400, 7000), std::nullopt, false, 2400, 6000},
        SanitizeCase{"ANegativeTargetWithoutCacheBecomesZeroWhileTheSystemDrives",
                     fan(1200, 6000, 2400, -5), std::nullopt, false, 2400, 0},
        SanitizeCase{"ANonFiniteTargetWithoutCacheTakesTheCleanedSpeed",
                     fan(1200, 6000, kInfinity, kNaN), std::nullopt, false, 1200, 1200},
        SanitizeCase{"ABadTargetTakesTheCachedTarget", fan(1200, 6000, 2400, kNaN),
                     fan(1200, 6000, 2000, 3100), false, 2400, 3100},
        SanitizeCase{"ALowTargetWhileTheLoopDrivesTakesAGoodCachedTarget", fan(1200, 6000, 2400, 0),
                     fan(1200, 6000, 2000, 3100), true, 2400, 3100},
        SanitizeCase{"ALowTargetWhileTheLoopDrivesRisesToTheMinimumWhenTheCacheIsLowToo",
                     fan(1200, 6000, 2400, 0), fan(1200, 6000, 2000, 100), true, 2400, 1200},
        SanitizeCase{"ALowTargetWhileTheSystemDrivesIsTheTruth", fan(1200, 6000, 2400, 0),
                     fan(1200, 6000, 2000, 3100), false, 2400, 0},
        // A minimum above 1.05 x maximum becomes the ceiling itself.
        SanitizeCase{"AMinimumAboveTheMaximumIsTheCeiling", fan(3000, 2000, 2900, 2950),
                     std::nullopt, false, 2900, 2950}),
    [](const auto& info) { return std::string(info.param.name); });

// Fans missing from a read keep their last good entries, so one empty read does not lose the
// fallback values.
TEST(SanitizeFanReadingsList, AnEmptyReadChangesNothing) {
    FanActuationState state;
    state.lastValidFanReadings[0] = fan(1200, 6000, 2000, 2000);
    const auto before = state.lastValidFanReadings;
    EXPECT_TRUE(sanitizeFanReadings(state, {}, true).empty());
    EXPECT_EQ(state.lastValidFanReadings, before);
}

// The result follows the order of the read, 7 then 2, while the cache lists 2 then 7, which is why
// the indexes cross in the comparisons below. Fan 2 arrives with a NaN speed, so its entry matches
// only if the cleaned value was stored.
TEST(SanitizeFanReadingsList, EveryFanOfAReadIsCachedAndTheCacheListsThemById) {
    FanActuationState state;
    FanLimits second{7, 1000, 5000, 1500, 1500, false};
    FanLimits first{2, 1000, 5000, kNaN, 1500, false};
    const auto cleaned = sanitizeFanReadings(state, {second, first}, false);
    ASSERT_EQ(cleaned.size(), 2u);
    EXPECT_EQ(cleaned[0].fanID, 7);
    EXPECT_EQ(cleaned[1].fanID, 2);
    const auto cached = cachedFanReadings(state);
    ASSERT_EQ(cached.size(), 2u);
    EXPECT_EQ(cached[0], cleaned[1]);
    EXPECT_EQ(cached[1], cleaned[0]);
    // A later read of one fan replaces only its own entry.
    second.currentRPM = 1700;
    // The returned list is ignored here; the call matters for the entry it updates in the state.
    sanitizeFanReadings(state, {second}, false);
    EXPECT_EQ(cachedFanReadings(state)[1].currentRPM, 1700);
    EXPECT_EQ(cachedFanReadings(state)[0], cleaned[1]);
}

struct PressureCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table must capture nothing.
    void (*shape)(TelemetrySample&);
    bool pressure;
};

class ThrottlePressure : public ::testing::TestWithParam<PressureCase> {};

TEST_P(ThrottlePressure, CountsThermalStatesAndSystemLimits) {
    TelemetrySample sample;
    // Set before the row's shape runs, so that the ThermalWarning row can override it.
    sample.systemThermalWarning = SystemThermalWarningLevel::normal;
    GetParam().shape(sample);
    EXPECT_EQ(isThrottlePressure(sample), GetParam().pressure);
}

// Each row changes at most one field, so a failure points to a single signal. Fair is not yet
// pressure but serious is, and the graphics limit counts only below 99.5: 99.5 itself does not,
// 99.4 does.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThrottlePressure,
    ::testing::Values(
        PressureCase{"Calm", [](TelemetrySample&) {}, false},
        PressureCase{
            "Fair", [](TelemetrySample& s) { s.thermalState = ThermalPressureLevel::fair; }, false},
        PressureCase{"Serious",
                     [](TelemetrySample& s) { s.thermalState = ThermalPressureLevel::serious; },
                     true},
        PressureCase{"Critical",
                     [](TelemetrySample& s) { s.thermalState = ThermalPressureLevel::critical; },
                     true},
        PressureCase{
            "ThermalWarning",
            [](TelemetrySample& s) { s.systemThermalWarning = SystemThermalWarningLevel::warning; },
            true},
        PressureCase{"CPUSpeedLimit", [](TelemetrySample& s) { s.cpuSpeedLimitPct = 80; }, true},
        PressureCase{"GraphicsLimitAtTheEdge",
                     [](TelemetrySample& s) { s.graphicsPerformanceLimitPct = 99.5; }, false},
        PressureCase{"GraphicsLimitBelowTheEdge",
                     [](TelemetrySample& s) { s.graphicsPerformanceLimitPct = 99.4; }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// 98 percent of 5000 is 4900, which still counts. The second fan keeps its current speed at 4900
// and lowers only its target to 4899, so the target alone is enough to end the hold, and one such
// fan is enough for the whole list.
TEST(FansHoldMaximum, NeedsEveryFanAt98PercentOfItsMaximum) {
    const FanLimits atHold{0, 1000, 5000, 4900, 4900, true};
    FanLimits below = atHold;
    below.targetRPM = 4899;
    EXPECT_TRUE(fansHoldMaximum({atHold, atHold}));
    EXPECT_FALSE(fansHoldMaximum({atHold, below}));
    // An empty list must not pass as every fan being at its maximum.
    EXPECT_FALSE(fansHoldMaximum({}));
}

}  // namespace
}  // namespace ordax
