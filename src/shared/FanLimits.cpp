/*
 * Maps a fan reading to a JSON object and back, using the same six keys in both directions.
 */
#include "shared/FanLimits.hpp"

namespace ordax {

// Throws JSONEncodingError if one of the speeds is infinite or not a number.
void to_json(Json& json, const FanLimits& fan) {
    json = JsonWriter()
               .integer("fanID", fan.fanID)
               .number("minRPM", fan.minRPM)
               .number("maxRPM", fan.maxRPM)
               .number("currentRPM", fan.currentRPM)
               .number("targetRPM", fan.targetRPM)
               .boolean("supportsManual", fan.supportsManual)
               .take();
}

// Every key is required, and a missing or mistyped one throws. Fields are assigned as they are
// read, so a failure midway leaves the earlier ones already changed.
void from_json(const Json& json, FanLimits& fan) {
    JsonReader reader(json, "FanLimits");
    fan.fanID = reader.integer("fanID");
    fan.minRPM = reader.number("minRPM");
    fan.maxRPM = reader.number("maxRPM");
    fan.currentRPM = reader.number("currentRPM");
    fan.targetRPM = reader.number("targetRPM");
    fan.supportsManual = reader.boolean("supportsManual");
}

}  // namespace ordax
