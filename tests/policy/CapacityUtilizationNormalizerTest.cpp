/*
 * Checks how raw CPU and GPU loads become shares of what the machine can do at its reference
 * clocks, and how the core counts behind the CPU figure are read from the system.
 * balancedMachineSample and kFourAndFour describe the same machine, and the tests then change
 * fields of that sample. The tests go from reference clocks to the capacity figure, with the
 * clock-scaled figure as its fallback, and to normalizedSample, which fills in both results. Busy
 * placement and CPUCapacityProfile::probe, fed from perfLevelTable, are checked on their own.
 * Unusable input must end in a defined result throughout.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "platform/sysctl/Sysctl.hpp"
#include "policy/CapacityUtilizationNormalizer.hpp"

namespace ordax {
namespace {

namespace N = CapacityUtilizationNormalizer;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(CapacityUtilizationNormalizer, UtilizationScaledByClock) {
    struct Case {
        double util, current, reference, expected;
    };
    // The load is held to 0..100 before scaling and the clock ratio to at most 1: 150 at 700 of
    // 1400 gives 100 * 0.5 = 50, and 1500 of 1400 leaves 80 as it is. A zero or NaN clock, or a
    // zero or infinite reference, drops the scaling and keeps 80, while a NaN or infinite load
    // becomes 0.
    const std::vector<Case> cases{
        {80, 700, 1400, 40},  {80, 1500, 1400, 80}, {150, 700, 1400, 50}, {-5, 700, 1400, 0},
        {kNaN, 700, 1400, 0}, {kInf, 700, 1400, 0}, {80, 0, 1400, 80},    {80, 700, 0, 80},
        {80, kNaN, 1400, 80}, {80, 700, kInf, 80},  {0, 700, 1400, 0},    {100, 1400, 1400, 100},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(N::normalizedUtilizationPct(c.util, c.current, c.reference), c.expected)
            << c.util << "% at " << c.current << " of " << c.reference;
    }
}

// 4 P cores at 3000 MHz and 4 E cores at 2000 MHz, with no calibration.
TelemetrySample balancedMachineSample(double cpu, std::optional<double> pCluster,
                                      std::optional<double> eCluster) {
    TelemetrySample s;
    s.cpuUtilPct = cpu;
    s.pClusterUtilPct = pCluster;
    s.eClusterUtilPct = eCluster;
    // Current and maximum clocks are equal, so clock scaling has no effect until a test lowers
    // one. An E core then counts as 2000 / 3000 = 2/3 of a P core.
    s.pFreqMHz = s.pMaxFreqMHz = 3000;
    s.eFreqMHz = s.eMaxFreqMHz = 2000;
    return s;
}

// P cores, E cores, and the flag for performance levels that could not be made out. The counts
// must agree with balancedMachineSample, or the expected figures below no longer hold.
const CPUCapacityProfile kFourAndFour{4, 4, false};

TEST(CapacityUtilizationNormalizer, CPUFigureWeighsClustersByCapacity) {
    struct Case {
        double cpu;
        std::optional<double> pCluster, eCluster;
        double expected;
    };
    // In the second row 75 % of 8 cores is 6 busy cores, shared 100 to 20 between the clusters: 5
    // on P and 1 on E. That is 5 + 2/3 P cores' worth out of 4 + 8/3, or 85 %. Weighing the
    // cluster loads alone would give 68.
    const std::vector<Case> cases{
        {50, 50, 50, 50},
        {75, 100, 20, 85},
        // All work on the E cores: 4 E cores are worth 8/3 P cores of 20/3.
        {50, 0, 100, 40},
        {0, 0, 0, 0},
        {100, 100, 100, 100},
    };
    for (const auto& c : cases) {
        const auto figure = N::normalizedCPUCapacityUtilPct(
            balancedMachineSample(c.cpu, c.pCluster, c.eCluster), std::nullopt, kFourAndFour);
        ASSERT_TRUE(figure.has_value()) << c.cpu;
        // The capacities are thirds, which binary floating point cannot hold exactly, hence a
        // tolerance.
        EXPECT_NEAR(*figure, c.expected, 1e-9)
            << c.cpu << "% with P " << c.pCluster.value_or(-1) << " E " << c.eCluster.value_or(-1);
    }
}

TEST(CapacityUtilizationNormalizer, CPUFallsBackToClockScaledFigure) {
    // Fallback: 60 % scaled by 1500 of the 3000 MHz reference.
    struct Case {
        const char* label;
        CPUCapacityProfile profile;
        std::optional<double> pCluster, eCluster;
    };
    // The rows take away something the weighting depends on: known levels, P cores or one of the
    // cluster figures. The cluster loads of 50 would give another result than 30, so a figure
    // wrongly built from them shows.
    const std::vector<Case> cases{
        {"unknown perf levels", {4, 4, true}, 50, 50},
        {"no performance cores", {0, 4, false}, 50, 50},
        {"no cores at all", {0, 0, false}, 50, 50},
        {"no P-cluster utilisation", kFourAndFour, std::nullopt, 50},
        {"no E-cluster utilisation", kFourAndFour, 50, std::nullopt},
    };
    for (const auto& c : cases) {
        TelemetrySample s = balancedMachineSample(60, c.pCluster, c.eCluster);
        s.pFreqMHz = 1500;
        EXPECT_FALSE(N::normalizedCPUCapacityUtilPct(s, std::nullopt, c.profile).has_value())
            << c.label;
        // The direct call reports that there is no weighted figure, but the sample must still get
        // one. An empty field would read as -1 here and fail.
        const TelemetrySample out = N::normalizedSample(s, std::nullopt, c.profile);
        EXPECT_DOUBLE_EQ(out.cpuCapacityUtilPct.value_or(-1), 30) << c.label;
    }
}

TEST(CapacityUtilizationNormalizer, LearntClocksRaiseTheReferences) {
    TelemetrySample s;
    s.gpuUtilPct = 90;
    s.gpuFreqMHz = 1000;
    s.gpuMaxFreqMHz = 900;
    s.pFreqMHz = 2000;
    s.pMaxFreqMHz = 2400;
    // The GPU runs above its reported maximum of 900, so its present 1000 becomes the reference.
    // The CPU at 2000 stays below 2400, so there the reported maximum holds.
    EXPECT_EQ(N::gpuReferenceMaxMHz(s, std::nullopt), 1000);
    EXPECT_EQ(N::cpuReferenceMaxMHz(s, std::nullopt), 2400);

    HardwareCapabilityCalibration calibration;
    calibration.gpu.learnedHighQualifiedMHz = 1250;
    calibration.gpu.hardwareMaxFreqMHz = 1200;
    calibration.cpu.learnedHighQualifiedMHz = 3200;
    EXPECT_EQ(N::gpuReferenceMaxMHz(s, calibration), 1250);
    EXPECT_EQ(N::cpuReferenceMaxMHz(s, calibration), 3200);
    // With the learnt clock gone the next largest candidate takes over: the hardware maximum of
    // 1200 still beats the sample's 1000.
    calibration.gpu.learnedHighQualifiedMHz.reset();
    EXPECT_EQ(N::gpuReferenceMaxMHz(s, calibration), 1200);

    s.eFreqMHz = 2100;
    s.eMaxFreqMHz = 2000;
    EXPECT_EQ(N::efficiencyReferenceMaxMHz(s), 2100);
}

TEST(CapacityUtilizationNormalizer, AnUnusableClockIsNoReference) {
    // An infinite clock once made every reference unusable and so discarded the
    // usable ones beside it.
    const std::optional<HardwareCapabilityCalibration> none;
    // NaN makes comparisons false while positive infinity wins them, so a plain maximum would go
    // wrong in different ways. The usable clock of the pair must be chosen in either case.
    for (const double unusable : {kNaN, kInf, -kInf, -1.0, 0.0}) {
        TelemetrySample s = balancedMachineSample(75, 100, 20);
        s.pFreqMHz = unusable;
        EXPECT_EQ(N::cpuReferenceMaxMHz(s, none), 3000) << unusable;
        s.eFreqMHz = unusable;
        EXPECT_EQ(N::efficiencyReferenceMaxMHz(s), 2000) << unusable;
        s.gpuFreqMHz = 700;
        s.gpuMaxFreqMHz = unusable;
        EXPECT_EQ(N::gpuReferenceMaxMHz(s, none), 700) << unusable;

        TelemetrySample reference = s;
        // The same sample with zero for the tested value: whatever makes a clock unusable, the
        // final figures must equal those that zero gives.
        reference.pFreqMHz = reference.eFreqMHz = reference.gpuMaxFreqMHz = 0;
        const TelemetrySample normalized = N::normalizedSample(s, none, kFourAndFour);
        const TelemetrySample expected = N::normalizedSample(reference, none, kFourAndFour);
        EXPECT_EQ(normalized.cpuCapacityUtilPct, expected.cpuCapacityUtilPct) << unusable;
        EXPECT_EQ(normalized.gpuCapacityUtilPct, expected.gpuCapacityUtilPct) << unusable;
    }
}

TEST(CapacityUtilizationNormalizer, NormalizedSampleFillsBothFieldsOnly) {
    TelemetrySample s = balancedMachineSample(75, 100, 20);
    s.gpuUtilPct = 90;
    s.gpuFreqMHz = 1000;
    s.gpuMaxFreqMHz = 1000;
    // Set so that the JSON comparison below has more than loads and clocks in which to notice a
    // change.
    s.cpuTempC = 71.5;
    s.fanActualRPM = {2400};

    const TelemetrySample plain = N::normalizedSample(s, std::nullopt, kFourAndFour);
    EXPECT_NEAR(plain.cpuCapacityUtilPct.value_or(-1), 85, 1e-9);
    EXPECT_DOUBLE_EQ(plain.gpuCapacityUtilPct.value_or(-1), 90);

    HardwareCapabilityCalibration calibration;
    calibration.gpu.learnedHighQualifiedMHz = 1250;
    const TelemetrySample judged = N::normalizedSample(s, calibration, kFourAndFour);
    // The learnt 1250 MHz takes the place of 1000 as the reference: 90 * 1000 / 1250 = 72.
    EXPECT_DOUBLE_EQ(judged.gpuCapacityUtilPct.value_or(-1), 72);

    // Everything else comes through untouched: compare the JSON forms without the two fields.
    Json before = s;
    Json after = judged;
    after.erase("cpuCapacityUtilPct");
    after.erase("gpuCapacityUtilPct");
    // Removed on this side too, so that it makes no difference how the JSON form writes fields
    // still unset in s.
    before.erase("cpuCapacityUtilPct");
    before.erase("gpuCapacityUtilPct");
    EXPECT_EQ(before, after);

    // An unusable raw figure still yields a value.
    s.gpuUtilPct = kNaN;
    s.cpuUtilPct = kNaN;
    // The flag in the profile forces the clock-scaled path for the CPU. Comparing the optionals
    // themselves with 0.0 also fails when a field was left empty.
    const TelemetrySample broken = N::normalizedSample(s, std::nullopt, {4, 4, true});
    EXPECT_EQ(broken.cpuCapacityUtilPct, 0.0);
    EXPECT_EQ(broken.gpuCapacityUtilPct, 0.0);
}

TEST(CapacityUtilizationNormalizer, BusyPlacement) {
    using Placement = N::BusyPlacement;
    struct Case {
        const char* label;
        std::optional<double> pCluster, eCluster;
        // P and E are core counts and busy is the work in whole cores, so busy can be compared
        // with E directly.
        double P, E, busy;
        std::optional<Placement> expected;
    };
    // In the last row 3 busy cores exceed the 2 E cores. The plain share of P is 50 / 100 = 0.5,
    // the core-weighted one 6 * 50 / (6 * 50 + 2 * 50) = 0.75, and halfway between them lies
    // 0.625. With 4 and 4 cores both shares agree, so the row before it cannot show the blend.
    const std::vector<Case> cases{
        {"idle clusters", 0, 0, 4, 4, 0, std::nullopt},
        {"no cluster figures", std::nullopt, std::nullopt, 4, 4, 2, std::nullopt},
        {"negative E with busy P", 50, -1, 4, 4, 2, Placement{1, 0}},
        {"NaN E with idle P", 0, kNaN, 4, 4, 2, std::nullopt},
        {"only E busy", 0, 40, 4, 4, 2, Placement{0, 1}},
        {"no E cores", 60, 20, 4, 0, 2, Placement{0.75, 0.25}},
        {"E saturated, P idle", 0, 150, 4, 4, 4, Placement{0, 1}},
        // Busy work fits the E cluster: the plain utilisation share holds.
        {"below E capacity", 60, 20, 4, 4, 3, Placement{0.75, 0.25}},
        // Spill-over beyond the E cluster blends halfway towards the core-weighted share.
        {"P 100 E 20, busy 6", 100, 20, 4, 4, 6, Placement{100.0 / 120, 20.0 / 120}},
        {"unequal clusters", 50, 50, 6, 2, 3, Placement{0.625, 0.375}},
    };
    for (const auto& c : cases) {
        TelemetrySample s;
        s.pClusterUtilPct = c.pCluster;
        s.eClusterUtilPct = c.eCluster;
        const auto placement = N::cpuBusyPlacement(s, c.P, c.E, c.busy);
        // Has to end the test on a mismatch: the block below dereferences c.expected whenever a
        // placement exists, which is undefined for an empty optional.
        ASSERT_EQ(placement.has_value(), c.expected.has_value()) << c.label;
        if (placement) {
            EXPECT_NEAR(placement->performanceShare, c.expected->performanceShare, 1e-12)
                << c.label;
            EXPECT_NEAR(placement->efficiencyShare, c.expected->efficiencyShare, 1e-12) << c.label;
        }
    }
}

// One performance level as the system describes it; an absent value is not there at all.
struct Level {
    std::optional<std::string> name;
    std::optional<std::int64_t> physicalCPU;
    std::optional<std::int64_t> logicalCPU;
};

// Leaves out the key of an absent value instead of writing zero, because the probe has to tell
// "not there" from "no cores".
platform::SysctlTable perfLevelTable(std::optional<std::int64_t> count,
                                     const std::vector<Level>& levels) {
    platform::SysctlTable table;
    if (count) {
        table.setInt32("hw.nperflevels", static_cast<std::int32_t>(*count));
    }
    // Follows the levels given and not count, so a row can announce two levels and describe none,
    // or describe one without a count.
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const std::string prefix = "hw.perflevel" + std::to_string(i);
        if (levels[i].name) {
            table.setString(prefix + ".name", *levels[i].name);
        }
        // Eight bytes, so that a negative count stays negative.
        if (levels[i].physicalCPU) {
            table.setInt64(prefix + ".physicalcpu", *levels[i].physicalCPU);
        }
        if (levels[i].logicalCPU) {
            table.setInt64(prefix + ".logicalcpu", *levels[i].logicalCPU);
        }
    }
    return table;
}

TEST(CPUCapacityProfile, ProbedFromPerformanceLevels) {
    struct Case {
        const char* label;
        std::optional<std::int64_t> count;
        std::vector<Level> levels;
        CPUCapacityProfile expected;
    };
    // Names are matched without surrounding white space, and the logical count serves only where
    // the physical one is absent. An unknown level raises the flag only if it has cores. Three
    // levels raise it too, though both Efficiency levels are still added up to 4. Without a
    // positive level count nothing is read, so the 4 cores described there do not appear.
    const std::vector<Case> cases{
        {"two levels", 2, {{"Performance", 4, {}}, {" Efficiency\n", {}, 6}}, {4, 6, false}},
        {"physical count wins", 2, {{"Performance", 4, 8}, {"Efficiency", 2, 6}}, {4, 2, false}},
        {"unknown level with cores",
         2,
         {{"Performance", 4, {}}, {"Balanced", 2, {}}},
         {4, 0, true}},
        {"unknown level without cores",
         2,
         {{"Performance", 4, {}}, {"Balanced", 0, {}}},
         {4, 0, false}},
        {"negative count", 2, {{"Performance", -3, {}}, {"Balanced", 0, {}}}, {0, 0, true}},
        {"unreadable name with cores", 1, {{{}, 4, {}}}, {0, 0, true}},
        {"three levels",
         3,
         {{"Performance", 2, {}}, {"Efficiency", 2, {}}, {"Efficiency", 2, {}}},
         {2, 4, true}},
        {"no level count", {}, {{"Performance", 4, {}}}, {0, 0, true}},
        {"zero levels", 0, {{"Performance", 4, {}}}, {0, 0, true}},
        {"levels unreadable", 2, {}, {0, 0, true}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CPUCapacityProfile::probe(perfLevelTable(c.count, c.levels)), c.expected)
            << c.label;
    }
}

}  // namespace
}  // namespace ordax
