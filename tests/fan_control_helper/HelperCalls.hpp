#pragma once

// The protocol's calls on an endpoint served in this process, which answers before the call
// returns, as plain results.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "fan_control_protocol/FanControlXPCProtocol.hpp"

namespace ordax::test {

struct WriteOutcome {
    bool success = false;
    std::optional<std::string> error;
};

inline FanControlXPCProtocol::WriteReply into(WriteOutcome& outcome) {
    return [&outcome](bool success, std::optional<std::string> error) {
        outcome = {success, std::move(error)};
    };
}

inline WriteOutcome setFanMode(FanControlXPCProtocol& endpoint, std::int64_t fanID, bool enabled) {
    WriteOutcome outcome;
    endpoint.setFanMode(fanID, enabled, into(outcome));
    return outcome;
}

inline WriteOutcome setFanTargetRPM(FanControlXPCProtocol& endpoint, std::int64_t fanID,
                                    double rpm) {
    WriteOutcome outcome;
    endpoint.setFanTargetRPM(fanID, rpm, into(outcome));
    return outcome;
}

inline WriteOutcome resetFanControl(FanControlXPCProtocol& endpoint) {
    WriteOutcome outcome;
    endpoint.resetFanControl(into(outcome));
    return outcome;
}

}  // namespace ordax::test
