/*
 * Turns two kinds of reply from the simulated machine into plain structures: the list of declared
 * channels, and one frame of their current counters. Both readers use one helper that sends an
 * already encoded request and passes on only replies with a success status. The declarations read
 * first must be handed in again with every frame read, because a frame names no channels: position
 * i in its lists belongs to declaration i.
 */
#include "platform/ioreport/MachineChannels.hpp"

#include <memory>

#include "platform/hwsim/Hwsim.hpp"
#include "platform/iokit/IOKit.hpp"

namespace ordax::platform::report {

namespace {

// Samples come four times a second over the kept connection of the link; each request is
// encoded once.
std::optional<HwsimMessage> ask(std::span<const std::uint8_t> request) {
    auto reply = hwsimRequestBody(request);
    if (!reply || hwsimStatus(*reply) != kIOReturnSuccess) {
        return std::nullopt;
    }
    return reply;
}

std::optional<std::string> optionalText(const HwsimMessage& entry, const char* key) {
    auto found = entry.find(key);
    if (found == entry.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

}  // namespace

bool readMachineChannels(std::vector<ChannelDeclaration>& declarations) {
    declarations.clear();
    static const std::vector<std::uint8_t> request =
        encodeHwsimMessage({{"op", "ioreport.channels"}});
    const auto reply = ask(request);
    if (!reply) {
        return false;
    }
    const auto channels = reply->find("channels");
    if (channels == reply->end() || !channels->is_array()) {
        return false;
    }
    for (const auto& entry : *channels) {
        if (!entry.is_object()) {
            continue;
        }
        auto group = optionalText(entry, "group");
        auto name = optionalText(entry, "name");
        // An entry missing its group or its name is dropped, while a missing subgroup or unit just
        // stays empty.
        if (!group || !name) {
            continue;
        }
        ChannelDeclaration declaration;
        declaration.group = std::move(*group);
        declaration.subgroup = optionalText(entry, "subgroup");
        declaration.name = std::move(*name);
        declaration.unit = optionalText(entry, "unit");
        if (auto states = entry.find("states"); states != entry.end() && states->is_array()) {
            declaration.isStates = true;
            for (const auto& state : *states) {
                // A state name that is not text still takes an empty slot, so that names and
                // residencies keep matching by index.
                declaration.stateNames.push_back(state.is_string() ? state.get<std::string>()
                                                                   : std::string());
            }
        }
        declarations.push_back(std::move(declaration));
    }
    // A reply that yields no usable channel counts as a failure, the same as no reply.
    return !declarations.empty();
}

bool readMachineFrame(const std::vector<ChannelDeclaration>& declarations, ChannelFrame& frame) {
    frame = {};
    static const std::vector<std::uint8_t> request =
        encodeHwsimMessage({{"op", "ioreport.sample"}});
    const auto reply = ask(request);
    if (!reply) {
        return false;
    }
    const auto values = reply->find("values");
    const auto residencies = reply->find("residencies");
    if (values == reply->end() || residencies == reply->end() || !values->is_array() ||
        !residencies->is_array() || values->size() != declarations.size() ||
        residencies->size() != declarations.size()) {
        return false;
    }
    frame.values.reserve(declarations.size());
    frame.residencies.reserve(declarations.size());
    for (std::size_t i = 0; i < declarations.size(); ++i) {
        const auto& value = (*values)[i];
        // A value that is not an integer becomes 0 instead of being skipped, which would shift the
        // values of all later channels.
        frame.values.push_back(value.is_number_integer() ? value.get<std::int64_t>() : 0);
        // One slot per declared state name: with 3 names, a list of 2 leaves the third at 0 and a
        // list of 5 loses its last two. A channel without states gets an empty list.
        std::vector<std::int64_t> states(declarations[i].stateNames.size(), 0);
        const auto& list = (*residencies)[i];
        for (std::size_t s = 0; list.is_array() && s < states.size() && s < list.size(); ++s) {
            states[s] = list[s].is_number_integer() ? list[s].get<std::int64_t>() : 0;
        }
        frame.residencies.push_back(std::move(states));
    }
    return true;
}

}  // namespace ordax::platform::report
