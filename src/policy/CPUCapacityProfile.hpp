#pragma once

#include <cstdint>

#include "platform/sysctl/Sysctl.hpp"

namespace ordax {

// How the machine's cores split into performance and efficiency cores.
struct CPUCapacityProfile {
    std::int64_t performanceCoreCount = 0;
    std::int64_t efficiencyCoreCount = 0;
    // The layout does not split cleanly into the two kinds.
    bool hasUnknownPerfLevels = false;

    bool operator==(const CPUCapacityProfile&) const = default;

    // The running machine's profile: probed until the machine answers how many
    // performance levels it has, then the same value ever after, since the
    // normaliser asks on every control tick. Unknown until then.
    static CPUCapacityProfile current();

    // Reads the performance-level values afresh from the given reader.
    static CPUCapacityProfile probe(const platform::SysctlReader& reader);
};

}  // namespace ordax
