/*
 * Converts the learnt control state to and from JSON, one to_json and from_json pair for each
 * struct. The writers chain named fields into an object, and the readers fetch the same names, so
 * the key strings are the stored format and must agree within a pair. The controller parameters
 * nest three of the smaller structs, whose own conversions define the inner objects. A new member
 * needs a line in both functions of its pair, and an optional read if records without it must
 * still load.
 */
#include "shared/AdaptiveControlState.hpp"

namespace ordax {

// The count goes through integer rather than number because it is a 64-bit whole number, not a
// measurement.
void to_json(Json& json, const ThrottleBoundaryEstimate& e) {
    json = JsonWriter()
               .number("meanTempC", e.meanTempC)
               .number("p10TempC", e.p10TempC)
               .number("p50TempC", e.p50TempC)
               .number("uncertaintyC", e.uncertaintyC)
               .integer("sampleCount", e.sampleCount)
               .date("updatedAt", e.updatedAt)
               .take();
}

// sampleCount is read as required because a fallback of 0 would carry a meaning of its own: an
// estimate that rests on no observation.
void from_json(const Json& json, ThrottleBoundaryEstimate& e) {
    JsonReader r(json, "ThrottleBoundaryEstimate");
    e.meanTempC = r.number("meanTempC");
    e.p10TempC = r.number("p10TempC");
    e.p50TempC = r.number("p50TempC");
    e.uncertaintyC = r.number("uncertaintyC");
    e.sampleCount = r.integer("sampleCount");
    e.updatedAt = r.date("updatedAt");
}

// The cooling efficiency is written with its sign, which tells heating (positive) from cooling.
void to_json(Json& json, const ControlContextSnapshot& s) {
    json = JsonWriter()
               .number("quiescentSoCTempC", s.quiescentSoCTempC)
               .number("quiescentTotalPowerW", s.quiescentTotalPowerW)
               .number("recentCoolingEfficiency", s.recentCoolingEfficiency)
               .number("contextConfidence", s.contextConfidence)
               .date("updatedAt", s.updatedAt)
               .take();
}

// Members are assigned one by one, so if reading stops part way the snapshot holds a mix of new
// and earlier values; read into a fresh object when that matters.
void from_json(const Json& json, ControlContextSnapshot& s) {
    JsonReader r(json, "ControlContextSnapshot");
    s.quiescentSoCTempC = r.number("quiescentSoCTempC");
    s.quiescentTotalPowerW = r.number("quiescentTotalPowerW");
    s.recentCoolingEfficiency = r.number("recentCoolingEfficiency");
    s.contextConfidence = r.number("contextConfidence");
    s.updatedAt = r.date("updatedAt");
}

void to_json(Json& json, const AdaptiveNormalizerState& n) {
    json = JsonWriter()
               .number("tempHeadroomScale", n.tempHeadroomScale)
               .number("tempSlopeScale", n.tempSlopeScale)
               .number("powerScale", n.powerScale)
               .number("powerRampScale", n.powerRampScale)
               .number("gpuFreqRampScale", n.gpuFreqRampScale)
               .number("utilScale", n.utilScale)
               .date("updatedAt", n.updatedAt)
               .integer("sampleCount", n.sampleCount)
               .take();
}

// The scales serve as divisors in the policy, so none has a fallback here: a missing one read as 0
// would become a zero divisor.
void from_json(const Json& json, AdaptiveNormalizerState& n) {
    JsonReader r(json, "AdaptiveNormalizerState");
    n.tempHeadroomScale = r.number("tempHeadroomScale");
    n.tempSlopeScale = r.number("tempSlopeScale");
    n.powerScale = r.number("powerScale");
    n.powerRampScale = r.number("powerRampScale");
    n.gpuFreqRampScale = r.number("gpuFreqRampScale");
    n.utilScale = r.number("utilScale");
    n.updatedAt = r.date("updatedAt");
    n.sampleCount = r.integer("sampleCount");
}

// The thresholds are named by the transition they govern, from one state to the next, so swapping
// two keys would still load but would change when the state machine moves.
void to_json(Json& json, const StartupTransitionParams& p) {
    json = JsonWriter()
               .number("observeToAnticipatoryRisk", p.observeToAnticipatoryRisk)
               .number("observeToAnticipatoryPowerW", p.observeToAnticipatoryPowerW)
               .number("anticipatoryToSteadyRisk", p.anticipatoryToSteadyRisk)
               .number("anticipatoryMaxSecondsMultiplier", p.anticipatoryMaxSecondsMultiplier)
               .number("steadyToObserveRisk", p.steadyToObserveRisk)
               .number("steadyToAnticipatoryRisk", p.steadyToAnticipatoryRisk)
               .number("lowLoadPowerW", p.lowLoadPowerW)
               .number("lowLoadUtilPct", p.lowLoadUtilPct)
               .take();
}

// All eight values are required, so a partly written set is not completed with the struct's zeros,
// which would act as real thresholds.
void from_json(const Json& json, StartupTransitionParams& p) {
    JsonReader r(json, "StartupTransitionParams");
    p.observeToAnticipatoryRisk = r.number("observeToAnticipatoryRisk");
    p.observeToAnticipatoryPowerW = r.number("observeToAnticipatoryPowerW");
    p.anticipatoryToSteadyRisk = r.number("anticipatoryToSteadyRisk");
    p.anticipatoryMaxSecondsMultiplier = r.number("anticipatoryMaxSecondsMultiplier");
    p.steadyToObserveRisk = r.number("steadyToObserveRisk");
    p.steadyToAnticipatoryRisk = r.number("steadyToAnticipatoryRisk");
    p.lowLoadPowerW = r.number("lowLoadPowerW");
    p.lowLoadUtilPct = r.number("lowLoadUtilPct");
}

// The two bands are in RPM and their keys say so; burstBandScale is stored beside them without a
// unit.
void to_json(Json& json, const HysteresisParams& p) {
    json = JsonWriter()
               .number("quietBandRPM", p.quietBandRPM)
               .number("performanceBandRPM", p.performanceBandRPM)
               .number("burstBandScale", p.burstBandScale)
               .take();
}

void from_json(const Json& json, HysteresisParams& p) {
    JsonReader r(json, "HysteresisParams");
    p.quietBandRPM = r.number("quietBandRPM");
    p.performanceBandRPM = r.number("performanceBandRPM");
    p.burstBandScale = r.number("burstBandScale");
}

// The keys say "PerSecond" but not RPM, so a change of unit would silently give stored values a
// new meaning unless the keys changed too.
void to_json(Json& json, const RampParams& p) {
    json = JsonWriter()
               .number("quietUpPerSecond", p.quietUpPerSecond)
               .number("quietDownPerSecond", p.quietDownPerSecond)
               .number("performanceUpPerSecond", p.performanceUpPerSecond)
               .number("performanceDownPerSecond", p.performanceDownPerSecond)
               .take();
}

// Upward and downward limits are separate for both modes, and neither is derived from the other
// when reading.
void from_json(const Json& json, RampParams& p) {
    JsonReader r(json, "RampParams");
    p.quietUpPerSecond = r.number("quietUpPerSecond");
    p.quietDownPerSecond = r.number("quietDownPerSecond");
    p.performanceUpPerSecond = r.number("performanceUpPerSecond");
    p.performanceDownPerSecond = r.number("performanceDownPerSecond");
}

// Wrapping a nested struct in Json(...) runs its to_json above, so a change to a nested format is
// made there and not here. The feature weights are written as a map, so a new feature name needs
// no change in this function.
void to_json(Json& json, const AdaptiveControllerParameters& p) {
    json = JsonWriter()
               .number("warningThreshold", p.warningThreshold)
               .number("horizonSeconds", p.horizonSeconds)
               .value("startupTransitionParams", Json(p.startupTransitionParams))
               .value("hysteresisParams", Json(p.hysteresisParams))
               .value("rampParams", Json(p.rampParams))
               .number("strictGPUClockFloorRatio", p.strictGPUClockFloorRatio)
               .number("lowLoadRampDownMultiplier", p.lowLoadRampDownMultiplier)
               .numberMap("riskFeatureWeights", p.riskFeatureWeights)
               .records("fanCurveKnots", p.fanCurveKnots)
               .text("source", p.source)
               .take();
}

// The nested records are required as a whole, and their own readers then require each inner key.
void from_json(const Json& json, AdaptiveControllerParameters& p) {
    JsonReader r(json, "AdaptiveControllerParameters");
    p.warningThreshold = r.number("warningThreshold");
    p.horizonSeconds = r.number("horizonSeconds");
    p.startupTransitionParams = r.record<StartupTransitionParams>("startupTransitionParams");
    p.hysteresisParams = r.record<HysteresisParams>("hysteresisParams");
    p.rampParams = r.record<RampParams>("rampParams");
    // Parameters stored before these two were learnt still read.
    p.strictGPUClockFloorRatio = r.optionalNumber("strictGPUClockFloorRatio").value_or(0.0);
    // The fallback of 2.0 differs from the member's initial 0, and it applies only when no value
    // is read: a stored 0 stays 0.
    p.lowLoadRampDownMultiplier = r.optionalNumber("lowLoadRampDownMultiplier").value_or(2.0);
    p.riskFeatureWeights = r.numberMap("riskFeatureWeights");
    // Knots keep no promised order, so code that walks the curve has to sort them by risk first.
    p.fanCurveKnots = r.records<FanCurveKnot>("fanCurveKnots");
    p.source = r.text("source");
}

}  // namespace ordax
