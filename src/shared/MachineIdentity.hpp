#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sysctl/Sysctl.hpp"
#include "shared/Json.hpp"

namespace ordax {

// Named system values of the running machine. Stateless: every call asks the
// reader afresh, so any thread may call at any time. The reader defaults to the
// machine's own values; tests pass a table.
namespace MachineIdentity {

// The value as text: the bytes up to the first zero byte (all of them when
// there is none), with each invalid UTF-8 sequence replaced by U+FFFD.
// Nothing when the value is unknown, empty-sized or cannot be read.
std::optional<std::string> sysctlString(
    std::string_view name, const platform::SysctlReader& reader = platform::systemSysctl());

// The value as a signed integer: read as 8 bytes first (a shorter value fills
// only the low bytes), then as 4 bytes widened with their sign; nothing when
// both reads fail.
std::optional<std::int64_t> sysctlInt(
    std::string_view name, const platform::SysctlReader& reader = platform::systemSysctl());

// "hw.model" without surrounding white space; "unknown" when unreadable. A
// readable but empty value stays empty.
std::string modelIdentifier(const platform::SysctlReader& reader = platform::systemSysctl());

}  // namespace MachineIdentity

// The identity learnt state is keyed by: the machine's model identifier.
struct MachineCapabilityIdentity {
    std::string modelIdentifier;

    bool operator==(const MachineCapabilityIdentity&) const = default;
};

void to_json(Json& json, const MachineCapabilityIdentity& identity);
void from_json(const Json& json, MachineCapabilityIdentity& identity);

}  // namespace ordax
