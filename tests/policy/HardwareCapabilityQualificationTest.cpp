/*
 * Pins the limits at which a telemetry sample counts as fit for clock judgment, activity, throttle
 * demand, high-band learning and trust in the GPU probes. The functions under test take a sample
 * or a calibration and return a verdict, so no state passes from one test to the next. The table
 * tests build a fresh sample for each row, change the few fields the row names, ask for one
 * verdict and compare it with the row. Values often come in pairs on either side of a limit, such
 * as 99.4 and 99.5, so shifting a limit makes a row fail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "policy/HardwareCapabilityQualification.hpp"
#include "support/HardwareCapabilitySamples.hpp"

namespace ordax {
namespace {

namespace Q = HardwareCapabilityQualification;
using Observation = Q::GPUGrantedStateTrustObservation;
using test::cleanTopLoadSample;

// NaN is false in every ordered comparison, so a guard written as value <= 0 would let it through.
// The tests use it where a reading or a learnt clock must be a real number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Processor count that cpuAvailableCPUs is measured against: a sample with 8 available is
// unlimited, while 7, 6 or 4 count as a visible limit.
constexpr std::int64_t kActiveProcessors = 8;

// One table row: change edits a fresh sample before the verdict is taken, so rows cannot influence
// each other and may stand in any order.
struct SampleCase {
    const char* label;
    std::function<void(TelemetrySample&)> change;
    // The looping test decides what true means. In CPUHighBandIgnoresLimitedOrIdleSamples it says
    // that the observation is none, not that the sample qualifies.
    bool expected;
};

// Needs a sample whose probes are present, since dereferencing an empty optional is undefined. A
// case that resets experimentalProbes must therefore not call this afterwards.
ExperimentalTelemetryProbes& probes(TelemetrySample& s) {
    return *s.experimentalProbes;
}

TEST(HardwareCapabilityQualification, ReadinessNeedsALearntClockAndEnoughEvidence) {
    auto gpu = [](std::optional<double> learnt, std::int64_t evidence) {
        GPUClockCapabilityCalibration c;
        c.learnedHighQualifiedMHz = learnt;
        c.readinessEvidenceCount = evidence;
        return Q::gpuReadyForJudgment(c);
    };
    // With the same learnt clock, 3 pieces of evidence are one too few and 4 are enough.
    EXPECT_FALSE(gpu(1398, 3));
    EXPECT_TRUE(gpu(1398, 4));
    EXPECT_FALSE(gpu(std::nullopt, 4));
    // A learnt clock of 0 or NaN counts as nothing learnt, however much evidence there is: NaN
    // with 9 is still not ready.
    EXPECT_FALSE(gpu(0, 4));
    EXPECT_FALSE(gpu(kNaN, 9));
    EXPECT_FALSE(Q::gpuReadyForJudgment(std::nullopt));

    // The CPU needs one piece of evidence less than the GPU, 3 instead of 4. The first calibration
    // member stays empty here, which shows that readiness does not depend on it.
    auto cpu = [](std::optional<double> learnt, std::int64_t evidence) {
        return Q::cpuReadyForJudgment(
            CPUClockCapabilityCalibration{std::nullopt, learnt, evidence});
    };
    EXPECT_TRUE(cpu(3000, 3));
    EXPECT_FALSE(cpu(3000, 2));
    EXPECT_FALSE(cpu(-1, 3));
    EXPECT_FALSE(Q::cpuReadyForJudgment(std::nullopt));
}

TEST(HardwareCapabilityQualification, ClockJudgmentAndActivityThresholds) {
    TelemetrySample s = cleanTopLoadSample();
    // Both limits are inclusive: 70 percent is enough for the CPU and 95 percent for the GPU,
    // while a tenth less fails in the next block.
    s.cpuUtilPct = 70;
    s.gpuUtilPct = 95;
    EXPECT_TRUE(Q::qualifiesCPUForClockJudgment(s));
    EXPECT_TRUE(Q::qualifiesGPUForClockJudgment(s));
    s.cpuUtilPct = 69.9;
    s.gpuUtilPct = 94.9;
    EXPECT_FALSE(Q::qualifiesCPUForClockJudgment(s));
    EXPECT_FALSE(Q::qualifiesGPUForClockJudgment(s));

    // Activity asks for far less load than clock judgment: 25 percent counts as active, though the
    // same reading is well below the 70 needed above.
    s.cpuUtilPct = 25;
    EXPECT_TRUE(Q::isCPUActive(s));
    s.cpuUtilPct = 24.9;
    EXPECT_FALSE(Q::isCPUActive(s));
    // Utilisation goes back up to 90 so that the unusable P-cluster clock alone can turn the
    // verdict to inactive.
    s.cpuUtilPct = 90;
    s.pFreqMHz = kNaN;
    EXPECT_FALSE(Q::isCPUActive(s));

    // An idle GPU utilisation is still activity when the probes show a requested level.
    s.gpuUtilPct = 0;
    EXPECT_TRUE(Q::isGPUActive(s));
    // Clears just the two averages and leaves the dominant levels as the sample set them, so
    // activity has to be read from the averages and not from the larger of the two.
    probes(s).gpuBoostRequestedAvgLevel = 0;
    probes(s).gpuSoftwareGrantedAvgLevel = 0;
    EXPECT_FALSE(Q::isGPUActive(s)) << "dominant levels alone do not count";
    // Utilisation above zero does not make up for a clock of 0.
    s.gpuUtilPct = 1;
    s.gpuFreqMHz = 0;
    EXPECT_FALSE(Q::isGPUActive(s));
}

// Every verdict one sample gets, side by side.
struct SampleVerdicts {
    // The unusable-reading test compares the whole set at once, so a bad value that changes even
    // one of these verdicts is noticed.
    bool cpuJudged, gpuJudged, gpuActive, cpuActive, credibleDemand, highBandLearning;
    Observation trust;
    Q::CPUHighBandObservation cpuHighBand;

    // The reference of 1398 MHz and the candidate of 2900 MHz are the same for each sample, so two
    // sets can differ only because their samples do.
    explicit SampleVerdicts(const TelemetrySample& s)
        : cpuJudged(Q::qualifiesCPUForClockJudgment(s)),
          gpuJudged(Q::qualifiesGPUForClockJudgment(s)),
          gpuActive(Q::isGPUActive(s)),
          cpuActive(Q::isCPUActive(s)),
          credibleDemand(Q::gpuHasCredibleThrottleDemand(s, kActiveProcessors)),
          highBandLearning(Q::qualifiesGPUForHighBandLearning(s, kActiveProcessors)),
          trust(Q::classifyGPUGrantedStateTrustObservation(s, 1398)),
          cpuHighBand(Q::classifyCPUHighBandObservation(s, 2900, kActiveProcessors)) {}

    // Memberwise equality, which also covers the clock carried inside cpuHighBand: two near-best
    // observations at different clocks make the sets unequal.
    bool operator==(const SampleVerdicts&) const = default;
};

// Compares NaN, both infinities and -1 with a reference sample that holds a plain 0 in the same
// field. The expected verdicts are computed and not listed, so the test keeps its meaning when a
// limit moves.
TEST(HardwareCapabilityQualification, UnusableReadingsAreJudgedAsZero) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Reading {
        const char* name;
        // A pointer to member lets one loop read and write whichever field the row names.
        double TelemetrySample::*field;
        bool isClock;
    };
    const Reading readings[] = {
        {"CPU utilisation", &TelemetrySample::cpuUtilPct, false},
        {"GPU utilisation", &TelemetrySample::gpuUtilPct, false},
        {"P-cluster clock", &TelemetrySample::pFreqMHz, true},
        {"GPU clock", &TelemetrySample::gpuFreqMHz, true},
    };
    for (const Reading& reading : readings) {
        // Probes that show no activity of their own, so the GPU load decides.
        TelemetrySample base = cleanTopLoadSample();
        probes(base).gpuSoftwareGrantedAvgLevel = 0;
        probes(base).gpuBoostRequestedAvgLevel = 0;
        TelemetrySample reference = base;
        // Reference and base differ in this one field, so any difference in their verdicts comes
        // from it.
        reference.*reading.field = 0;
        const SampleVerdicts expected(reference);
        // Guards against an empty proof: if setting the field to 0 changed no verdict, the
        // comparisons below would pass whatever the code did with bad values.
        EXPECT_NE(SampleVerdicts(base), expected) << reading.name << " decides nothing";
        const std::vector<double> unusable = reading.isClock
                                                 ? std::vector<double>{kNaN, inf, -inf, -1, 0}
                                                 : std::vector<double>{kNaN, inf, -inf, -1};
        for (const double value : unusable) {
            TelemetrySample s = base;
            s.*reading.field = value;
            EXPECT_EQ(SampleVerdicts(s), expected) << reading.name << " = " << value;
        }
    }
}

TEST(HardwareCapabilityQualification, ProbeLevelsAreTheLargerOfAverageAndDominant) {
    TelemetrySample s = cleanTopLoadSample();
    // The requested pair has the larger dominant value and the granted pair the larger average,
    // giving max(7.25, 8) = 8 and max(6.5, 6) = 6.5. Code that took the same source both times
    // would fail one of the two checks.
    probes(s).gpuBoostRequestedAvgLevel = 7.25;
    probes(s).gpuBoostRequestedDominantLevel = 8;
    probes(s).gpuSoftwareGrantedAvgLevel = 6.5;
    probes(s).gpuSoftwareGrantedDominantLevel = 6;
    EXPECT_EQ(Q::gpuRequestedLevel(s), 8.0);
    EXPECT_EQ(Q::gpuGrantedLevel(s), 6.5);
    // Without probes the level is empty, not 0, so callers can tell an absent reading from an idle
    // GPU.
    s.experimentalProbes.reset();
    EXPECT_FALSE(Q::gpuRequestedLevel(s).has_value());
    EXPECT_FALSE(Q::gpuGrantedLevel(s).has_value());
}

TEST(HardwareCapabilityQualification, SampleWithoutProbes) {
    TelemetrySample s = cleanTopLoadSample();
    s.experimentalProbes.reset();
    // Absent probes work in opposite directions: on this busy sample demand still counts as
    // credible, whereas learning, trust and the hidden constraint need probe readings and decline.
    EXPECT_TRUE(Q::gpuHasCredibleThrottleDemand(s, kActiveProcessors));
    EXPECT_FALSE(Q::qualifiesGPUForHighBandLearning(s, kActiveProcessors));
    EXPECT_EQ(Q::classifyGPUGrantedStateTrustObservation(s, 1398), Observation::none);
    // The verdict is already trusted, so the refusal below must come from the absent probes and
    // not from a lack of trust.
    const GPUGrantedStateTrustCalibration trusted{5, 0, GPUProbeTrustVerdict::trusted};
    EXPECT_FALSE(Q::gpuHiddenBudgetConstraintActive(s, trusted, kActiveProcessors));
}

// Probes that report an idle GPU: no sign of throttle demand unless the case adds one.
TelemetrySample idleProbeSample() {
    TelemetrySample s = cleanTopLoadSample();
    // Starting from a default probe set drops all levels the clean sample came with. The requested
    // level of 2 is well below the 8.0 that signals demand, and the rest of the sample stays as it
    // was.
    ExperimentalTelemetryProbes quiet;
    quiet.gpuBoostRequestedAvgLevel = 2;
    quiet.gpuBoostRequestedDominantLevel = 2;
    s.experimentalProbes = quiet;
    return s;
}

TEST(HardwareCapabilityQualification, CredibleThrottleDemand) {
    // Each true row adds a single sign to idle probes, which shows that one sign is enough. The
    // dominant row works because the larger of average 2 and dominant 8 is used. Limits count
    // below 99.5 percent, so 99.4 is a sign and 99.5 is treated as unlimited.
    const std::vector<SampleCase> cases{
        {"idle probes", [](TelemetrySample&) {}, false},
        {"requested 7.99", [](TelemetrySample& s) { probes(s).gpuBoostRequestedAvgLevel = 7.99; },
         false},
        {"requested 8.0", [](TelemetrySample& s) { probes(s).gpuBoostRequestedAvgLevel = 8.0; },
         true},
        {"dominant requested 8",
         [](TelemetrySample& s) { probes(s).gpuBoostRequestedDominantLevel = 8; }, true},
        {"thermal warning",
         [](TelemetrySample& s) { s.systemThermalWarning = SystemThermalWarningLevel::warning; },
         true},
        {"thermal crisis",
         [](TelemetrySample& s) { s.systemThermalWarning = SystemThermalWarningLevel::crisis; },
         true},
        {"CPU speed limit", [](TelemetrySample& s) { s.cpuSpeedLimitPct = 80; }, true},
        {"fewer CPUs available", [](TelemetrySample& s) { s.cpuAvailableCPUs = 4; }, true},
        {"all CPUs available", [](TelemetrySample& s) { s.cpuAvailableCPUs = 8; }, false},
        {"graphics limit 99.4", [](TelemetrySample& s) { s.graphicsPerformanceLimitPct = 99.4; },
         true},
        {"graphics limit 99.5", [](TelemetrySample& s) { s.graphicsPerformanceLimitPct = 99.5; },
         false},
        {"performance warning",
         [](TelemetrySample& s) {
             // The code counts only together with the support flag. The two rows that follow drop
             // one half each: code 2 without the flag, and the flag with code 0.
             s.performanceWarningSupported = true;
             s.performanceWarningCode = 2;
         },
         true},
        {"warning code without support", [](TelemetrySample& s) { s.performanceWarningCode = 2; },
         false},
        {"warning code 0",
         [](TelemetrySample& s) {
             s.performanceWarningSupported = true;
             s.performanceWarningCode = 0;
         },
         false},
        {"CLTM constrained", [](TelemetrySample& s) { probes(s).gpuCLTMConstrainedPct = 0.1; },
         true},
        {"CLTM level 1", [](TelemetrySample& s) { probes(s).gpuCLTMLevel = 1; }, true},
        {"power target 50", [](TelemetrySample& s) { probes(s).gpuPowerTargetPct = 50; }, true},
        {"power target 99.5", [](TelemetrySample& s) { probes(s).gpuPowerTargetPct = 99.5; },
         false},
        {"lost performance",
         [](TelemetrySample& s) {
             // The percentage and a real reason are set together; the high-band table shows how
             // each of them fares without the other.
             probes(s).gpuLostPerformancePct = 3;
             probes(s).gpuLostPerformanceReason = "Thermal";
         },
         true},
    };
    for (const auto& c : cases) {
        TelemetrySample s = idleProbeSample();
        c.change(s);
        EXPECT_EQ(Q::gpuHasCredibleThrottleDemand(s, kActiveProcessors), c.expected) << c.label;
    }
}

TEST(HardwareCapabilityQualification, HighBandLearning) {
    // The returned lambda captures both arguments by value because it is stored in the table and
    // runs long after this call has ended; references would dangle by then.
    auto lostPerformance = [](double pct, std::string reason) {
        return [pct, reason](TelemetrySample& s) {
            probes(s).gpuLostPerformancePct = pct;
            probes(s).gpuLostPerformanceReason = reason;
        };
    };
    // Here the base sample qualifies and most rows take away one condition. Lost performance
    // blocks learning only with a real reason: at 5 percent, a reason of none, Invalid or blank
    // still passes despite spaces and capitals, and so does POWER at 0 percent. A power target of
    // 0 passes like 99.5 does, while 99.4 fails.
    const std::vector<SampleCase> cases{
        {"clean top load", [](TelemetrySample&) {}, true},
        {"no utilisation threshold", [](TelemetrySample& s) { s.gpuUtilPct = 0; }, true},
        {"granted 8.49",
         [](TelemetrySample& s) {
             // Both dominant levels drop to 8 because the larger value wins and a higher one would
             // hide the averages. The levels become max(8.5, 8) = 8.5 requested and max(8.49, 8) =
             // 8.49 granted, so the grant falls just short.
             probes(s).gpuBoostRequestedAvgLevel = 8.5;
             probes(s).gpuBoostRequestedDominantLevel = 8;
             probes(s).gpuSoftwareGrantedAvgLevel = 8.49;
             probes(s).gpuSoftwareGrantedDominantLevel = 8;
         },
         false},
        {"requested 8.4",
         [](TelemetrySample& s) {
             // Lowering the dominant level as well makes the requested level max(8.4, 8) = 8.4,
             // which is too low to learn from.
             probes(s).gpuBoostRequestedAvgLevel = 8.4;
             probes(s).gpuBoostRequestedDominantLevel = 8;
         },
         false},
        {"deficit 0.25", [](TelemetrySample& s) { probes(s).gpuGrantDeficitLevel = 0.25; }, true},
        {"deficit 0.26", [](TelemetrySample& s) { probes(s).gpuGrantDeficitLevel = 0.26; }, false},
        {"power target 99.5", [](TelemetrySample& s) { probes(s).gpuPowerTargetPct = 99.5; }, true},
        {"power target 0", [](TelemetrySample& s) { probes(s).gpuPowerTargetPct = 0; }, true},
        {"power target 99.4", [](TelemetrySample& s) { probes(s).gpuPowerTargetPct = 99.4; },
         false},
        {"CLTM level", [](TelemetrySample& s) { probes(s).gpuCLTMLevel = 1; }, false},
        {"CLTM constrained", [](TelemetrySample& s) { probes(s).gpuCLTMConstrainedPct = 2; },
         false},
        {"lost performance, reason none", lostPerformance(5, "  none \n"), true},
        {"lost performance, reason invalid", lostPerformance(5, "Invalid"), true},
        {"lost performance, empty reason", lostPerformance(5, " "), true},
        {"lost performance, real reason", lostPerformance(5, "power"), false},
        {"reason without percentage", lostPerformance(0, "POWER"), true},
        {"GPU clock 0", [](TelemetrySample& s) { s.gpuFreqMHz = 0; }, false},
        {"GPU clock NaN", [](TelemetrySample& s) { s.gpuFreqMHz = kNaN; }, false},
        {"thermal warning",
         [](TelemetrySample& s) { s.systemThermalWarning = SystemThermalWarningLevel::warning; },
         false},
        {"graphics limit", [](TelemetrySample& s) { s.graphicsPerformanceLimitPct = 90; }, false},
        {"scheduler limit", [](TelemetrySample& s) { s.cpuSchedulerLimitPct = 50; }, false},
        {"no probes", [](TelemetrySample& s) { s.experimentalProbes.reset(); }, false},
    };
    for (const auto& c : cases) {
        TelemetrySample s = cleanTopLoadSample();
        c.change(s);
        EXPECT_EQ(Q::qualifiesGPUForHighBandLearning(s, kActiveProcessors), c.expected) << c.label;
    }
}

TEST(HardwareCapabilityQualification, HiddenBudgetConstraint) {
    const GPUGrantedStateTrustCalibration trusted{5, 0, GPUProbeTrustVerdict::trusted};
    const GPUGrantedStateTrustCalibration unknown{2, 0, GPUProbeTrustVerdict::unknown};
    // Builds the one situation that counts as hidden: a top request, a smaller grant and no
    // visible limit. Returning a new sample per call keeps the rows below independent.
    auto shortGrant = [] {
        TelemetrySample s = cleanTopLoadSample();
        probes(s).gpuSoftwareGrantedAvgLevel = 8;
        probes(s).gpuSoftwareGrantedDominantLevel = 8;
        // The deficit is a reading of its own and is not worked out from the two levels, so it has
        // to be set too. 1.0 is enough; the 0.99 row shows that slightly less is not.
        probes(s).gpuGrantDeficitLevel = 1.0;
        return s;
    };
    EXPECT_TRUE(Q::gpuHiddenBudgetConstraintActive(shortGrant(), trusted, kActiveProcessors));
    // The same short grant proves nothing unless the probes have earned trust: an unknown verdict
    // and an absent calibration both switch the check off.
    EXPECT_FALSE(Q::gpuHiddenBudgetConstraintActive(shortGrant(), unknown, kActiveProcessors));
    EXPECT_FALSE(Q::gpuHiddenBudgetConstraintActive(shortGrant(), std::nullopt, kActiveProcessors));

    const std::vector<SampleCase> cases{
        {"deficit 0.99", [](TelemetrySample& s) { probes(s).gpuGrantDeficitLevel = 0.99; }, false},
        {"requested below top",
         [](TelemetrySample& s) {
             // Both levels go down because the larger one is used; lowering just one could leave
             // the request at the top.
             probes(s).gpuBoostRequestedAvgLevel = 7;
             probes(s).gpuBoostRequestedDominantLevel = 7;
         },
         false},
        // A visible limit explains the short grant, so it is not hidden.
        {"graphics limit", [](TelemetrySample& s) { s.graphicsPerformanceLimitPct = 80; }, false},
        {"power target", [](TelemetrySample& s) { probes(s).gpuPowerTargetPct = 60; }, false},
        {"fewer CPUs available", [](TelemetrySample& s) { s.cpuAvailableCPUs = 6; }, false},
    };
    for (const auto& c : cases) {
        TelemetrySample s = shortGrant();
        c.change(s);
        EXPECT_EQ(Q::gpuHiddenBudgetConstraintActive(s, trusted, kActiveProcessors), c.expected)
            << c.label;
    }
}

// One set of readings for the trust check. The deficit is independent of the two levels, so rows
// may combine values that do not add up, such as 9 requested, 8.0 granted and a deficit of 0.25.
struct TrustObservationCase {
    double gpuFreqMHz;
    double referenceMHz;
    double requested;
    double granted;
    double deficit;
    Observation expected;
};

TEST(HardwareCapabilityQualification, GrantedStateTrustObservation) {
    // At full clock and a high request, probes that report a large grant agree with the clock and
    // are coherent. Probes that report almost no grant contradict it: 0.5 granted with a deficit
    // of 8.0 is incoherent, but 0.6 granted or a deficit of 7.9 already gives none. Readings in
    // between, a request of 7.9, or a clock or reference of 0 are no evidence either way.
    const std::vector<TrustObservationCase> cases{
        {1398, 1398, 9, 8.0, 0.25, Observation::coherent},
        {1398, 1398, 9, 0.5, 8.0, Observation::incoherent},
        {1398, 1398, 9, 0.6, 8.0, Observation::none},
        {1398, 1398, 9, 0.5, 7.9, Observation::none},
        {1398, 1398, 9, 9.0, -1.0, Observation::coherent},
        {1398, 1398, 9, 7.9, -1.0, Observation::none},
        {1398, 1398, 9, 7.9, 0.1, Observation::none},
        {1398, 1398, 7.9, 8.0, 0.0, Observation::none},
        // Full clock means within 3 MHz of the reference, with 1 MHz of slack.
        {1394, 1398, 9, 9.0, 0.0, Observation::coherent},
        {1393.9, 1398, 9, 9.0, 0.0, Observation::none},
        {1393.9, 1398, 9, 0.0, 9.0, Observation::none},
        {1, 2.5, 9, 9.0, 0.0, Observation::coherent},
        {1398, 0, 9, 9.0, 0.0, Observation::none},
        {0, 1398, 9, 9.0, 0.0, Observation::none},
    };
    for (const auto& c : cases) {
        TelemetrySample s = cleanTopLoadSample();
        s.gpuFreqMHz = c.gpuFreqMHz;
        probes(s).gpuBoostRequestedAvgLevel = c.requested;
        // With the dominant level at 0 the larger of the two is the average, so the function sees
        // exactly the number in the row. The granted level is handled the same way.
        probes(s).gpuBoostRequestedDominantLevel = 0;
        probes(s).gpuSoftwareGrantedAvgLevel = c.granted;
        probes(s).gpuSoftwareGrantedDominantLevel = 0;
        probes(s).gpuGrantDeficitLevel = c.deficit;
        EXPECT_EQ(Q::classifyGPUGrantedStateTrustObservation(s, c.referenceMHz), c.expected)
            << "clock " << c.gpuFreqMHz << " ref " << c.referenceMHz << " requested " << c.requested
            << " granted " << c.granted << " deficit " << c.deficit;
    }
}

TEST(HardwareCapabilityQualification, TrustVerdictFromCounts) {
    // The rows fit a rule of at least 3 observations on the winning side and a lead of at least 2.
    // So 3 to 1 is trusted, 3 to 2 lacks the lead, 2 to 0 lacks the count, and 9 to 7 is still
    // trusted. Incoherent wins by the same measure, as 1 to 3 shows.
    const std::vector<std::tuple<std::int64_t, std::int64_t, GPUProbeTrustVerdict>> cases{
        {3, 1, GPUProbeTrustVerdict::trusted},    {3, 2, GPUProbeTrustVerdict::unknown},
        {1, 3, GPUProbeTrustVerdict::incoherent}, {5, 5, GPUProbeTrustVerdict::unknown},
        {0, 0, GPUProbeTrustVerdict::unknown},    {2, 0, GPUProbeTrustVerdict::unknown},
        {0, 3, GPUProbeTrustVerdict::incoherent}, {9, 7, GPUProbeTrustVerdict::trusted},
    };
    for (const auto& [coherent, incoherent, expected] : cases) {
        // The old verdict passed in is unknown for each row, so the result has to come from the
        // counts.
        EXPECT_EQ(Q::recomputeGPUGrantedStateTrustVerdict(
                      {coherent, incoherent, GPUProbeTrustVerdict::unknown}),
                  expected)
            << coherent << "/" << incoherent;
    }
    EXPECT_TRUE(isTrusted(GPUProbeTrustVerdict::trusted));
    EXPECT_FALSE(isTrusted(GPUProbeTrustVerdict::incoherent));
}

TEST(HardwareCapabilityQualification, TrustUpdateCountsAndAlwaysRecomputes) {
    // A stale verdict is corrected even by an observation that counts nothing.
    const GPUGrantedStateTrustCalibration stale{3, 1, GPUProbeTrustVerdict::unknown};
    EXPECT_EQ(Q::updatedGPUGrantedStateTrust(stale, Observation::none),
              (GPUGrantedStateTrustCalibration{3, 1, GPUProbeTrustVerdict::trusted}));
    // The second incoherent observation cuts the lead from 2 to 1, so the verdict is unknown.
    EXPECT_EQ(Q::updatedGPUGrantedStateTrust(stale, Observation::incoherent),
              (GPUGrantedStateTrustCalibration{3, 2, GPUProbeTrustVerdict::unknown}));
    // The third coherent observation reaches the needed count, and the verdict changes in the same
    // update.
    EXPECT_EQ(Q::updatedGPUGrantedStateTrust({2, 0, GPUProbeTrustVerdict::unknown},
                                             Observation::coherent),
              (GPUGrantedStateTrustCalibration{3, 0, GPUProbeTrustVerdict::trusted}));
}

TEST(HardwareCapabilityQualification, CPUHighBandAgainstACandidate) {
    using O = Q::CPUHighBandObservation;
    // Against a candidate of 3000, a clock 2 percent higher (3060) replaces it, and one down to 3
    // percent lower (2910) counts as near best; 2909.9 is none. A candidate of 0, NaN or below
    // zero means there is nothing to beat, so 1200 becomes the new candidate.
    const std::vector<std::tuple<double, double, O>> cases{
        {3000, 3060, O::newCandidate(3060)}, {3000, 3059, O::nearBest(3059)},
        {3000, 2910, O::nearBest(2910)},     {3000, 2909.9, O::none()},
        {0, 1200, O::newCandidate(1200)},    {kNaN, 1200, O::newCandidate(1200)},
        {-5, 1200, O::newCandidate(1200)},
    };
    for (const auto& [candidate, clock, expected] : cases) {
        TelemetrySample s = cleanTopLoadSample();
        s.pFreqMHz = clock;
        EXPECT_EQ(Q::classifyCPUHighBandObservation(s, candidate, kActiveProcessors), expected)
            << "candidate " << candidate << " clock " << clock;
    }
    // Equality looks at the clock as well as the kind, which the table above relies on when it
    // compares whole observations.
    EXPECT_NE(O::nearBest(3000), O::nearBest(3001));
    EXPECT_NE(O::nearBest(3000), O::newCandidate(3000));
}

TEST(HardwareCapabilityQualification, CPUHighBandIgnoresLimitedOrIdleSamples) {
    // True in this table means that the sample is ignored. The clean row is the control: without
    // it, a function that returned none for everything would pass the other rows but the 99.5 one.
    const std::vector<SampleCase> cases{
        {"clean", [](TelemetrySample&) {}, false},
        {"speed limit 99.4", [](TelemetrySample& s) { s.cpuSpeedLimitPct = 99.4; }, true},
        {"speed limit 99.5", [](TelemetrySample& s) { s.cpuSpeedLimitPct = 99.5; }, false},
        {"scheduler limit", [](TelemetrySample& s) { s.cpuSchedulerLimitPct = 70; }, true},
        {"fewer CPUs available", [](TelemetrySample& s) { s.cpuAvailableCPUs = 7; }, true},
        {"utilisation 24", [](TelemetrySample& s) { s.cpuUtilPct = 24; }, true},
        {"P clock 0", [](TelemetrySample& s) { s.pFreqMHz = 0; }, true},
        {"thermal warning",
         [](TelemetrySample& s) { s.systemThermalWarning = SystemThermalWarningLevel::warning; },
         true},
        {"graphics limit", [](TelemetrySample& s) { s.graphicsPerformanceLimitPct = 50; }, true},
        {"performance warning",
         [](TelemetrySample& s) {
             s.performanceWarningSupported = true;
             s.performanceWarningCode = 1;
         },
         true},
    };
    for (const auto& c : cases) {
        TelemetrySample s = cleanTopLoadSample();
        c.change(s);
        // A candidate of 0 lets any usable clock become a new candidate, so none can come only
        // from the limit or idleness set by the row and not from a clock that is too low.
        const bool isNone = Q::classifyCPUHighBandObservation(s, 0, kActiveProcessors) ==
                            Q::CPUHighBandObservation::none();
        EXPECT_EQ(isNone, c.expected) << c.label;
    }
}

}  // namespace
}  // namespace ordax
