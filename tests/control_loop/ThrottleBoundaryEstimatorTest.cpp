/*
 * Checks how the temperature at which throttling begins is learned from telemetry, and how the
 * quiet state of the machine is summarised for that purpose. The fixture drives one estimator
 * through a growing context window: thermal pressure or a lasting clock droop adds an observation,
 * and the observations yield percentiles, a mean and an uncertainty. An event comes out when the
 * estimate has changed enough. The remaining tests call the announcement rule, the seeding and the
 * snapshot builder directly, with values chosen on both sides of each limit.
 */
#include "control_loop/ThrottleBoundaryEstimator.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "control_loop/EstimatorFixtures.hpp"
#include "shared/Defaults.hpp"

namespace ordax {
namespace {

using test::at;
using test::calmSample;

// The live loop's order: the tick's entry joins the window before the estimator
// runs, and the snapshot of the previous tick is the held one.
struct BoundaryFixture : ::testing::Test {
    ManualClock clock;
    LearnedModel model = Defaults::defaultModel();  // learnt throttle at 90 °C
    ControlContextWindow window;
    ThrottleBoundaryEstimator estimator;
    std::optional<ControlContextSnapshot> snapshot;
    std::vector<RuntimeEvent> events;

    // The clock stands still here, so the spacings tested below can only come from the samples'
    // own times.
    void tick(const TelemetrySample& sample) {
        appendControlContextSample(window, ControlContextSample::from(sample));
        if (auto event =
                updateThrottleBoundaryEstimate(estimator, sample, window, model, snapshot, clock)) {
            events.push_back(*event);
        }
    }

    // Serious thermal pressure at the given hot temperature: always a signal.
    static TelemetrySample pressured(double seconds, double hotC) {
        TelemetrySample s = calmSample(seconds);
        s.thermalState = ThermalPressureLevel::serious;
        s.cpuTempC = hotC;
        return s;
    }

    // Full CPU load, clock 25 % under the learnt baseline, 60 W, hot: a droop
    // tick without any pressure.
    static TelemetrySample drooping(double seconds, double hotC = 88) {
        // The droop is 1 - 3000 / 4000 = 0.25, well over the 0.12 that counts, and 95 % load, 60 W
        // and 88 °C meet the other conditions of the streak.
        TelemetrySample s = calmSample(seconds);
        s.cpuUtilPct = 95;
        s.pFreqMHz = 3000;  // 4000 MHz baseline
        s.totalPowerW = 60;
        s.cpuTempC = hotC;
        return s;
    }

    std::size_t observationCount() const { return estimator.throttleBoundaryObservations.size(); }
};

TEST_F(BoundaryFixture, FirstObservationGivesAnEstimateAndAnnouncesIt) {
    // Floor: max(78.456 - 8, 90 - 18, 48 + 18) = 72, below the observation.
    tick(pressured(0, 78.456));

    ASSERT_TRUE(estimator.throttleBoundaryEstimate);
    const ThrottleBoundaryEstimate& e = *estimator.throttleBoundaryEstimate;
    EXPECT_EQ(e.sampleCount, 1);
    EXPECT_DOUBLE_EQ(e.p10TempC, 78.456);
    EXPECT_DOUBLE_EQ(e.p50TempC, 78.456);
    EXPECT_DOUBLE_EQ(e.meanTempC, 78.456);
    EXPECT_DOUBLE_EQ(e.uncertaintyC, 2.2);
    EXPECT_EQ(e.updatedAt, at(0));

    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message,
              "Adaptive boundary updated: P10 78.46C, uncertainty 2.20C (1 samples)");
    EXPECT_EQ(events[0].type, RuntimeEventType::boundaryUpdated);
    EXPECT_EQ(events[0].level, EventLevel::info);
    EXPECT_EQ(events[0].timestamp, clock.now());
}

TEST_F(BoundaryFixture, ObservationIsRaisedToTheFloor) {
    // A hot temperature under the learnt throttle temperature - 18 records the floor.
    tick(pressured(0, 60));
    // The floor's three terms are 60 - 8 = 52, 90 - 18 = 72 and 48 + 18 = 66. The largest wins, so
    // 72 is stored instead of 60.
    ASSERT_EQ(observationCount(), 1u);
    EXPECT_DOUBLE_EQ(estimator.throttleBoundaryObservations[0], 72);
}

TEST_F(BoundaryFixture, PressureObservationsAreSpacedThreeQuarterSeconds) {
    tick(pressured(0, 80));
    // A non-zero count is planted so that the reset shows: the tick at 0.5 s comes too early to be
    // recorded but still sets the count to zero.
    estimator.ticksSinceBoundarySignal = 7;
    tick(pressured(0.5, 80));
    EXPECT_EQ(observationCount(), 1u);
    EXPECT_EQ(estimator.ticksSinceBoundarySignal, 0);  // a signal, if not recorded
    tick(pressured(0.75, 80));
    EXPECT_EQ(observationCount(), 2u);
    EXPECT_EQ(estimator.boundaryLastObservationAt, at(0.75));
}

TEST_F(BoundaryFixture, DroopRecordsOnTheFourthConsecutiveTickAndThenEveryFiveSeconds) {
    for (int i = 0; i < 3; ++i) {
        tick(drooping(i * 0.25));
    }
    EXPECT_EQ(estimator.boundaryDroopStreak, 3);
    EXPECT_EQ(observationCount(), 0u);
    EXPECT_FALSE(estimator.throttleBoundaryEstimate);
    EXPECT_TRUE(events.empty());

    tick(drooping(0.75));
    EXPECT_EQ(observationCount(), 1u);

    // This tick comes 4.95 s after the observation, too early, and the next one exactly 5 s after
    // it. Recording leaves the streak running; if it started again from zero, these two ticks
    // could not reach four.
    tick(drooping(5.7));
    EXPECT_EQ(observationCount(), 1u);
    tick(drooping(5.75));
    EXPECT_EQ(observationCount(), 2u);
}

// Each case moves one value just past its limit and must bring the streak back to 0, not merely
// stop it from growing. For the clock, 1 - 3530 / 4000 = 0.1175 is under 0.12.
TEST_F(BoundaryFixture, DroopStreakNeedsEveryCondition) {
    const struct {
        const char* name;
        void (*spoil)(TelemetrySample&);
    } cases[]{
        {"utilisation 69.9 %", [](TelemetrySample& s) { s.cpuUtilPct = 69.9; }},
        {"power under 45 W", [](TelemetrySample& s) { s.totalPowerW = 44.9; }},
        {"clock droop under 0.12", [](TelemetrySample& s) { s.pFreqMHz = 3530; }},
        {"hot temperature under the floor", [](TelemetrySample& s) { s.cpuTempC = 71.9; }},
    };
    for (const auto& c : cases) {
        // Without this, the streak and the window entries of one case would carry over into the
        // next, whose sample times start again at 0.
        estimator = {};
        window.clear();
        tick(drooping(0));
        tick(drooping(0.25));
        EXPECT_EQ(estimator.boundaryDroopStreak, 2) << c.name;
        TelemetrySample spoilt = drooping(0.5);
        c.spoil(spoilt);
        tick(spoilt);
        EXPECT_EQ(estimator.boundaryDroopStreak, 0) << c.name;
    }
}

TEST_F(BoundaryFixture, KeepsTheNewest64Observations) {
    // One second between samples exceeds the 0.75 s spacing, so all 65 are recorded. The oldest,
    // 80, then drops out, which leaves 80.1 to 86.4.
    for (int i = 0; i < 65; ++i) {
        tick(pressured(i, 80 + 0.1 * i));
    }
    ASSERT_EQ(observationCount(), 64u);
    EXPECT_DOUBLE_EQ(estimator.throttleBoundaryObservations.front(), 80.1);
    EXPECT_DOUBLE_EQ(estimator.throttleBoundaryObservations.back(), 86.4);
    EXPECT_EQ(estimator.throttleBoundaryEstimate->sampleCount, 64);
}

TEST_F(BoundaryFixture, UncertaintyGrowsWithTicksWithoutASignalUpToTwoDegrees) {
    tick(pressured(0, 80));
    // One observation gives 2.2, and a quiet tick adds 1/180: 90 ticks make 2.7 and 360 make 4.2.
    // The added part stops at 2, so 720 ticks give 4.2 as well.
    const struct {
        int quietTicks;
        double uncertainty;
    } cases[]{{90, 2.7}, {180, 3.2}, {360, 4.2}, {720, 4.2}};
    for (const auto& c : cases) {
        // The tick itself adds one, hence the count is planted one short.
        estimator.ticksSinceBoundarySignal = c.quietTicks - 1;
        tick(calmSample(1));
        EXPECT_EQ(estimator.ticksSinceBoundarySignal, c.quietTicks);
        EXPECT_NEAR(estimator.throttleBoundaryEstimate->uncertaintyC, c.uncertainty, 1e-12)
            << c.quietTicks;
    }
}

TEST_F(BoundaryFixture, EstimateOrdersItsPercentilesAboveTheFloor) {
    // Planted directly, since a tick would raise 70 to the floor before storing it. The mean still
    // uses the stored 70, as 862 / 10 = 86.2 shows; with 72 it would be 86.4.
    estimator.throttleBoundaryObservations = {70, 80, 82, 84, 86, 88, 90, 92, 94, 96};
    estimator.boundaryLastObservationAt = at(0);
    tick(calmSample(1));
    const ThrottleBoundaryEstimate& e = *estimator.throttleBoundaryEstimate;
    EXPECT_DOUBLE_EQ(e.p10TempC, 72);  // 70 raised to the floor
    EXPECT_DOUBLE_EQ(e.p50TempC, 86);  // index 4 of 10
    EXPECT_DOUBLE_EQ(e.meanTempC, 86.2);
}

TEST(ThrottleBoundaryAnnouncementTest, AnnouncesOnlyChangesOfSizeBetweenTwoTicks) {
    const ThrottleBoundaryEstimate previous{.meanTempC = 90,
                                            .p10TempC = 88,
                                            .p50TempC = 90,
                                            .uncertaintyC = 2,
                                            .sampleCount = 10,
                                            .updatedAt = {}};
    // The limits are 0.6 for P10, 0.5 for the uncertainty and 4 more observations, and reaching
    // one of them is enough. For the first two a fall counts like a rise, as the negative moves
    // show.
    const struct {
        const char* name;
        double p10Move;
        double uncertaintyMove;
        std::int64_t countMove;
        bool announced;
    } cases[]{
        {"unchanged", 0, 0, 0, false},
        {"P10 moved 0.59", 0.59, 0, 0, false},
        {"P10 moved 0.6", 0.6, 0, 0, true},
        {"P10 fell 0.6", -0.6, 0, 0, true},
        {"uncertainty moved 0.49", 0, 0.49, 0, false},
        {"uncertainty moved 0.5", 0, -0.5, 0, true},
        {"three more observations", 0, 0, 3, false},
        {"four more observations", 0, 0, 4, true},
    };
    for (const auto& c : cases) {
        ThrottleBoundaryEstimate next = previous;
        next.p10TempC += c.p10Move;
        next.uncertaintyC += c.uncertaintyMove;
        next.sampleCount += c.countMove;
        EXPECT_EQ(shouldEmitBoundaryUpdate(previous, next), c.announced) << c.name;
    }
    EXPECT_TRUE(shouldEmitBoundaryUpdate(std::nullopt, previous));
}

TEST(ThrottleBoundarySeedTest, SeedReplacesTheObservationsByTheMedian) {
    ThrottleBoundaryEstimator estimator;
    estimator.throttleBoundaryObservations = {80, 81, 82};
    const ThrottleBoundaryEstimate seeded{.meanTempC = 93,
                                          .p10TempC = 91,
                                          .p50TempC = 92.5,
                                          .uncertaintyC = 1.5,
                                          .sampleCount = 30,
                                          .updatedAt = {}};
    estimator.seed(seeded);
    // The three old observations give way to a single one, the seed's P50 of 92.5, while the
    // estimate is stored as given, its count of 30 included.
    EXPECT_EQ(estimator.throttleBoundaryObservations, std::vector<double>{92.5});
    EXPECT_EQ(estimator.throttleBoundaryEstimate, seeded);
}

TEST(ControlContextSnapshotTest, WithoutQuietEntriesFallsBackToTheSampleBounded) {
    TelemetrySample busy = calmSample(0);
    busy.cpuUtilPct = 80;
    busy.socTempC = 70;
    busy.totalPowerW = 40;
    ControlContextWindow window;
    appendControlContextSample(window, ControlContextSample::from(busy));

    // A load of 80 % is not quiet, so the window offers nothing. With no held snapshot either, the
    // sample's own 70 °C and 40 W are used, cut to the bounds 62 and 18.
    const ControlContextSnapshot fresh =
        buildControlContextSnapshot(busy, 0, window, std::nullopt, 0);
    EXPECT_EQ(fresh.quiescentSoCTempC, 62);
    EXPECT_EQ(fresh.quiescentTotalPowerW, 18);

    // A held snapshot takes precedence over the sample, so its 51 and 9 are carried on unchanged.
    const ControlContextSnapshot held{.quiescentSoCTempC = 51,
                                      .quiescentTotalPowerW = 9,
                                      .recentCoolingEfficiency = 0,
                                      .contextConfidence = 0,
                                      .updatedAt = {}};
    const ControlContextSnapshot carried = buildControlContextSnapshot(busy, 0, window, held, 0);
    EXPECT_EQ(carried.quiescentSoCTempC, 51);
    EXPECT_EQ(carried.quiescentTotalPowerW, 9);
}

TEST(ControlContextSnapshotTest, QuietLevelIsThe30thPercentileOfTheQuietEntries) {
    ControlContextWindow window;
    for (int i = 0; i < 10; ++i) {
        TelemetrySample s = calmSample(i);
        s.socTempC = 40 + i;              // 40 .. 49
        s.totalPowerW = 5 + i;            // 5 .. 14
        s.cpuUtilPct = i == 9 ? 31 : 30;  // the last one is busy
        appendControlContextSample(window, ControlContextSample::from(s));
    }
    const ControlContextSnapshot snapshot =
        buildControlContextSnapshot(calmSample(10), 0, window, std::nullopt, 0);
    // Nine quiet entries: index 0.3 x 8 = 2.
    EXPECT_EQ(snapshot.quiescentSoCTempC, 42);
    EXPECT_EQ(snapshot.quiescentTotalPowerW, 7);
    // The time is that of the sample passed in, at 10 s, not that of the newest window entry, at 9
    // s.
    EXPECT_EQ(snapshot.updatedAt, at(10));
}

TEST(ControlContextSnapshotTest, CoolingEfficiencyDividesTheSlopeByAtLeastOneWatt) {
    const ControlContextWindow window = test::calmWindow(4);
    TelemetrySample s = calmSample(1);
    // At 0 W the result is 0 rather than the bare slope. At 0.5 W the divisor is raised to 1,
    // which gives 0.2; at 4 W it is 0.2 / 4 = 0.05.
    s.totalPowerW = 0;
    EXPECT_EQ(buildControlContextSnapshot(s, 0.2, window, std::nullopt, 0).recentCoolingEfficiency,
              0);
    s.totalPowerW = 0.5;
    EXPECT_DOUBLE_EQ(
        buildControlContextSnapshot(s, 0.2, window, std::nullopt, 0).recentCoolingEfficiency, 0.2);
    s.totalPowerW = 4;
    EXPECT_DOUBLE_EQ(
        buildControlContextSnapshot(s, 0.2, window, std::nullopt, 0).recentCoolingEfficiency, 0.05);
}

TEST(ControlContextSnapshotTest, ConfidenceWeighsObservationsAndQuietEntriesAgainstTheWindow) {
    const ControlContextWindow window = test::calmWindow(16);  // all quiet
    // Both terms weigh one half. With 8 observations that makes 0.5 x 0.5 + 0.5 x 0.4 = 0.45; with
    // 32 the observation term stops at 1, so 0.5 + 0.2 = 0.7.
    const struct {
        std::size_t observations;
        double confidence;
    } cases[]{
        {0, 0.2},   // quiet term 16 / 40 = 0.4
        {8, 0.45},  // observation term 8 / 16 = 0.5
        {32, 0.7},  // observation term capped at 1
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(
            buildControlContextSnapshot(calmSample(4), 0, window, std::nullopt, c.observations)
                .contextConfidence,
            c.confidence)
            << c.observations;
    }
    EXPECT_EQ(buildControlContextSnapshot(calmSample(0), 0, {}, std::nullopt, 0).contextConfidence,
              0);
}

}  // namespace
}  // namespace ordax
