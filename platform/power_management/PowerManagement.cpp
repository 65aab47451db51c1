/*
 * Asks the simulated machine for its warning levels and CPU power status and reports the outcome
 * as IOReturn codes. The two level functions differ only in the request they send and share one
 * reader, while the power status is decoded whole and its dictionary moved to the caller. No
 * answer gives kIOReturnNotFound, a malformed one kIOReturnError, and a failure status from the
 * machine is passed on. The caller's output is written only on success.
 */
#include "platform/power_management/PowerManagement.hpp"

#include <cstring>
#include <limits>
#include <optional>

#include "platform/hwsim/Hwsim.hpp"

namespace ordax::platform {

namespace {

// One level request: kIOReturnNotFound when the machine is not there. The request is encoded once
// and the level read straight from the reply's bytes; it is asked for with every sample.
IOReturn readLevel(std::span<const std::uint8_t> request, std::uint32_t* level) {
    if (level == nullptr) {
        return kIOReturnBadArgument;
    }
    std::optional<std::int64_t> status;
    std::optional<std::int64_t> found;
    bool answered = hwsimExchangeBody(request, [&](std::span<const std::uint8_t> body) {
        // Cleared for each body, so that fields of an earlier reply could not mix with those of a
        // later one if this runs more than once.
        status.reset();
        found.reset();
        return visitFlatHwsimReply(body, [&](const HwsimField& field) {
            if (field.name == "status") {
                status = field.integer;
            } else if (field.name == "level") {
                found = field.integer;
            }
            return true;
        });
    });
    if (!answered) {
        return kIOReturnNotFound;
    }
    if (!status) {
        return kIOReturnError;
    }
    if (*status != kIOReturnSuccess) {
        return static_cast<IOReturn>(*status);
    }
    // The level must fit an unsigned 32-bit integer: without this check 4294967296 would wrap to 0
    // and -1 to 4294967295.
    if (!found || *found < 0 || *found > std::numeric_limits<std::uint32_t>::max()) {
        return kIOReturnError;
    }
    *level = static_cast<std::uint32_t>(*found);
    return kIOReturnSuccess;
}

}  // namespace

IOReturn IOPMGetThermalWarningLevel(std::uint32_t* level) {
    static const std::vector<std::uint8_t> request =
        encodeHwsimMessage({{"op", "pm.thermal-warning"}});
    return readLevel(request, level);
}

IOReturn IOPMGetPerformanceWarningLevel(std::uint32_t* level) {
    static const std::vector<std::uint8_t> request =
        encodeHwsimMessage({{"op", "pm.performance-warning"}});
    return readLevel(request, level);
}

IOReturn IOPMCopyCPUPowerStatus(PowerDictionary* status) {
    if (status == nullptr) {
        return kIOReturnBadArgument;
    }
    static const std::vector<std::uint8_t> request =
        encodeHwsimMessage({{"op", "pm.cpu-power-status"}});
    auto reply = hwsimRequestBody(request);
    if (!reply) {
        return kIOReturnNotFound;
    }
    // A reply without a status counts as kIOReturnError, not as success.
    if (auto code = hwsimStatus(*reply).value_or(kIOReturnError); code != kIOReturnSuccess) {
        return code;
    }
    auto found = reply->find("dictionary");
    if (found == reply->end() || !found->is_object()) {
        return kIOReturnError;
    }
    *status = std::move(*found);
    return kIOReturnSuccess;
}

PerformanceWarningLevelFunction findPowerManagementFunction(const char* name) {
    if (name == nullptr || std::strcmp(name, "IOPMGetPerformanceWarningLevel") != 0) {
        return nullptr;
    }
    // The lookup sends a real request as a probe, so the pointer only shows that the level was
    // available at that moment; later calls through it can still fail.
    std::uint32_t level = 0;
    if (IOPMGetPerformanceWarningLevel(&level) != kIOReturnSuccess) {
        return nullptr;
    }
    return &IOPMGetPerformanceWarningLevel;
}

}  // namespace ordax::platform
