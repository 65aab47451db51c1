#include "store/MachineKey.hpp"

#include "shared/MachineIdentity.hpp"
#include "shared/TextTrimming.hpp"

namespace ordax {

std::string machineKey(const platform::SysctlReader& reader) {
    return asciiLowercased(MachineIdentity::modelIdentifier(reader));
}

}  // namespace ordax
