#pragma once

#include <string>
#include <string_view>

#include "platform/sysctl/Sysctl.hpp"

namespace ordax {

// The key every learnt-state row of a machine is filed under: the machine's
// model identifier, trimmed and lower-cased. Derived afresh by each caller.
namespace MachineKey {

std::string fromModelIdentifier(std::string_view modelIdentifier);
std::string current(const platform::SysctlReader& reader = platform::systemSysctl());

}  // namespace MachineKey

}  // namespace ordax
