#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The channels the simulated machine publishes, as the stand-in library reads them.
namespace ordax::platform::report {

struct ChannelDeclaration {
    std::string group;
    std::optional<std::string> subgroup;
    std::string name;
    std::optional<std::string> unit;
    bool isStates = false;
    std::vector<std::string> stateNames;
};

// Absolute counters of every declared channel, by declaration order: integer
// values of simple channels, residencies of state channels.
struct ChannelFrame {
    std::vector<std::int64_t> values;
    std::vector<std::vector<std::int64_t>> residencies;
};

// False when the simulated machine does not answer.
bool readMachineChannels(std::vector<ChannelDeclaration>& declarations);
bool readMachineFrame(const std::vector<ChannelDeclaration>& declarations, ChannelFrame& frame);

}  // namespace ordax::platform::report
