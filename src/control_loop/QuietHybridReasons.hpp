#pragma once

#include <optional>
#include <string>
#include <string_view>

// The reason texts of the quiet-hybrid authority and its guards. A decision's
// reason is also state: the next tick's guards compare the previous reason
// with these texts, so they are produced and compared byte for byte.
namespace ordax::hybrid_reason {

inline constexpr std::string_view escapeRamp = "Cooling escape ramp in ceiling band";
inline constexpr std::string_view probeDown = "Cooling probe-down after ceiling-band recovery";
inline constexpr std::string_view probeRebound =
    "Cooling probe rebound after ceiling-band recovery";
inline constexpr std::string_view recoveryHoldAfter =
    "Cooling recovery hold after ceiling-band throttle";
inline constexpr std::string_view recoveryHoldBefore =
    "Cooling recovery hold before clock-band recovery";
inline constexpr std::string_view recoveryEventFloor =
    "Cooling recovery-event floor after ceiling-band event";
inline constexpr std::string_view hotReentryFloor =
    "Cooling hot re-entry floor after ceiling-band event";
inline constexpr std::string_view grantDeficitHold =
    "Cooling recovery hold after hidden GPU grant deficit";
inline constexpr std::string_view systemFloor = "Preserving system-established cooling floor";
inline constexpr std::string_view startupHold = "Startup cooling hold near boundary";
inline constexpr std::string_view systemBaseline = "System fan target baseline";

// The texts of the episodes that own a recovery floor: the escape ramp and the probe.
inline bool isRecoveryFloorOwner(std::optional<std::string_view> reason) {
    return reason && (*reason == escapeRamp || *reason == probeDown || *reason == probeRebound);
}

// The floor owners and every hold or floor that follows a ceiling-band episode.
inline bool isEscapeRecovery(std::optional<std::string_view> reason) {
    return isRecoveryFloorOwner(reason) ||
           (reason && (*reason == recoveryHoldAfter || *reason == recoveryHoldBefore ||
                       *reason == recoveryEventFloor || *reason == hotReentryFloor));
}

// Events of the takeover and the release.
inline constexpr std::string_view takeoverEventPrefix = "Hybrid takeover near boundary: ";
inline constexpr std::string_view releasedEvent =
    "Hybrid control released back to system below boundary";
inline constexpr std::string_view releaseFailedEventPrefix =
    "Hybrid release back to system failed: ";

}  // namespace ordax::hybrid_reason
