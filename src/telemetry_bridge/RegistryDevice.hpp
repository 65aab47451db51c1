#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ordax {

// A registry property holding a data block.
struct RegistryDataProperty {
    std::string name;
    std::vector<std::uint8_t> data;
};

// One registry entry of class "AppleARMIODevice", as the clock tables read it.
// Only properties holding data blocks are listed, in the order the registry
// yields them.
struct RegistryDevice {
    std::optional<std::string> name;                              // none: unreadable
    std::optional<std::vector<RegistryDataProperty>> properties;  // none: unreadable
};

// The devices in registry order; none when the registry cannot be reached.
using RegistryDeviceScan = std::function<std::optional<std::vector<RegistryDevice>>()>;

// The registry of the simulated machine.
RegistryDeviceScan systemRegistryDeviceScan();

}  // namespace ordax
