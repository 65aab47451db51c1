#include "platform/power_management/PowerManagement.hpp"

#include <cstring>

#include "platform/hwsim/Hwsim.hpp"

namespace ordax::platform {

namespace {

// One level request: kIOReturnNotFound when the machine is not there.
IOReturn readLevel(const char* op, std::uint32_t* level) {
    if (level == nullptr) {
        return kIOReturnBadArgument;
    }
    auto reply = hwsimRequest({{"op", op}});
    if (!reply) {
        return kIOReturnNotFound;
    }
    auto status = hwsimStatus(*reply).value_or(kIOReturnError);
    if (status != kIOReturnSuccess) {
        return status;
    }
    auto found = reply->find("level");
    if (found == reply->end() || !found->is_number_unsigned()) {
        return kIOReturnError;
    }
    *level = found->get<std::uint32_t>();
    return kIOReturnSuccess;
}

}  // namespace

IOReturn IOPMGetThermalWarningLevel(std::uint32_t* level) {
    return readLevel("pm.thermal-warning", level);
}

IOReturn IOPMGetPerformanceWarningLevel(std::uint32_t* level) {
    return readLevel("pm.performance-warning", level);
}

IOReturn IOPMCopyCPUPowerStatus(PowerDictionary* status) {
    if (status == nullptr) {
        return kIOReturnBadArgument;
    }
    auto reply = hwsimRequest({{"op", "pm.cpu-power-status"}});
    if (!reply) {
        return kIOReturnNotFound;
    }
    if (auto code = hwsimStatus(*reply).value_or(kIOReturnError); code != kIOReturnSuccess) {
        return code;
    }
    auto found = reply->find("dictionary");
    if (found == reply->end() || !found->is_object()) {
        return kIOReturnError;
    }
    *status = *found;
    return kIOReturnSuccess;
}

PerformanceWarningLevelFunction findPowerManagementFunction(const char* name) {
    if (name == nullptr || std::strcmp(name, "IOPMGetPerformanceWarningLevel") != 0) {
        return nullptr;
    }
    std::uint32_t level = 0;
    if (IOPMGetPerformanceWarningLevel(&level) != kIOReturnSuccess) {
        return nullptr;
    }
    return &IOPMGetPerformanceWarningLevel;
}

}  // namespace ordax::platform
