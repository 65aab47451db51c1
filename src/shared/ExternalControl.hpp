#pragma once

#include <optional>
#include <string_view>

#include "shared/ControlMode.hpp"
#include "shared/Json.hpp"
#include "shared/ReverseDNS.hpp"

namespace ordax::ExternalControl {

// Other programs post these system-wide to change the control mode or to hold
// every fan at its maximum. Only the payloads live here: the application owns
// the transport and observes the names only when launched to allow it.
inline constexpr std::string_view setModeNotificationName = "io.ordax.velquist.set-mode";
inline constexpr std::string_view setCooldownNotificationName = "io.ordax.velquist.set-cooldown";
static_assert(hasReverseDNSPrefix(setModeNotificationName));
static_assert(hasReverseDNSPrefix(setCooldownNotificationName));

inline constexpr std::string_view modeUserInfoKey = "mode";
inline constexpr std::string_view cooldownEnabledUserInfoKey = "enabled";

// A payload is a JSON object of the notification's user-info entries; null (or
// anything that is not an object) stands for a notification without one. A
// payload that reads as nothing is to be ignored.

// The mode whose raw value equals the text under "mode" exactly: no case
// folding, no trimming; a value that is not text gives nothing.
std::optional<ControlMode> requestedMode(const Json& payload);

// The flag under "enabled": a Boolean as it is, a number as "not zero", a text
// by the text-to-Boolean rule (see textBooleanValue); any other value gives nothing.
std::optional<bool> requestedCooldownEnabled(const Json& payload);

// Skips leading white space, then one optional sign and any leading zeros; true
// when the next character is Y, y, T, t or a digit 1 to 9. So "yes", "true",
// "1" and "  007" are true; "no", "false", "0" and "" are false.
bool textBooleanValue(std::string_view text);

Json setModeUserInfo(ControlMode mode);
Json setCooldownUserInfo(bool enabled);

}  // namespace ordax::ExternalControl
