#pragma once

#include <cstdint>

#include "shared/AdaptiveLeadModel.hpp"
#include "shared/LearnedModel.hpp"

// The compiled-in tuning constants. None is a user setting and none changes at
// run time; users fold them into their arithmetic. Units follow the suffixes:
// Ms, Seconds, C, Cps (°C per second), W, Pct (0..100, or points for headroom
// and drops), MHz, RPM, RPMPerTick, PerSecond (RPM per second), Ticks,
// Fraction and Ratio (0..1); Boost, Bias, Level, Risk and Threshold are on the
// scale of the policy's risk or of the signal they name.
namespace ordax::Defaults {

// Control loop timing, fallback and external cooldown.
inline constexpr std::int64_t tickIntervalMs = 250;
inline constexpr std::int64_t maxFallbackReadFailures = 2;
inline constexpr std::int64_t maxFallbackWriteFailures = 5;
inline constexpr double externalCooldownTargetHoldFraction = 0.98;
inline constexpr std::int64_t externalCooldownReassertTicks = 2;
inline constexpr double performanceWarningCounterfactualEventIntervalSeconds = 8.0;

// Fan target limits and ramps.
inline constexpr double quietFanCapRatio = 0.75;
inline constexpr double quietRampUpPerSecond = 350.0;
inline constexpr double quietRampDownPerSecond = 180.0;
inline constexpr double quietObservedFanLeadRPM = 180.0;
inline constexpr double quietObservedFanLagRPM = 120.0;
inline constexpr double performanceRampUpPerSecond = 700.0;
inline constexpr double performanceRampDownPerSecond = 300.0;

// Burst pre-cooling.
inline constexpr double burstTriggerClockRatio = 0.9;
inline constexpr double burstTriggerSustainSeconds = 4.0;
inline constexpr double burstHoldSeconds = 20.0;
inline constexpr double burstDecayTempMarginC = 1.5;
inline constexpr double burstDecayMaxSlopeCps = 0.05;
inline constexpr double burstOverrideFlagRPMDeltaThreshold = 140.0;
inline constexpr double burstBoostMax = 0.3;
inline constexpr double burstBoostActivationThreshold = 0.12;
inline constexpr double burstBoostDecayTauSeconds = 6.0;
inline constexpr double burstLoadStartUtilPct = 55.0;
inline constexpr double burstLoadFullUtilPct = 90.0;
inline constexpr double burstThermalReadinessBandC = 6.0;
inline constexpr double burstTailSuppressionLoadHeadroomW = 10.0;
inline constexpr double burstTailSuppressionUtilHeadroomPct = 6.0;

// Adaptive learning and adaptive targets.
inline constexpr std::int64_t adaptiveModelVersion = 2;
inline constexpr std::int64_t adaptiveTrainingMinRuns = 3;
inline constexpr std::int64_t adaptiveTrainingMaxRuns = 24;
inline constexpr double adaptivePromotionLeadSlackMs = 100.0;
inline constexpr double adaptiveStabilityTolerance = 0.1;
inline constexpr std::int64_t adaptiveRollbackRegressionRuns = 2;
inline constexpr double adaptiveFanBaselineFraction = 0.22;
inline constexpr double adaptiveTargetMarginBaseC = 3.0;
inline constexpr double adaptiveTargetMarginUncertaintyWeight = 1.2;
inline constexpr double adaptiveLowLoadRampDownMultiplier = 2.0;
inline constexpr double adaptiveStrictGPUFloorLearningUtilThresholdPct = 90.0;
inline constexpr double adaptiveStrictGPUFloorPercentile = 0.25;
inline constexpr std::int64_t adaptiveStrictGPUFloorMinRuns = 2;
inline constexpr std::int64_t adaptiveStrictGPUFloorMinSamples = 24;

// Quiet-mode SoC soft cap and load collapse.
inline constexpr double quietSoCSoftCapBoundaryOffsetFraction = 0.22;
inline constexpr double quietSoCSoftCapMinBoundaryOffsetC = 4.5;
inline constexpr double quietSoCSoftCapMaxBoundaryOffsetC = 10.0;
inline constexpr double quietSoCSoftCapActivationBandC = 6.0;
inline constexpr double quietSoCSoftCapLoadHeadroomW = 18.0;
inline constexpr double quietSoCSoftCapUtilHeadroomPct = 8.0;
inline constexpr double quietSoCSoftCapSlopeScaleFraction = 0.3;
inline constexpr double quietSoCSoftCapMaxFloorFraction = 0.62;
inline constexpr double quietLoadCollapseMinThermalHeadroomC = 5.5;
inline constexpr double quietLoadCollapseRiskFloor = 0.35;
inline constexpr double quietLoadCollapseScalarFloor = 0.3;
inline constexpr double quietLoadCollapseUnwindFraction = 0.03;
inline constexpr double quietLoadCollapseTempFloorHeadroomReleaseBandC = 10.0;
inline constexpr double quietLoadCollapseTempFloorCoolingReleaseSlopeCps = 0.14;

// Load biases: session thermal debt, public system constraint, GPU grant
// deficit, sticky tail settling.
inline constexpr double sessionThermalDebtMaxBoost = 0.24;
inline constexpr double sessionThermalDebtBuildTauSeconds = 45.0;
inline constexpr double sessionThermalDebtDecayTauSeconds = 28.0;
inline constexpr double sessionThermalDebtLoadHeadroomW = 68.0;
inline constexpr double sessionThermalDebtUtilFloorPct = 88.0;
inline constexpr double sessionThermalDebtBoundaryWindowC = 16.0;
inline constexpr double sessionThermalDebtMinPersistenceGate = 0.8;
inline constexpr double publicSystemConstraintRiskBoost = 0.28;
inline constexpr double publicConstraintUtilReliabilityFloor = 0.35;
inline constexpr double publicConstraintUtilDecayMultiplier = 1.25;
inline constexpr double publicConstraintThermalDebtFloor = 0.45;
inline constexpr double gpuGrantDeficitRiskBoost = 0.24;
inline constexpr double gpuGrantDeficitActivationLevel = 0.5;
inline constexpr double gpuGrantDeficitFullScaleLevel = 2.5;
inline constexpr double gpuGrantDeficitUtilFloorPct = 80.0;
inline constexpr double gpuGrantDeficitRequestedStateFloor = 8.5;
inline constexpr double gpuGrantDeficitHoldDecayTauSeconds = 12.0;
inline constexpr double gpuGrantDeficitHoldActivationLevel = 0.35;
inline constexpr double gpuGrantDeficitHoldFullScaleLevel = 2.0;
inline constexpr double gpuGrantDeficitHoldCLTMFloorPct = 60.0;
inline constexpr double gpuGrantDeficitHoldUnwindFraction = 0.008;
inline constexpr double stickyTailSettlingDecayTauSeconds = 9.0;
inline constexpr double stickyTailSettlingPowerRestartHeadroomW = 18.0;
inline constexpr double stickyTailSettlingMinClockMHz = 450.0;
inline constexpr double stickyTailSettlingPowerDropW = 8.0;
inline constexpr double stickyTailSettlingUtilDropPct = 12.0;

// Strict clock-throttle detection.
inline constexpr double gpuThrottleUtilThresholdPct = 95.0;
inline constexpr double strictThrottleReferenceWindowSeconds = 60.0;
inline constexpr double gpuThrottleFreqEpsilonMHz = 1.0;
inline constexpr double gpuThrottleMeaningfulDropMHz = 12.0;
inline constexpr double throttleWarningClearHoldSeconds = 0.75;
inline constexpr double gpuThrottleThermalOnsetSoCRiseC = 10.0;
inline constexpr double gpuThrottleThermalOnsetHeadroomC = 14.0;

// Quiet-hybrid takeover.
inline constexpr double hybridTakeoverRiskThreshold = 0.6;
inline constexpr double hybridTakeoverHeadroomC = 3.5;
inline constexpr double hybridTakeoverMinTempSlopeCps = 0.05;
inline constexpr double hybridTakeoverObserveGraceSeconds = 5.0;
inline constexpr double hybridConstraintTakeoverLoadHeadroomW = 12.0;
inline constexpr double hybridConstraintTakeoverUtilHeadroomPct = 10.0;
inline constexpr double hybridMinimumInterventionSeconds = 24.0;

// Quiet-hybrid release and quiescent floor.
inline constexpr double hybridReleaseRiskThreshold = 0.36;
inline constexpr double hybridReleaseHeadroomC = 5.5;
inline constexpr std::int64_t hybridReleaseConsecutiveTicks = 24;
inline constexpr double hybridThrottleRecoverySeconds = 20.0;
inline constexpr double hybridReleaseLowLoadHeadroomW = 12.0;
inline constexpr double hybridReleaseSoCDriftC = 10.0;
inline constexpr double hybridReleaseMaxTempSlopeCps = 0.02;
inline constexpr double hybridReleaseMaxGrantDeficitHoldBias = 0.18;
inline constexpr double hybridReleaseMaxTailSettlingBias = 0.18;
inline constexpr double hybridReleaseQuiescentPowerHeadroomW = 6.0;
inline constexpr double hybridReleaseQuiescentUtilPct = 18.0;
inline constexpr double hybridReleaseQuiescentHeadroomC = 8.0;
inline constexpr double hybridReleaseQuiescentSoCDriftC = 5.0;
inline constexpr double hybridReleaseFloorishFanRPMDelta = 120.0;

// Quiet-hybrid system floor and start-up hold.
inline constexpr double hybridSystemFloorLoadHeadroomW = 18.0;
inline constexpr double hybridSystemFloorMinimumLoadFloorW = 60.0;
inline constexpr double hybridSystemFloorBoundaryWindowC = 10.0;
inline constexpr double hybridSystemFloorDebtActivation = 0.05;
inline constexpr double hybridSystemFloorTailExemptionBias = 0.25;
inline constexpr double hybridSystemFloorReasonRPMDelta = 90.0;
inline constexpr double hybridSystemFloorBridgeSeconds = 8.0;
inline constexpr std::int64_t hybridSystemFloorActivationTicks = 6;
inline constexpr double hybridSystemFloorRampRPMPerTick = 100.0;
inline constexpr double hybridStartupHoldSeconds = 18.0;
inline constexpr double hybridStartupHoldLoadHeadroomW = 18.0;
inline constexpr double hybridStartupHoldMinimumLoadFloorW = 110.0;
inline constexpr double hybridStartupHoldDecayRPMPerTick = 6.0;

// Throttle escape.
inline constexpr double throttleEscapeMinRisk = 0.92;
inline constexpr double throttleEscapeRampRPMPerTick = 80.0;
inline constexpr std::int64_t throttleEscapeConsecutiveTicks = 4;
inline constexpr double throttleEscapeLoadFloorW = 95.0;
inline constexpr double throttleEscapeMaxDownstepRPM = 12.0;
inline constexpr double throttleEscapeHoldSeconds = 6.0;
inline constexpr double throttleEscapeRecoveryFloorDecayRPMPerTick = 4.0;

// The reference model the control loop starts with. Built once; every caller
// gets its own copy.
LearnedModel defaultModel();

// The predictor installed when a machine has none; the policy takes its warning
// threshold and fan curve when no adaptive model is given. Built once; every
// caller gets its own copy.
AdaptiveLeadModel defaultAdaptiveModel();

}  // namespace ordax::Defaults
