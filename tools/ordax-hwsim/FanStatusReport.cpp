#include "FanStatusReport.hpp"

#include <cstdio>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "platform/hwsim/Hwsim.hpp"
#include "telemetry_bridge/SMCBridge.hpp"
#include "telemetry_bridge/SMCFanService.hpp"

namespace ordax::hwsim {

std::string fanStatusLines(const std::vector<FanLimits>& fans) {
    std::string lines;
    for (const FanLimits& fan : fans) {
        // The fan service reports a fan's manual flag in supportsManual.
        lines +=
            fmt::format("fan {}: {}, target {:.0f} RPM, actual {:.0f} RPM\n", fan.fanID,
                        fan.supportsManual ? "manual" : "automatic", fan.targetRPM, fan.currentRPM);
    }
    return lines;
}

int printFanStatus() {
    const std::string socket = platform::hwsimSocketPath();
    // Without a machine every fan key reads as missing, which would blame the first key read.
    if (!platform::HwsimConnection::open(socket)) {
        std::fprintf(stderr, "ordax-hwsim: no simulated machine listens on %s\n", socket.c_str());
        return 1;
    }
    try {
        SMCFanService service(std::make_shared<SMCBridge>());
        const std::string lines = fanStatusLines(service.readFans());
        std::fputs(lines.c_str(), stdout);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ordax-hwsim: cannot read the fans of the machine on %s: %s\n",
                     socket.c_str(), error.what());
        return 1;
    }
}

}  // namespace ordax::hwsim
