#pragma once

#include <string>
#include <string_view>

#include "shared/ControlMode.hpp"

#include "shared/Error.hpp"
#include "shared/FailureText.hpp"

// The reasons the control loop gives for a fan read it cannot use (its events
// quote a caught failure with currentFailureText()), and the texts of its own
// that the application recognises.
namespace ordax {

inline constexpr std::string_view kFanTelemetryUnavailable = "Fan telemetry unavailable";
// Followed by the failure's description.
inline constexpr std::string_view kFanTelemetryReadFailure = "Fan telemetry read failure: ";

// A release into `mode` (System, Quiet Hybrid) that the fans' side refused or did not answer.
inline std::string releaseFailedText(ControlMode mode, const std::string& failure) {
    return "Failed to release fan control in " + std::string(displayName(mode)) +
           " mode: " + failure;
}

// The fallback has ended by itself: the fans read again (through the helper
// or in-process, whichever path drives them), and Ordax drives them, or, in a
// mode that leaves them to the system until it takes over, the system does.
inline constexpr std::string_view kFanControlResumed =
    "Fans answer again; Ordax drives the fans again";
inline constexpr std::string_view kFanControlResumedToSystem =
    "Fans answer again; the system drives the fans while Ordax watches";

// A command issued from inside the loop (a subscriber or a collaborator on the
// ticking thread), which would wait for its own turn for ever.
class ControlLoopReentered : public Error {
  public:
    ControlLoopReentered() : Error("Control loop command issued from inside the loop") {}
};

}  // namespace ordax
