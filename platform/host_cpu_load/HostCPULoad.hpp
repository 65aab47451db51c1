#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The host's cumulative CPU tick counters, summed over all processors, in the
// four kinds the system counts: user, system, idle, nice. Every implementation
// provides them as free-running unsigned 32-bit counters (a counter that passes
// 4294967295 starts again from 0; readers take differences modulo 2^32).
//
// Here they come from the first "cpu" line of /proc/stat, in the kernel's clock
// ticks. Linux counts more kinds than four; they are folded in so that
// (user + system + nice) / all stays "time the processors were busy":
//  - iowait goes to idle: a processor waiting for a disk is free to run work;
//  - irq and softirq go to system: interrupt handling is kernel work done on
//    this machine's behalf;
//  - steal is left out: that time belonged to another guest of the hypervisor,
//    so it is neither this machine's work nor its idleness;
//  - guest and guest_nice are already inside user and nice and are not added again.
namespace ordax::platform {

struct HostCPULoadInfo {
    std::uint32_t user = 0;
    std::uint32_t system = 0;
    std::uint32_t idle = 0;
    std::uint32_t nice = 0;

    bool operator==(const HostCPULoadInfo&) const = default;
};

// The counters now; nothing when they cannot be read.
std::optional<HostCPULoadInfo> hostCPULoadInfo();

// The counters in a /proc/stat text; nothing when it holds no well-formed
// aggregate "cpu" line with at least the four first counters.
std::optional<HostCPULoadInfo> hostCPULoadInfoFromProcStat(std::string_view text);

}  // namespace ordax::platform
