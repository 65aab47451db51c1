/*
 * Gives model identifiers that differ only in ASCII case or surrounding whitespace the same key,
 * whether passed in or read through sysctl.
 */
#include "store/MachineKey.hpp"

#include "shared/MachineIdentity.hpp"
#include "shared/TextTrimming.hpp"

namespace ordax::MachineKey {

std::string fromModelIdentifier(std::string_view modelIdentifier) {
    return asciiLowercased(trimmingWhitespaceAndNewlines(modelIdentifier));
}

std::string current(const platform::SysctlReader& reader) {
    return fromModelIdentifier(MachineIdentity::modelIdentifier(reader));
}

}  // namespace ordax::MachineKey
