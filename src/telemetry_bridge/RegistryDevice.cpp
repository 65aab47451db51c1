/*
 * Walks the registry's "AppleARMIODevice" services and copies names and data properties into plain
 * values, so no platform handle leaves the scan. The returned function keeps no state and scans
 * anew on every call. It gives no list at all when the main port cannot be had or a device stops
 * answering midway.
 */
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
        bool answered = true;
        // IOIteratorNext hands over a reference with the entry, so the loop must release it on
        // every pass; a zero entry ends the walk.
        while (io_object_t entry = IOIteratorNext(iterator)) {
            RegistryDevice device;
            io_name_t name;
            if (IORegistryEntryGetName(entry, name) == kIOReturnSuccess) {
                device.name = name;
            }
            RegistryProperties properties;
            // A failed read leaves the entry listed without properties; kIOReturnNotResponding
            // alone also discards the whole scan.
            const IOReturn status = IORegistryEntryCreateProperties(entry, &properties);
            if (status == kIOReturnSuccess) {
                device.properties.emplace();
                for (auto& [propertyName, data] : properties) {
                    device.properties->push_back({propertyName, std::move(data)});
                }
            } else if (status == kIOReturnNotResponding) {
                answered = false;
            }
            IOObjectRelease(entry);
            devices.push_back(std::move(device));
        }
        IOObjectRelease(iterator);
        // The registry is the machine's: with no machine there it lists no device at all, and
        // one that stops answering leaves its devices unread. Neither is the registry's answer.
        if (devices.empty() || !answered) {
            return std::nullopt;
        }
        return devices;
    };
}

}  // namespace ordax
