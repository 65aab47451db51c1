/*
 * Checks how a CPU or GPU clock is judged to be held down, and whether heat can plausibly explain
 * it. With a tracker the signals take the strict path, which measures against the calibration's
 * learnt clocks once there is enough evidence; without one they take the legacy path, which uses
 * the reference model or the device's own readings. An evaluation carries a flag, the current
 * clock, a floor and a reference, and leaves empty what is not known. The near-full history builds
 * up as samples are judged, so the order and timestamps of the calls matter. The last tests cover
 * the check after a recovery and held warnings.
 */
#include "control_loop/StrictClockThrottleSignals.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "control_loop/EstimatorFixtures.hpp"
#include "shared/Defaults.hpp"

namespace ordax {
namespace {

using test::at;
using test::calmSample;

// GoogleTest builds a new fixture for each test, so the flags, the calibration and the near-full
// history start over there; within one test they carry on from call to call.
struct SignalFixture : ::testing::Test {
    // Chooses the path: true for the strict signals, false for the legacy ones.
    bool hasTracker = true;
    std::optional<HardwareCapabilityCalibration> calibration = readyCalibration();
    bool hasLearnedReferenceModel = false;
    LearnedModel model = Defaults::defaultModel();
    std::optional<AdaptiveControllerParameters> parameters;
    std::optional<ThrottleBoundaryEstimate> boundary;
    std::optional<ControlContextSnapshot> snapshot;
    ControlContextWindow window;
    // The signals write to this one, unlike the values that go in through inputs(). Emptying it
    // makes the next sample the first of a new history.
    NearFullClockWindows nearFull;

    // The evidence counts are exactly what the strict signals ask for, 3 for the CPU and 4 for the
    // GPU, so taking one away silences the signal.
    static HardwareCapabilityCalibration readyCalibration() {
        HardwareCapabilityCalibration c;
        c.cpu.learnedHighQualifiedMHz = 4000;
        c.cpu.readinessEvidenceCount = 3;
        c.gpu.learnedHighQualifiedMHz = 1300;
        c.gpu.readinessEvidenceCount = 4;
        return c;
    }

    ClockThrottleInputs inputs() const {
        return {hasTracker, calibration, hasLearnedReferenceModel, model, parameters, boundary,
                snapshot,   window};
    }

    CPUClockThrottleEvaluation cpu(const TelemetrySample& s) {
        return strictCPUClockThrottleSignal(nearFull, inputs(), s);
    }
    GPUClockThrottleEvaluation gpu(const TelemetrySample& s) {
        return strictGPUClockThrottleSignal(nearFull, inputs(), s);
    }

    // A fully loaded CPU that carries the load, its clock a quarter under the
    // learnt 4000 MHz, with a system thermal warning to make it plausible.
    static TelemetrySample cpuThrottled(double seconds = 0) {
        TelemetrySample s = calmSample(seconds);
        // The CPU carries the load by all three signs that the signal accepts: 95 % against 10 %,
        // 30 W against 3 W, and 75 % of the total power.
        s.cpuUtilPct = 95;
        s.gpuUtilPct = 10;
        s.cpuPowerW = 30;
        s.gpuPowerW = 3;
        s.totalPowerW = 40;
        // Under the floor of 0.88 × 4000 = 3520 MHz.
        s.pFreqMHz = 3000;
        s.systemThermalWarning = SystemThermalWarningLevel::warning;
        return s;
    }

    // A GPU at full load far under its learnt 1300 MHz.
    static TelemetrySample gpuThrottled(double seconds) {
        TelemetrySample s = calmSample(seconds);
        s.gpuUtilPct = 99;
        // Low enough for both GPU floors used with this sample: the usual 1288 MHz and the 910 MHz
        // of a learnt ratio of 0.7.
        s.gpuFreqMHz = 900;
        s.gpuMaxFreqMHz = 1300;
        s.systemThermalWarning = SystemThermalWarningLevel::warning;
        return s;
    }
};

TEST_F(SignalFixture, WithATrackerButNoCalibrationOnlyTheCurrentClocksAreKnown) {
    calibration.reset();
    const TelemetrySample s = gpuThrottled(0);
    // The fields are the flag, the current clock, the floor and the reference. With no calibration
    // there is nothing to judge against, so the last two stay empty and the flag stays false.
    EXPECT_EQ(cpu(cpuThrottled()),
              (ClockThrottleEvaluation{false, 3000, std::nullopt, std::nullopt}));
    EXPECT_EQ(gpu(s), (ClockThrottleEvaluation{false, 900, std::nullopt, std::nullopt}));
}

TEST_F(SignalFixture, WithoutATrackerTheLegacySignalsJudgeAgainstTheReferenceModel) {
    hasTracker = false;
    calibration.reset();
    hasLearnedReferenceModel = true;  // baseline 4000 MHz
    const CPUClockThrottleEvaluation c = cpu(cpuThrottled());
    EXPECT_TRUE(c.isThrottled);
    EXPECT_EQ(c.referenceMaxMHz, 4000);
    EXPECT_DOUBLE_EQ(*c.floorMHz, 3520);

    // Not learnt: only the CPU's own near-full clock is the reference.
    hasLearnedReferenceModel = false;
    // Drops what the first call left in the history, so that the second is judged by its own clock
    // alone.
    nearFull = {};
    // The 3000 MHz is its own reference and puts the floor at 2640 MHz, so the clock cannot be
    // under it.
    EXPECT_EQ(cpu(cpuThrottled()), (ClockThrottleEvaluation{false, 3000, 0.88 * 3000, 3000}));
}

TEST_F(SignalFixture, StrictCPUNeedsThreeReadinessObservationsAndFullLoad) {
    calibration->cpu.readinessEvidenceCount = 2;
    EXPECT_FALSE(cpu(cpuThrottled()).isThrottled);
    // Too little evidence withholds the floor as well as the flag, so no limit is reported that
    // the calibration cannot yet support.
    EXPECT_FALSE(cpu(cpuThrottled()).floorMHz);
    calibration->cpu.readinessEvidenceCount = 3;
    const CPUClockThrottleEvaluation ready = cpu(cpuThrottled());
    EXPECT_TRUE(ready.isThrottled);
    EXPECT_EQ(ready.referenceMaxMHz, 4000);
    EXPECT_DOUBLE_EQ(*ready.floorMHz, 3520);

    TelemetrySample light = cpuThrottled();
    // Just short of the load required. The clock is still reported, but the floor and the
    // reference are left out although the calibration is ready.
    light.cpuUtilPct = 69.9;
    EXPECT_EQ(cpu(light), (ClockThrottleEvaluation{false, 3000, std::nullopt, std::nullopt}));
}

TEST_F(SignalFixture, AGPUBoundLoadNeverFiresTheCPUSignal) {
    TelemetrySample gpuBound = cpuThrottled();
    // Far under the 3520 MHz floor, and 80 % is load enough, so the signal stays quiet purely
    // because the GPU carries the load.
    gpuBound.pFreqMHz = 1000;
    gpuBound.cpuUtilPct = 80;
    gpuBound.gpuUtilPct = 99;
    gpuBound.cpuPowerW = 5;
    gpuBound.gpuPowerW = 20;
    gpuBound.totalPowerW = 30;  // the CPU draws a sixth
    EXPECT_FALSE(cpu(gpuBound).isThrottled);

    // Any one sign that the CPU carries the load is enough.
    const struct {
        const char* name;
        void (*change)(TelemetrySample&);
    } cases[]{
        {"GPU load 10 points under the CPU's", [](TelemetrySample& s) { s.gpuUtilPct = 70; }},
        {"GPU power not above the CPU's", [](TelemetrySample& s) { s.gpuPowerW = 5; }},
        {"CPU power 30 % of the total", [](TelemetrySample& s) { s.totalPowerW = 16; }},
    };
    for (const auto& c : cases) {
        // One field differs from the GPU-bound sample, so that sign alone turns the result: 70 is
        // 10 points under 80, 5 W equals 5 W, and 5 W of 16 W is about 31 %.
        TelemetrySample s = gpuBound;
        c.change(s);
        EXPECT_TRUE(cpu(s).isThrottled) << c.name;
    }
}

TEST_F(SignalFixture, StrictGPUFiresOnlyOnTheFourthNearFullSampleWithinAMinute) {
    EXPECT_FALSE(gpu(gpuThrottled(0)).isThrottled);
    EXPECT_FALSE(gpu(gpuThrottled(10)).isThrottled);
    EXPECT_FALSE(gpu(gpuThrottled(20)).isThrottled);
    const GPUClockThrottleEvaluation fourth =
        gpu(gpuThrottled(60));  // the first is exactly 60 s old
    EXPECT_TRUE(fourth.isThrottled);
    EXPECT_EQ(fourth.referenceMaxMHz, 1300);
    // 12 MHz under the learnt 1300 MHz, as long as no learnt ratio takes its place.
    EXPECT_EQ(fourth.floorMHz, 1288);

    // Without this the samples of the first run would still count towards the four.
    nearFull = {};
    gpu(gpuThrottled(0));
    gpu(gpuThrottled(10));
    gpu(gpuThrottled(20));
    EXPECT_FALSE(gpu(gpuThrottled(60.5)).isThrottled) << "the first has aged out";
}

TEST_F(SignalFixture, StrictGPUNeedsThisTickNearFullAndFourReadinessObservations) {
    for (int i = 0; i < 4; ++i) {
        gpu(gpuThrottled(i));
    }
    // The history already holds four samples, but the present tick has to be near full too. At
    // 94.9 % it is not, so even 300 MHz yields nothing but the clock.
    TelemetrySample almost = gpuThrottled(4);
    almost.gpuUtilPct = 94.9;
    almost.gpuFreqMHz = 300;
    EXPECT_EQ(gpu(almost), (ClockThrottleEvaluation{false, 300, std::nullopt, std::nullopt}));

    // The history is long enough by now, so the readiness count alone decides.
    calibration->gpu.readinessEvidenceCount = 3;
    EXPECT_FALSE(gpu(gpuThrottled(5)).isThrottled);
    calibration->gpu.readinessEvidenceCount = 4;
    EXPECT_TRUE(gpu(gpuThrottled(6)).isThrottled);
}

TEST_F(SignalFixture, LearntGPUFloorRatioLowersTheFloor) {
    parameters = AdaptiveControllerParameters{};
    parameters->strictGPUClockFloorRatio = 0.7;  // 910 MHz, under 1288
    // Three samples fill the history, so that the next one is the fourth and can fire.
    for (int i = 0; i < 3; ++i) {
        gpu(gpuThrottled(i));
    }
    const GPUClockThrottleEvaluation e = gpu(gpuThrottled(3));
    EXPECT_DOUBLE_EQ(*e.floorMHz, 910);
    EXPECT_TRUE(e.isThrottled);  // 900 + 1 < 910

    // A ratio of 0 or less would put the floor at or below zero, and 1 would put it at the
    // reference itself, so these values count as not learnt.
    for (const double unusable : {0.0, 1.0, -0.2}) {
        parameters->strictGPUClockFloorRatio = unusable;
        EXPECT_FALSE(strictGPUClockFloorRatio(parameters)) << unusable;
    }
}

TEST_F(SignalFixture, LegacyGPUUnderNearFullLoadReportsNoClocksAtAll) {
    hasTracker = false;
    TelemetrySample s = gpuThrottled(0);
    // Here the paths differ: under near-full load the strict signal still reports the current
    // clock, while the legacy one returns an evaluation with nothing in it.
    s.gpuUtilPct = 94;
    EXPECT_EQ(gpu(s), ClockThrottleEvaluation{});

    // At full load the sample's own maximum is a reference even before any history.
    const GPUClockThrottleEvaluation full = gpu(gpuThrottled(1));
    // A single sample is enough on the legacy path, where the strict signal waits for the fourth.
    EXPECT_TRUE(full.isThrottled);
    EXPECT_EQ(full.referenceMaxMHz, 1300);
}

TEST_F(SignalFixture, UnusableClocksGiveNoValues) {
    TelemetrySample s = cpuThrottled();
    // Zero means no reading, not a very slow clock. Taken as a clock it would lie under any floor,
    // so both paths return an empty evaluation.
    s.pFreqMHz = 0;
    s.gpuFreqMHz = 0;
    EXPECT_EQ(cpu(s), ClockThrottleEvaluation{});
    EXPECT_EQ(gpu(s), ClockThrottleEvaluation{});
    hasTracker = false;
    EXPECT_EQ(cpu(s), ClockThrottleEvaluation{});
    EXPECT_EQ(gpu(s), ClockThrottleEvaluation{});
    // The zero must not enter the near-full history either, where it would pass for a clock seen
    // at full load.
    EXPECT_TRUE(nearFull.cpu.empty());
}

TEST_F(SignalFixture, OnsetFloorSitsTenDegreesAboveTheQuietSoCWithinTheBoundaryBand) {
    boundary = ThrottleBoundaryEstimate{.meanTempC = 96,
                                        .p10TempC = 95,
                                        .p50TempC = 96,
                                        .uncertaintyC = 1,
                                        .sampleCount = 10,
                                        .updatedAt = {}};
    const struct {
        double coolestSoC;
        double floor;
    } cases[]{
        {45, 81},  // min(81, 45) + 10 = 55, raised to 95 - 14
        {85, 91},  // min(81, 85) + 10 = 91, under the 93 cap
    };
    for (const auto& c : cases) {
        // Otherwise the 45 °C of the first row would stay the coolest reading, and the second row
        // would give 81 as well.
        window.clear();
        TelemetrySample s = calmSample(0);
        s.socTempC = c.coolestSoC;
        appendControlContextSample(window, ControlContextSample::from(s));
        // The second row proves this: a zero taken as a reading would give 0 + 10, raised to 81,
        // and not 91.
        s.socTempC = 0;  // no reading: passed over
        appendControlContextSample(window, ControlContextSample::from(s));
        EXPECT_DOUBLE_EQ(performanceThrottleThermalOnsetFloorC(inputs(), calmSample(1)), c.floor)
            << c.coolestSoC;
    }
    // A held snapshot's quiet SoC lowers the base further.
    snapshot = ControlContextSnapshot{.quiescentSoCTempC = 70,
                                      .quiescentTotalPowerW = 8,
                                      .recentCoolingEfficiency = 0,
                                      .contextConfidence = 1,
                                      .updatedAt = {}};
    // The window still holds the 85 °C of the last row, but the snapshot's 70 °C is cooler: 70 +
    // 10 = 80, raised to the lower edge of 81.
    EXPECT_DOUBLE_EQ(performanceThrottleThermalOnsetFloorC(inputs(), calmSample(1)), 81);

    // Without any window entry, the sample's own SoC, and the learnt 90 °C boundary.
    window.clear();
    snapshot.reset();
    boundary.reset();
    TelemetrySample warm = calmSample(1);
    warm.socTempC = 70;
    // 70 + 10 = 80, which the band around the 90 °C boundary leaves as it is.
    EXPECT_DOUBLE_EQ(performanceThrottleThermalOnsetFloorC(inputs(), warm), 80);
}

TEST_F(SignalFixture, ThermalPlausibilityAcceptsAnySystemSignOrATemperatureAtTheOnset) {
    // No window and no boundary estimate: the onset is 80 °C for a sample at 70 °C SoC.
    const struct {
        const char* name;
        void (*change)(TelemetrySample&);
        bool plausible;
    } cases[]{
        {"cool and calm", [](TelemetrySample&) {}, false},
        {"system thermal warning",
         [](TelemetrySample& s) { s.systemThermalWarning = SystemThermalWarningLevel::warning; },
         true},
        {"system thermal crisis",
         [](TelemetrySample& s) { s.systemThermalWarning = SystemThermalWarningLevel::crisis; },
         true},
        {"CPU speed limit", [](TelemetrySample& s) { s.cpuSpeedLimitPct = 80; }, true},
        {"graphics limit 99.4", [](TelemetrySample& s) { s.graphicsPerformanceLimitPct = 99.4; },
         true},
        {"graphics limit 99.5", [](TelemetrySample& s) { s.graphicsPerformanceLimitPct = 99.5; },
         false},
        {"serious pressure",
         [](TelemetrySample& s) { s.thermalState = ThermalPressureLevel::serious; }, true},
        {"fair pressure", [](TelemetrySample& s) { s.thermalState = ThermalPressureLevel::fair; },
         false},
        {"GPU at the onset", [](TelemetrySample& s) { s.gpuTempC = 80; }, true},
        {"CPU just under the onset", [](TelemetrySample& s) { s.cpuTempC = 79.9; }, false},
    };
    for (const auto& c : cases) {
        TelemetrySample s = calmSample(0);
        // Fixes the onset at 70 + 10 = 80 °C before the row makes its change, so the GPU at 80 °C
        // just meets it and the CPU at 79.9 °C just misses it.
        s.socTempC = 70;
        c.change(s);
        EXPECT_EQ(performanceThrottleThermallyPlausible(inputs(), s), c.plausible) << c.name;
    }
}

TEST(PostRecoveryProbeTest, ClocksCountAsRecoveredUnlessOneIsUnderItsFloor) {
    const ClockThrottleEvaluation cpuUnder{false, 3000, 3520, 4000};
    const ClockThrottleEvaluation cpuBack{false, 3900, 3520, 4000};
    const ClockThrottleEvaluation gpuUnder{true, 1200, std::nullopt, 1300};  // floor not consulted
    const ClockThrottleEvaluation gpuBack{true, 1295, 1288, 1300};  // its own flag not consulted
    const ClockThrottleEvaluation unknown{};
    // One clock under its floor is enough to deny recovery. The CPU's 3000 MHz is under the floor
    // it carries; the GPU's 1200 MHz is held against 1288 MHz, derived from its 1300 MHz
    // reference.
    EXPECT_FALSE(
        performanceThrottleRecoveredForPostRecoveryProbe({cpuUnder, gpuBack}, std::nullopt));
    EXPECT_FALSE(
        performanceThrottleRecoveredForPostRecoveryProbe({cpuBack, gpuUnder}, std::nullopt));
    EXPECT_TRUE(performanceThrottleRecoveredForPostRecoveryProbe({cpuBack, gpuBack}, std::nullopt));
    // With no clock and no floor nothing can be shown to be too low, so missing readings do not
    // hold the recovery back.
    EXPECT_TRUE(performanceThrottleRecoveredForPostRecoveryProbe({unknown, unknown}, std::nullopt));
    // A learnt ratio of 0.9 puts the GPU floor at 1170 MHz: 1200 is back.
    EXPECT_TRUE(gpuClockRecoveredForPostRecoveryProbe(gpuUnder, 0.9));
}

TEST(HeldEvaluationTest, AHeldWarningKeepsItsChannelThrottled) {
    const PerformanceThrottleEvaluation raw{{false, 3900, 3520, 4000}, {false, 1290, 1288, 1300}};
    ThrottleAssessment assessment;
    assessment.strictGPUClockThrottleActive = true;
    // The raw GPU clock of 1290 MHz is above its floor and not flagged, so the flag comes from the
    // assessment alone. The measured clock is kept, and the CPU, whose warning is not held, keeps
    // its raw flag.
    const PerformanceThrottleEvaluation held = raw.heldBy(assessment);
    EXPECT_FALSE(held.cpu.isThrottled);
    EXPECT_TRUE(held.gpu.isThrottled);
    EXPECT_EQ(held.gpu.currentMHz, 1290);
}

}  // namespace
}  // namespace ordax
