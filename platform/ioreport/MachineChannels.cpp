#include "platform/ioreport/MachineChannels.hpp"

namespace ordax::platform::report {

bool readMachineChannels(std::vector<ChannelDeclaration>& declarations) {
    declarations.clear();
    return false;
}

bool readMachineFrame(const std::vector<ChannelDeclaration>&, ChannelFrame& frame) {
    frame = {};
    return false;
}

}  // namespace ordax::platform::report
