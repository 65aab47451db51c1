#pragma once

#include <exception>
#include <string>
#include <string_view>

// The reasons the control loop gives for a fan read it cannot use, and the
// description of a caught failure as its events quote it.
namespace ordax {

inline constexpr std::string_view kFanTelemetryUnavailable = "Fan telemetry unavailable";
// Followed by the failure's description.
inline constexpr std::string_view kFanTelemetryReadFailure = "Fan telemetry read failure: ";

// The description of the exception being handled; call only inside a catch block.
inline std::string currentFailureText() {
    try {
        throw;
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "Unknown error";
    }
}

}  // namespace ordax
