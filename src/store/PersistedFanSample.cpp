/*
 * Maps a fan record to and from its JSON object and tells whether it holds a usable reading.
 */
#include "store/PersistedFanSample.hpp"

#include <cmath>

namespace ordax {

namespace {

// A stored 0 counts as no reading, the same as an absent value, a negative one, NaN or infinity.
bool isTelemetry(const std::optional<double>& value) {
    return value && std::isfinite(*value) && *value > 0;
}

}  // namespace

// One usable value is enough: actual 0 with target 1200 still counts.
bool PersistedFanSample::hasTelemetry() const {
    return isTelemetry(actualRPM) || isTelemetry(targetRPM) || isTelemetry(maxRPM);
}

void to_json(Json& json, const PersistedFanSample& fan) {
    json = JsonWriter()
               .integer("fanID", fan.fanID)
               .optionalNumber("actualRPM", fan.actualRPM)
               .optionalNumber("targetRPM", fan.targetRPM)
               .optionalNumber("maxRPM", fan.maxRPM)
               .take();
}

void from_json(const Json& json, PersistedFanSample& fan) {
    JsonReader reader(json, "PersistedFanSample");
    fan.fanID = reader.integer("fanID");
    fan.actualRPM = reader.optionalNumber("actualRPM");
    fan.targetRPM = reader.optionalNumber("targetRPM");
    fan.maxRPM = reader.optionalNumber("maxRPM");
}

}  // namespace ordax
