#include "telemetry_bridge/RegistryDevice.hpp"

namespace ordax {

RegistryDeviceScan systemRegistryDeviceScan() {
    return [] { return std::optional<std::vector<RegistryDevice>>(); };
}

}  // namespace ordax
