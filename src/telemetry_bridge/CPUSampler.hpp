#pragma once

#include <functional>
#include <optional>

#include "platform/host_cpu_load/HostCPULoad.hpp"

namespace ordax {

// Overall CPU load from the host's cumulative tick counters: the busy share of
// the ticks that passed since the previous call. Not serialised: its one owner,
// the telemetry provider, is.
class CPUSampler {
  public:
    // Where the counters come from; answers nothing when they cannot be read.
    using CounterSource = std::function<std::optional<platform::HostCPULoadInfo>()>;

    // Over this machine's counters.
    CPUSampler();
    explicit CPUSampler(CounterSource source);

    // Load 0-100 since the previous successful call; 0 on the first call and
    // whenever the counters cannot be read (the previous ones are then kept).
    double cpuUsagePercent();

  private:
    CounterSource source_;
    std::optional<platform::HostCPULoadInfo> previousLoadInfo_;
};

}  // namespace ordax
