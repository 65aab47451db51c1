#include "policy/CPUCapacityProfile.hpp"

#include <string>

#include "shared/MachineIdentity.hpp"
#include "shared/TextTrimming.hpp"

namespace ordax {

CPUCapacityProfile CPUCapacityProfile::current() {
    static const CPUCapacityProfile profile = probe(platform::systemSysctl());
    return profile;
}

CPUCapacityProfile CPUCapacityProfile::probe(const platform::SysctlReader& reader) {
    const auto levels = MachineIdentity::sysctlInt("hw.nperflevels", reader);
    if (!levels || *levels < 1) {
        return {0, 0, true};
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
