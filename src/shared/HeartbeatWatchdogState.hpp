#pragma once

#include "shared/Date.hpp"

namespace ordax {

// What the fan-control helper needs to decide when to hand the fans back to
// the system: whether it holds them in manual mode and when the application
// last spoke. A plain value; its owner serialises access.
struct HeartbeatWatchdogState {
    double timeoutSeconds = 0;
    bool manualControlActive = false;
    Date lastHeartbeat{};

    void touch(Date now) { lastHeartbeat = now; }

    // Leaving manual control stamps the heartbeat; entering it does not, so a
    // long silence before manual control began counts at once.
    void setManualControl(bool active, Date now) {
        manualControlActive = active;
        if (!active) {
            lastHeartbeat = now;
        }
    }

    // Only a silence strictly longer than the timeout triggers.
    bool shouldReset(Date now) const {
        return manualControlActive && (now - lastHeartbeat).count() > timeoutSeconds;
    }

    bool operator==(const HeartbeatWatchdogState&) const = default;
};

}  // namespace ordax
