#pragma once

#include <cstdint>
#include <set>

#include "shared/Clock.hpp"

namespace ordax {

// What the fan-control helper needs to decide when to hand the fans back to
// the system: which fans it holds in manual mode and when the application last
// spoke. A plain value; its owner serialises access.
//
// Times are monotonic readings (Clock::monotonicNow()): setting the system
// clock neither keeps a silent client's fans manual nor hands them back early.
struct HeartbeatWatchdogState {
    double timeoutSeconds = 0;
    Instant lastHeartbeat{};
    // The fans the helper has put under manual control, by index.
    std::set<std::int64_t> manualFans;
    // Set when every fan must count as manual: a hand-back of all fans failed,
    // so any of them may still be held.
    bool allFansManual = false;
    // Set when the failed hand-back was made on nobody's behalf (at start-up,
    // at a connection's end, after a silence): no client speaks for the fans,
    // so a client's requests must not put the next try off. Owed until a
    // hand-back succeeds or a client takes a fan.
    bool handBackOwed = false;

    // Whether the helper holds any fan in manual mode.
    bool manualControlActive() const { return allFansManual || !manualFans.empty(); }

    void touch(Instant now) { lastHeartbeat = now; }

    // The whole machine. Leaving manual control stamps the heartbeat; entering
    // it does not, so a long silence before manual control began counts at once.
    void setManualControl(bool active, Instant now) {
        allFansManual = active;
        if (!active) {
            manualFans.clear();
            handBackOwed = false;
            lastHeartbeat = now;
        }
    }

    // A hand-back of all fans failed; `owed` when it was made on nobody's behalf.
    void handBackFailed(bool owed) {
        allFansManual = true;
        handBackOwed = handBackOwed || owed;
    }

    // One fan. Handing one fan back leaves the others watched; the heartbeat is
    // stamped when the last one goes, as for the whole machine.
    void setFanManual(std::int64_t fanID, bool active, Instant now) {
        if (active) {
            // A client takes a fan: from now on the fans are its own, and its silence hands
            // them back.
            manualFans.insert(fanID);
            handBackOwed = false;
            return;
        }
        manualFans.erase(fanID);
        if (!manualControlActive()) {
            lastHeartbeat = now;
        }
    }

    // Only a silence strictly longer than the timeout triggers, or a hand-back
    // still owed.
    bool shouldReset(Instant now) const {
        return manualControlActive() &&
               (handBackOwed || (now - lastHeartbeat).count() > timeoutSeconds);
    }

    bool operator==(const HeartbeatWatchdogState&) const = default;
};

}  // namespace ordax
