#include "policy/CPUCapacityProfile.hpp"

#include <mutex>
#include <optional>
#include <string>

#include "shared/MachineIdentity.hpp"
#include "shared/TextTrimming.hpp"

namespace ordax {

namespace {

CPUCapacityProfile unknown() {
    return {0, 0, true};
}

}  // namespace

CPUCapacityProfile CPUCapacityProfile::current() {
    // Kept once the machine has said how many performance levels it has. Until then it is
    // probed again at each call (one read of a value that is not there): the machine's values
    // may come after this process starts, and a layout probed before them stayed unknown.
    static std::mutex lock;
    static std::optional<CPUCapacityProfile> kept;
    std::lock_guard guard(lock);
    if (kept) {
        return *kept;
    }
    const platform::SysctlReader& reader = platform::systemSysctl();
    if (!MachineIdentity::sysctlInt("hw.nperflevels", reader)) {
        return unknown();
    }
    kept = probe(reader);
    return *kept;
}

CPUCapacityProfile CPUCapacityProfile::probe(const platform::SysctlReader& reader) {
    const auto levels = MachineIdentity::sysctlInt("hw.nperflevels", reader);
    if (!levels || *levels < 1) {
        return unknown();
    }
    CPUCapacityProfile profile{0, 0, *levels > 2};
    for (std::int64_t i = 0; i < *levels; ++i) {
        const std::string prefix = "hw.perflevel" + std::to_string(i);
        const std::string name = asciiLowercased(trimmingWhitespaceAndNewlines(
            MachineIdentity::sysctlString(prefix + ".name", reader).value_or("")));
        auto count = MachineIdentity::sysctlInt(prefix + ".physicalcpu", reader);
        if (!count) {
            count = MachineIdentity::sysctlInt(prefix + ".logicalcpu", reader);
        }
        const std::int64_t cores = count && *count > 0 ? *count : 0;
        if (name.find("performance") != std::string::npos) {
            profile.performanceCoreCount += cores;
        } else if (name.find("efficiency") != std::string::npos) {
            profile.efficiencyCoreCount += cores;
        } else if (cores != 0) {
            profile.hasUnknownPerfLevels = true;
        }
    }
    if (profile.performanceCoreCount == 0 && profile.efficiencyCoreCount == 0) {
        profile.hasUnknownPerfLevels = true;
    }
    return profile;
}

}  // namespace ordax
