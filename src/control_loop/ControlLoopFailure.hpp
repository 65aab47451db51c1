#pragma once

#include <string_view>

#include "shared/Error.hpp"
#include "shared/FailureText.hpp"

// The reasons the control loop gives for a fan read it cannot use (its events
// quote a caught failure with currentFailureText()), and the texts of its own
// that the application recognises.
namespace ordax {

inline constexpr std::string_view kFanTelemetryUnavailable = "Fan telemetry unavailable";
// A command's hand-back while the fan helper has not answered: the tick makes it in its turn.
inline constexpr std::string_view kHandBackAwaitsContact =
    "the hand-back waits for the fan helper's next turn";
// Followed by the failure's description.
inline constexpr std::string_view kFanTelemetryReadFailure = "Fan telemetry read failure: ";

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
