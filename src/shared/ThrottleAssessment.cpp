/*
 * Converts a throttle assessment to and from JSON, judging nothing itself. Writing and reading go
 * field by field under the same keys, so a renamed or added field has to change in both functions.
 */
#include "shared/ThrottleAssessment.hpp"

namespace ordax {

void to_json(Json& json, const ThrottleAssessment& a) {
    json = JsonWriter()
               .boolean("isWarning", a.isWarning)
               .boolean("thermalPressureActive", a.thermalPressureActive)
               .boolean("strictCPUClockThrottleActive", a.strictCPUClockThrottleActive)
               .boolean("strictGPUClockThrottleActive", a.strictGPUClockThrottleActive)
               .boolean("systemConstraintActive", a.systemConstraintActive)
               .optionalText("reason", a.reason)
               .optionalNumber("currentPFreqMHz", a.currentPFreqMHz)
               .optionalNumber("cpuClockFloorMHz", a.cpuClockFloorMHz)
               .optionalNumber("cpuClockReferenceMaxMHz", a.cpuClockReferenceMaxMHz)
               .optionalNumber("currentGPUFreqMHz", a.currentGPUFreqMHz)
               .optionalNumber("gpuClockFloorMHz", a.gpuClockFloorMHz)
               .optionalNumber("gpuClockReferenceMaxMHz", a.gpuClockReferenceMaxMHz)
               .take();
}

void from_json(const Json& json, ThrottleAssessment& a) {
    JsonReader r(json, "ThrottleAssessment");
    // The five flags are read as optional with false as the fallback, so a record without one of
    // them loads as if that condition were not active. The writer puts out all five.
    a.isWarning = r.optionalBoolean("isWarning").value_or(false);
    a.thermalPressureActive = r.optionalBoolean("thermalPressureActive").value_or(false);
    a.strictCPUClockThrottleActive =
        r.optionalBoolean("strictCPUClockThrottleActive").value_or(false);
    a.strictGPUClockThrottleActive =
        r.optionalBoolean("strictGPUClockThrottleActive").value_or(false);
    a.systemConstraintActive = r.optionalBoolean("systemConstraintActive").value_or(false);
    a.reason = r.optionalText("reason");
    // The clocks get no such fallback: they stay optional, so a missing figure is not turned into
    // a clock of 0 MHz.
    a.currentPFreqMHz = r.optionalNumber("currentPFreqMHz");
    a.cpuClockFloorMHz = r.optionalNumber("cpuClockFloorMHz");
    a.cpuClockReferenceMaxMHz = r.optionalNumber("cpuClockReferenceMaxMHz");
    a.currentGPUFreqMHz = r.optionalNumber("currentGPUFreqMHz");
    a.gpuClockFloorMHz = r.optionalNumber("gpuClockFloorMHz");
    a.gpuClockReferenceMaxMHz = r.optionalNumber("gpuClockReferenceMaxMHz");
}

}  // namespace ordax
