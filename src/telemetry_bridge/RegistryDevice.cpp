#include "telemetry_bridge/RegistryDevice.hpp"

#include "platform/iokit/IOKit.hpp"

namespace ordax {

RegistryDeviceScan systemRegistryDeviceScan() {
    return []() -> std::optional<std::vector<RegistryDevice>> {
        using namespace platform;
        mach_port_t mainPort = 0;
        if (IOMainPort(0, &mainPort) != kIOReturnSuccess) {
            return std::nullopt;
        }
        std::vector<RegistryDevice> devices;
        io_iterator_t iterator = 0;
        if (IOServiceGetMatchingServices(mainPort, IOServiceMatching("AppleARMIODevice"),
                                         &iterator) != kIOReturnSuccess) {
            return devices;
        }
        while (io_object_t entry = IOIteratorNext(iterator)) {
            RegistryDevice device;
            io_name_t name;
            if (IORegistryEntryGetName(entry, name) == kIOReturnSuccess) {
                device.name = name;
            }
            RegistryProperties properties;
            if (IORegistryEntryCreateProperties(entry, &properties) == kIOReturnSuccess) {
                device.properties.emplace();
                for (auto& [propertyName, data] : properties) {
                    device.properties->push_back({propertyName, std::move(data)});
                }
            }
            IOObjectRelease(entry);
            devices.push_back(std::move(device));
        }
        IOObjectRelease(iterator);
        return devices;
    };
}

}  // namespace ordax
