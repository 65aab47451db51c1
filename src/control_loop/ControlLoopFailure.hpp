#pragma once

#include <string_view>

#include "shared/FailureText.hpp"

// The reasons the control loop gives for a fan read it cannot use; its events
// quote a caught failure with currentFailureText().
namespace ordax {

inline constexpr std::string_view kFanTelemetryUnavailable = "Fan telemetry unavailable";
// Followed by the failure's description.
inline constexpr std::string_view kFanTelemetryReadFailure = "Fan telemetry read failure: ";

}  // namespace ordax
