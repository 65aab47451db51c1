/*
 * Maps the system's raw thermal integers to the enums the rest of the code judges by, with no
 * state kept between calls.
 */
#include "shared/ThermalLevels.hpp"

namespace ordax {

ThermalPressureLevel thermalPressureLevelFrom(std::int64_t processThermalState) {
    switch (processThermalState) {
        case 1:
            return ThermalPressureLevel::fair;
        case 2:
            return ThermalPressureLevel::serious;
        case 3:
            return ThermalPressureLevel::critical;
        default:
            return ThermalPressureLevel::nominal;
    }
}

SystemThermalWarningLevel systemThermalWarningLevelFrom(std::optional<std::uint32_t> rawValue) {
    if (!rawValue) {
        return SystemThermalWarningLevel::unavailable;
    }
    switch (*rawValue) {
        case 0:
            return SystemThermalWarningLevel::normal;
        case 10:
            return SystemThermalWarningLevel::crisis;
        // Unknown codes lean the other way from the thermal state above: 5 reads as a warning
        // here, but as nominal there.
        default:
            return SystemThermalWarningLevel::warning;
    }
}

}  // namespace ordax
