#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "shared/AdaptiveLeadModel.hpp"
#include "shared/Date.hpp"
#include "shared/Json.hpp"

namespace ordax {

// Where the machine's throttling starts, learnt from observed throttle temperatures.
struct ThrottleBoundaryEstimate {
    double meanTempC = 0;
    double p10TempC = 0;
    double p50TempC = 0;  // the policy's boundary when it trusts the estimate
    double uncertaintyC = 0;
    std::int64_t sampleCount = 0;  // 0 when it rests on no observation
    Date updatedAt{};

    bool operator==(const ThrottleBoundaryEstimate&) const = default;
};

// The machine's quiet state and recent heating.
struct ControlContextSnapshot {
    double quiescentSoCTempC = 0;
    double quiescentTotalPowerW = 0;
    double recentCoolingEfficiency = 0;  // °C/s per W; positive while heating
    double contextConfidence = 0;
    Date updatedAt{};

    bool operator==(const ControlContextSnapshot&) const = default;
};

// Typical magnitudes by which the policy divides its risk features.
struct AdaptiveNormalizerState {
    double tempHeadroomScale = 0;
    double tempSlopeScale = 0;
    double powerScale = 0;
    double powerRampScale = 0;
    double gpuFreqRampScale = 0;
    double utilScale = 0;
    Date updatedAt{};
    std::int64_t sampleCount = 0;

    bool operator==(const AdaptiveNormalizerState&) const = default;
};

// Thresholds of the start-up state machine, and the bounds of low load.
struct StartupTransitionParams {
    double observeToAnticipatoryRisk = 0;
    double observeToAnticipatoryPowerW = 0;
    double anticipatoryToSteadyRisk = 0;
    double anticipatoryMaxSecondsMultiplier = 0;
    double steadyToObserveRisk = 0;
    double steadyToAnticipatoryRisk = 0;
    double lowLoadPowerW = 0;
    double lowLoadUtilPct = 0;

    bool operator==(const StartupTransitionParams&) const = default;
};

// Fan target dead bands, RPM.
struct HysteresisParams {
    double quietBandRPM = 0;
    double performanceBandRPM = 0;
    double burstBandScale = 0;

    bool operator==(const HysteresisParams&) const = default;
};

// Fan target rate limits, RPM per second.
struct RampParams {
    double quietUpPerSecond = 0;
    double quietDownPerSecond = 0;
    double performanceUpPerSecond = 0;
    double performanceDownPerSecond = 0;

    bool operator==(const RampParams&) const = default;
};

// Controller parameters learnt for one machine, by the control loop at run time
// or by the learning subsystem from stored runs.
struct AdaptiveControllerParameters {
    double warningThreshold = 0;
    double horizonSeconds = 0;
    StartupTransitionParams startupTransitionParams;
    HysteresisParams hysteresisParams;
    RampParams rampParams;
    double strictGPUClockFloorRatio = 0;  // 0 when none has been learnt
    double lowLoadRampDownMultiplier = 0;
    std::map<std::string, double> riskFeatureWeights;
    std::vector<FanCurveKnot> fanCurveKnots;
    std::string source;

    bool operator==(const AdaptiveControllerParameters&) const = default;
};

void to_json(Json& json, const ThrottleBoundaryEstimate& estimate);
void from_json(const Json& json, ThrottleBoundaryEstimate& estimate);
void to_json(Json& json, const ControlContextSnapshot& snapshot);
void from_json(const Json& json, ControlContextSnapshot& snapshot);
void to_json(Json& json, const AdaptiveNormalizerState& state);
void from_json(const Json& json, AdaptiveNormalizerState& state);
void to_json(Json& json, const StartupTransitionParams& params);
void from_json(const Json& json, StartupTransitionParams& params);
void to_json(Json& json, const HysteresisParams& params);
void from_json(const Json& json, HysteresisParams& params);
void to_json(Json& json, const RampParams& params);
void from_json(const Json& json, RampParams& params);
void to_json(Json& json, const AdaptiveControllerParameters& params);
// "strictGPUClockFloorRatio" reads as 0.0 and "lowLoadRampDownMultiplier" as 2.0
// when missing or null; every other key is required.
void from_json(const Json& json, AdaptiveControllerParameters& params);

}  // namespace ordax
