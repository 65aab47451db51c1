/*
 * Checks the rules that decide whether a lowered CPU or GPU clock counts as throttling. The droop
 * tests scale a relative clock drop by a load ramp, so that a clock lowered for lack of work does
 * not count, and then combine the CPU and GPU results. The CPU throttle test applies the same ramp
 * and limit to real clocks, while the GPU test compares the clock with a floor and looks at no
 * load. Rows sit just on either side of a limit, and unusable numbers must never report
 * throttling.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "policy/ClockThrottleSignals.hpp"
#include "policy/PolicyMath.hpp"

namespace ordax {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(Clamp01, NotANumberAndNegativeGiveZero) {
    // Comparisons with NaN are false, so an ordinary clamp would hand NaN back. Infinity is
    // different: it is simply too large and gives 1.
    EXPECT_EQ(clamp01(nan), 0);
    EXPECT_EQ(clamp01(-0.5), 0);
    EXPECT_EQ(clamp01(0.25), 0.25);
    EXPECT_EQ(clamp01(1.5), 1);
    EXPECT_EQ(clamp01(inf), 1);
}

struct AlignedCase {
    double drop;
    double util;
    double cpuExpected;
    double gpuExpected;
};

TEST(DroopSignal, AlignedDroopFollowsTheLoadRamps) {
    // The result is the drop, held to 0..1, times the position on the ramp. An infinite load
    // counts as idle here, although clamp01 alone would turn infinity into 1.
    const AlignedCase cases[] = {
        {0.2, 25, 0, 0},      // CPU ramp starts at exactly 25 %
        {0.2, 70, 0.2, 0.1},  // CPU full at 70 %; GPU (70-55)/30 = 0.5
        {0.2, 47.5, 0.1, 0},  // half way up the CPU ramp; still below the GPU start
        {0.3, 55, 0.2, 0},    // GPU ramp starts at exactly 55 %; the CPU ramp is 2/3 there
        {0.2, 85, 0.2, 0.2},  // GPU full at 85 %
        {-0.3, 100, 0, 0},    // a clock above its reference is no droop
        {1.5, 100, 1, 1},     // a drop beyond 1 counts as 1
        {nan, 100, 0, 0},     // an unusable drop counts for nothing
        {0.5, nan, 0, 0},     // an unusable load counts as idle
        {0.5, -20, 0, 0},    {0.5, inf, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "drop " << c.drop << " util " << c.util);
        EXPECT_DOUBLE_EQ(DroopSignal::cpuAlignedDroop(c.drop, c.util), c.cpuExpected);
        EXPECT_DOUBLE_EQ(DroopSignal::gpuAlignedDroop(c.drop, c.util), c.gpuExpected);
    }
}

TEST(DroopSignal, PeakAndSignificance) {
    // The larger of the two scaled drops wins. A GPU load of 70 is half way up its ramp, so 0.3
    // becomes 0.15 and beats the CPU's 0.1; at 40 the GPU adds nothing.
    EXPECT_DOUBLE_EQ(DroopSignal::peakAlignedDroop(0.1, 0.3, 100, 70), 0.15);
    EXPECT_DOUBLE_EQ(DroopSignal::peakAlignedDroop(0.1, 0.3, 100, 40), 0.1);
    // The limit of 0.12 is itself significant. It applies after the ramps, so drops of 0.5 do not
    // count at loads of 20 and 50.
    EXPECT_TRUE(DroopSignal::isSignificant(0.12, 0, 100, 0));
    EXPECT_FALSE(DroopSignal::isSignificant(0.1199, 0, 100, 0));
    EXPECT_TRUE(DroopSignal::isSignificant(0, 0.12, 0, 90));
    EXPECT_FALSE(DroopSignal::isSignificant(0.5, 0.5, 20, 50));
}

struct WeightedCase {
    const char* name;
    double cpuDrop, gpuDrop, cpuUtil, gpuUtil;
    double expected;
};

TEST(DroopSignal, WeightedDroopIsTheLoadWeightedMean) {
    // The ramp positions are the weights. With both at the start of their ramps the weights add up
    // to 0, and the result must be 0 and not the NaN of 0 / 0. A drop of 1.7 is cut to 1 before it
    // is weighed.
    const WeightedCase cases[] = {
        {"both idle", 0.5, 0.5, 25, 55, 0},
        {"only the CPU loaded", 0.3, 0.9, 100, 10, 0.3},
        {"only the GPU loaded", 0.3, 1.7, 0, 95, 1},
        {"both fully loaded", 0.2, 0.4, 70, 85, 0.3},
        {"GPU half loaded", 0.2, 0.5, 70, 70, (0.2 * 1 + 0.5 * 0.5) / 1.5},
        {"negative drops", -1, -1, 100, 100, 0},
        {"unusable loads", 0.5, 0.5, nan, inf, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(
            DroopSignal::weightedAlignedDroop(c.cpuDrop, c.gpuDrop, c.cpuUtil, c.gpuUtil),
            c.expected);
    }
}

struct CPUCase {
    double current, reference, util;
    bool throttled;
};

TEST(CPUClockThrottleSignal, StrictTest) {
    // At full load 1760 of 2000 is a drop of exactly 0.12 and counts, while 1761 gives 0.1195 and
    // does not. At half the ramp 1530 gives 0.235 * 0.5 = 0.1175, just short.
    const CPUCase cases[] = {
        {1760, 2000, 70, true},
        {1761, 2000, 70, false},
        {1760, 2000, 100, true},
        {1760, 2000, 20, false},  // an idle CPU clocks down on purpose
        {1000, 2000, 25, false},
        {1520, 2000, 47.5, true},  // half the ramp needs twice the drop: 0.24
        {1530, 2000, 47.5, false},
        {0, 2000, 100, false},
        {-5, 2000, 100, false},
        {inf, 2000, 100, false},
        {nan, 2000, 100, false},
        {1000, 0, 100, false},
        {1000, inf, 100, false},
        {1000, 2000, nan, false},
        {0.5, 0.9, 100, true},  // below 1 MHz the difference is the drop: 0.4
        {0.85, 0.9, 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.current << " of " << c.reference << " at " << c.util << " %");
        EXPECT_EQ(CPUClockThrottleSignal::isThrottled(c.current, c.reference, c.util), c.throttled);
    }
}

TEST(CPUClockThrottleSignal, Floor) {
    // The floor is 88 % of the reference, the same clock at which the fully loaded rows above
    // begin to count as throttled. Without a usable reference it is 0.
    EXPECT_DOUBLE_EQ(CPUClockThrottleSignal::floorMHz(2000), 1760);
    EXPECT_EQ(CPUClockThrottleSignal::floorMHz(0), 0);
    EXPECT_EQ(CPUClockThrottleSignal::floorMHz(-100), 0);
    EXPECT_EQ(CPUClockThrottleSignal::floorMHz(inf), 0);
    EXPECT_EQ(CPUClockThrottleSignal::floorMHz(nan), 0);
}

// No load here, unlike CPUCase: an optional ratio of the reference can lower the floor instead.
struct GPUCase {
    double current, reference;
    std::optional<double> ratio;
    double floor;
    bool throttled;
};

TEST(GPUClockThrottleSignal, FloorAndStrictTest) {
    // The floor is the lower of reference - 12 and reference * ratio: at 0.995 the ratio would
    // give 1391.01, so 1386 stays. The clock must lie below the floor, and with a usable ratio
    // still do so after 1 MHz is added: 697.9 + 1 is below 699, 698 + 1 is not.
    const GPUCase cases[] = {
        {1385.9, 1398, std::nullopt, 1386, true},
        {1386, 1398, std::nullopt, 1386, false},
        {697.9, 1398, 0.5, 699, true},
        {698, 1398, 0.5, 699, false},
        {1385.9, 1398, 0.995, 1386, false},  // a usable ratio brings the 1 MHz tolerance
        {1384.9, 1398, 0.995, 1386, true},
        {1385.9, 1398, 1.0, 1386, true},  // unusable ratios behave as none
        {1385.9, 1398, 0.0, 1386, true},
        {1385.9, 1398, -0.5, 1386, true},
        {1385.9, 1398, inf, 1386, true},
        {1385.9, 1398, nan, 1386, true},
        {698, 1398, 0.9, 1258.2, true},     // 698 + 1 < 1258
        {1256.5, 1398, 0.9, 1258.2, true},  // 1257.5 < 1258: the fraction of the floor is dropped
        {1257, 1398, 0.9, 1258.2, false},
        {5, 12, std::nullopt, 0, false},  // a tiny reference has no floor
        {5, 10, 0.5, 0, false},
        {0, 1398, std::nullopt, 1386, false},
        {nan, 1398, std::nullopt, 1386, false},
        {1000, 0, std::nullopt, 0, false},
        {1000, inf, 0.5, 0, false},
        {1000, -1398, std::nullopt, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.current << " of " << c.reference << " ratio "
                                        << (c.ratio ? *c.ratio : -99));
        // The floor is reported with its fraction, 1258.2, although the throttle test compares
        // against 1258.
        EXPECT_DOUBLE_EQ(GPUClockThrottleSignal::floorMHz(c.reference, c.ratio), c.floor);
        EXPECT_EQ(GPUClockThrottleSignal::isThrottled(c.current, c.reference, c.ratio),
                  c.throttled);
    }
}

TEST(GPUClockThrottleSignal, ReferenceIsTheLargestCandidate) {
    EXPECT_EQ(GPUClockThrottleSignal::referenceMax(0, 1398, 1296), 1398);
    EXPECT_EQ(GPUClockThrottleSignal::referenceMax(1444, 1398, 1296), 1444);
    // NaN stands first and last because a plain maximum can keep or lose it depending on the order
    // of its arguments.
    EXPECT_EQ(GPUClockThrottleSignal::referenceMax(nan, 1398, nan), 1398);
}

}  // namespace
}  // namespace ordax
