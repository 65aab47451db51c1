#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "shared/Error.hpp"

// The reasons the control loop gives for a fan read it cannot use, and the
// description of a caught failure as its events quote it.
namespace ordax {

inline constexpr std::string_view kFanTelemetryUnavailable = "Fan telemetry unavailable";
// Followed by the failure's description.
inline constexpr std::string_view kFanTelemetryReadFailure = "Fan telemetry read failure: ";

// A command issued from inside the loop (a subscriber or a collaborator on the
// ticking thread), which would wait for its own turn for ever.
class ControlLoopReentered : public Error {
  public:
    ControlLoopReentered() : Error("Control loop command issued from inside the loop") {}
};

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
