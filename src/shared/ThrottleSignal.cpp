/*
 * Converts a throttle signal to and from a JSON object; both directions spell the same four keys,
 * so a key renamed in just one of them could no longer be read back.
 */
#include "shared/ThrottleSignal.hpp"

namespace ordax {

void to_json(Json& json, const ThrottleSignal& signal) {
    json = JsonWriter()
               .enumeration("thermalPressureLevel", signal.thermalPressureLevel)
               .number("cpuFreqDroopPct", signal.cpuFreqDroopPct)
               .number("gpuFreqDroopPct", signal.gpuFreqDroopPct)
               .boolean("throttleEventBool", signal.throttleEventBool)
               .take();
}

void from_json(const Json& json, ThrottleSignal& signal) {
    JsonReader reader(json, "ThrottleSignal");
    // Fields are filled in turn, so a read that throws partway leaves the earlier ones already
    // replaced.
    signal.thermalPressureLevel = reader.enumeration<ThermalPressureLevel>("thermalPressureLevel");
    signal.cpuFreqDroopPct = reader.number("cpuFreqDroopPct");
    signal.gpuFreqDroopPct = reader.number("gpuFreqDroopPct");
    signal.throttleEventBool = reader.boolean("throttleEventBool");
}

}  // namespace ordax
