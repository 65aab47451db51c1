#pragma once

#include <mutex>
#include <optional>

#include "shared/ControlMode.hpp"

namespace ordax {

// The newest mode and cooldown requests not yet given to the control loop.
// However many arrive before the loop's queue gets to them, the loop gets one
// of each kind, in the order of their newest requests: the last request wins,
// and a flood of requests costs the loop a command or two instead of one fan
// hand-over each. Thread-safe.
class PendingLoopCommands {
  public:
    struct Batch {
        std::optional<ControlMode> mode;
        std::optional<bool> cooldown;
        // The cooldown request came after the mode request.
        bool cooldownLast = false;
    };

    // Each returns true when nothing was pending: the caller queues one take().
    bool requestMode(ControlMode mode);
    bool requestCooldown(bool enabled);
    // Everything pending; nothing is pending afterwards.
    Batch take();

  private:
    std::mutex mutex_;
    Batch pending_;
};

}  // namespace ordax
