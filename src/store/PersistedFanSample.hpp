#pragma once

#include <cstdint>
#include <optional>

#include "shared/Json.hpp"

namespace ordax {

// One fan's reading as the samples table keeps it in fans_json.
struct PersistedFanSample {
    std::int64_t fanID = 0;
    std::optional<double> actualRPM;
    std::optional<double> targetRPM;
    std::optional<double> maxRPM;

    // At least one value present, finite and above zero.
    bool hasTelemetry() const;

    bool operator==(const PersistedFanSample&) const = default;
};

// Absent values are left out; reading needs only "fanID".
void to_json(Json& json, const PersistedFanSample& fan);
void from_json(const Json& json, PersistedFanSample& fan);

}  // namespace ordax
