#include <gtest/gtest.h>

#include <vector>

#include "learning/ControllerParameters.hpp"
#include "learning/LearningRows.hpp"
#include "shared/Defaults.hpp"

namespace ordax {
namespace {

using test::sampleRow;

const AdaptiveNormalizerState kNormalizers{8, 0.1, 20, 1.0, 240, 60, Date{}, 100};

ControlEventRow event(double ts, double risk, double applied,
                      ControlMode mode = ControlMode::performance) {
    ControlEventRow e;
    e.ts = ts;
    e.mode = mode;
    e.risk = risk;
    e.appliedRPM0 = applied;
    return e;
}

AdaptiveLeadModel activeModel() {
    AdaptiveLeadModel model = Defaults::defaultAdaptiveModel();
    model.warningThreshold = 1.4;  // clamped to 1 where it seeds the result
    model.horizonSeconds = 0.1;
    return model;
}

AdaptiveControllerParameters derive(const std::vector<RunDataset>& runs,
                                    const AdaptiveNormalizerState& normalizers = kNormalizers,
                                    std::optional<double> floorRatio = std::nullopt) {
    return deriveAdaptiveControllerParameters(runs, activeModel(), normalizers, floorRatio);
}

TEST(ControllerParameters, WithoutDataEverythingFallsBack) {
    const AdaptiveControllerParameters p = derive({RunDataset{.runID = 1}});
    EXPECT_EQ(p.warningThreshold, 1.0);
    EXPECT_EQ(p.horizonSeconds, 0.25);
    const StartupTransitionParams& s = p.startupTransitionParams;
    for (const double risk :
         {s.observeToAnticipatoryRisk, s.anticipatoryToSteadyRisk, s.steadyToObserveRisk,
          s.steadyToAnticipatoryRisk, p.riskFeatureWeights.at("burstActivationRisk")}) {
        EXPECT_EQ(risk, 1.0);
    }
    EXPECT_EQ(s.observeToAnticipatoryPowerW, 0);
    EXPECT_EQ(s.lowLoadPowerW, 0);
    EXPECT_EQ(s.lowLoadUtilPct, 0);
    EXPECT_EQ(p.riskFeatureWeights.at("startupBoostWeight"), 0);
    EXPECT_EQ(p.hysteresisParams, (HysteresisParams{1.0, 1.0, 0}));
    EXPECT_EQ(p.rampParams, (RampParams{4.0, 4.0, 4.0, 4.0}));  // 1 RPM per 0.25 s
    EXPECT_EQ(p.fanCurveKnots, activeModel().fanCurveKnots);
    EXPECT_EQ(p.strictGPUClockFloorRatio, 0);
    EXPECT_EQ(p.lowLoadRampDownMultiplier, 2.0);
    EXPECT_EQ(p.source, "profiling_refresh");
    // Nine copied weights and four derived ones.
    EXPECT_EQ(p.riskFeatureWeights.size(), 13u);
    EXPECT_EQ(p.riskFeatureWeights.at("hotTempWeight"), 0.19);
    EXPECT_EQ(p.riskFeatureWeights.at("gpuFreqRampWeight"), 0.04);
}

TEST(ControllerParameters, ASingleEventGivesNoStepsAndNoIntervals) {
    const auto p = derive({RunDataset{.runID = 1, .controlRows = {event(5, 0.4, 2000)}}});
    EXPECT_EQ(p.horizonSeconds, 0.25);
    EXPECT_EQ(p.hysteresisParams, (HysteresisParams{1.0, 1.0, 0}));
    EXPECT_EQ(p.rampParams, (RampParams{4.0, 4.0, 4.0, 4.0}));
    EXPECT_EQ(p.warningThreshold, 0.4);
    EXPECT_EQ(p.startupTransitionParams.steadyToObserveRisk, 0.4);
}

TEST(ControllerParameters, TwoCloseEventsSetBandsAndRampsFromTheirStep) {
    // 0.01 s apart counts as 0.05 s; the same risk models no step.
    const auto p = derive(
        {RunDataset{.runID = 1, .controlRows = {event(10, 0.5, 1000), event(10.01, 0.5, 1100)}}});
    EXPECT_EQ(p.horizonSeconds, 0.1);  // the model's, above the median interval 0.05
    EXPECT_DOUBLE_EQ(p.hysteresisParams.quietBandRPM, 100);
    EXPECT_DOUBLE_EQ(p.hysteresisParams.performanceBandRPM, 100);
    EXPECT_DOUBLE_EQ(p.hysteresisParams.burstBandScale, 1.0);
    // The up rate is 2000 RPM/s; the down ramps are lifted to the floor 100 / 0.05.
    for (const double ramp :
         {p.rampParams.quietUpPerSecond, p.rampParams.quietDownPerSecond,
          p.rampParams.performanceUpPerSecond, p.rampParams.performanceDownPerSecond}) {
        EXPECT_DOUBLE_EQ(ramp, 2000);
    }
}

TEST(ControllerParameters, EventsArePairedAcrossRunsInTheGivenOrder) {
    // The last event of run 1 and the first of run 2 are 100 s apart: one long
    // interval among short ones, two small rates.
    const RunDataset first{.runID = 1, .controlRows = {event(0, 0.5, 1000), event(1, 0.5, 1100)}};
    const RunDataset second{.runID = 2,
                            .controlRows = {event(101, 0.5, 1200), event(102, 0.5, 1300)}};
    const auto ordered = derive({first, second});
    // Up rates 100, 1, 100 (and three modelled zeros): P85 of the positive ones.
    EXPECT_DOUBLE_EQ(ordered.rampParams.performanceUpPerSecond, 100);
    EXPECT_DOUBLE_EQ(ordered.horizonSeconds, 1);  // median of 1, 100, 1
    // Out of time order, the joining pair's negative gap counts as 0.05 s.
    const auto reversed = derive({second, first});
    // Steps +100, −300, +100: the down rate is 300 / 0.05 = 6000.
    EXPECT_DOUBLE_EQ(reversed.rampParams.performanceDownPerSecond, 6000);
}

TEST(ControllerParameters, QuietEventsAreModelledAgainstThreeQuartersOfTheFanCeiling) {
    // A fan ceiling of 6000 RPM from the samples; risk 1 models the top of the
    // curve (fraction 1): 4500 in quiet, 6000 in performance. Applied RPM stays
    // at 0, so the modelled steps alone make the bands.
    std::vector<PersistedSampleRow> rows{sampleRow({.ts = 0, .fan0MaxRPM = 6000})};
    const auto bandFor = [&](ControlMode mode) {
        return derive({RunDataset{.runID = 1,
                                  .rows = rows,
                                  .controlRows = {event(0, 0, 0, mode), event(1, 1, 0, mode)}}})
            .hysteresisParams.quietBandRPM;
    };
    const double low = Defaults::defaultAdaptiveModel().fanCurveKnots.front().fanTargetFraction;
    EXPECT_DOUBLE_EQ(bandFor(ControlMode::quiet), 4500 * (1 - low));
    EXPECT_DOUBLE_EQ(bandFor(ControlMode::quietHybrid), 4500 * (1 - low));
    EXPECT_DOUBLE_EQ(bandFor(ControlMode::performance), 6000 * (1 - low));
    EXPECT_DOUBLE_EQ(bandFor(ControlMode::systemAuto), 6000 * (1 - low));

    // No fan maximum and no applied RPM: a ceiling of 1, so the modelled RPMs
    // are the fractions themselves, 0.2 and 1: one step of 0.8.
    const auto bare =
        derive({RunDataset{.runID = 1, .controlRows = {event(0, 0, 0), event(1, 1, 0)}}});
    EXPECT_DOUBLE_EQ(bare.hysteresisParams.quietBandRPM, 0.8);
}

TEST(ControllerParameters, BoostWeightsComeFromTheNormalisers) {
    AdaptiveNormalizerState n = kNormalizers;
    auto p = derive({RunDataset{.runID = 1}}, n);
    EXPECT_DOUBLE_EQ(p.riskFeatureWeights.at("thermalBoostWeight"), 0.1 / 1.1);
    EXPECT_DOUBLE_EQ(p.riskFeatureWeights.at("burstBoostWeight"), 1.0 / 1.1);
    n.tempSlopeScale = 0;
    n.powerRampScale = 0;
    p = derive({RunDataset{.runID = 1}}, n);
    EXPECT_EQ(p.riskFeatureWeights.at("thermalBoostWeight"), 0);
    EXPECT_EQ(p.riskFeatureWeights.at("burstBoostWeight"), 0);

    n.powerScale = 20;
    n.powerRampScale = 5;
    EXPECT_DOUBLE_EQ(derive({}, n).startupTransitionParams.anticipatoryMaxSecondsMultiplier, 1.25);
    n.powerScale = 0.5;
    n.powerRampScale = 1.0;
    EXPECT_DOUBLE_EQ(derive({}, n).startupTransitionParams.anticipatoryMaxSecondsMultiplier, 2.0);
}

TEST(ControllerParameters, StartupBoostIsLoadOverPower) {
    std::vector<PersistedSampleRow> rows;
    for (int i = 0; i < 4; ++i) {
        rows.push_back(sampleRow({.ts = double(i), .cpuUtil = 80, .totalPower = 40}));
    }
    const auto p = derive({RunDataset{.runID = 1, .rows = rows}});
    EXPECT_EQ(p.riskFeatureWeights.at("startupBoostWeight"), 1.0);  // 80 / 40, clipped
    EXPECT_EQ(p.startupTransitionParams.lowLoadUtilPct, 80);
    EXPECT_EQ(p.startupTransitionParams.lowLoadPowerW, 40);
    EXPECT_EQ(p.startupTransitionParams.observeToAnticipatoryPowerW, 40);

    for (auto& row : rows) {
        row.totalPower = 0.5;  // a power P85 below 1 leaves the load alone, clipped
        row.cpuUtil = 0.4;
    }
    EXPECT_EQ(
        derive({RunDataset{.runID = 1, .rows = rows}}).riskFeatureWeights.at("startupBoostWeight"),
        0.4);
}

TEST(ControllerParameters, RiskThresholdsArePercentilesOfTheRecordedRisks) {
    RunDataset run{.runID = 1};
    for (int i = 1; i <= 100; ++i) {
        run.controlRows.push_back(event(i, i / 100.0, 1000));
    }
    const auto p = derive({run}, kNormalizers, 0.82);
    // Index p × 99, truncated: P72 → 71 → 0.72 and so on.
    EXPECT_DOUBLE_EQ(p.warningThreshold, 0.72);
    EXPECT_DOUBLE_EQ(p.startupTransitionParams.observeToAnticipatoryRisk, 0.58);
    EXPECT_DOUBLE_EQ(p.startupTransitionParams.anticipatoryToSteadyRisk, 0.86);
    EXPECT_DOUBLE_EQ(p.startupTransitionParams.steadyToObserveRisk, 0.24);
    EXPECT_DOUBLE_EQ(p.startupTransitionParams.steadyToAnticipatoryRisk, 0.66);
    EXPECT_DOUBLE_EQ(p.riskFeatureWeights.at("burstActivationRisk"), 0.60);
    EXPECT_EQ(p.strictGPUClockFloorRatio, 0.82);
    EXPECT_EQ(p.horizonSeconds, 1);
}

}  // namespace
}  // namespace ordax
