#pragma once

// The helper service in this process with one client, and the protocol's calls on an endpoint
// served in this process, which answers before the call returns, as plain results.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "fan_control_helper/HelperService.hpp"
#include "fan_control_protocol/FanControlXPCProtocol.hpp"
#include "shared/Clock.hpp"

namespace ordax::test {

// The service on `clock`, its watchdog ticked by the test, writing the fans through `smc`, its
// socket in `folder`; and one in-process client that never hangs up.
struct InProcessHelper {
    InProcessHelper(std::shared_ptr<ManualClock> clock, const std::filesystem::path& folder,
                    std::shared_ptr<SMCKeyValueAccess> smc) {
        HelperService::Options options;
        options.clock = std::move(clock);
        options.directory = platform::xpc::ServiceDirectory::at(folder);
        options.runWatchdog = false;
        options.smc = std::move(smc);
        service = HelperService::create(options);
        if (auto session = service->openSession([] { return false; }, [] {})) {
            client = session->endpoint;
        }
    }

    std::shared_ptr<HelperService> service;
    std::shared_ptr<FanControlXPCProtocol> client;
};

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
