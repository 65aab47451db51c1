#pragma once

#include <string>

#include "platform/sysctl/Sysctl.hpp"

namespace ordax {

// The key every per-machine row of the capture database is filed under: the
// model identifier, trimmed, "unknown" when unreadable, in lower case. Derived
// afresh on every call; nothing caches it.
std::string machineKey(const platform::SysctlReader& reader = platform::systemSysctl());

}  // namespace ordax
