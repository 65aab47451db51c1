#pragma once

#include <cstdint>
#include <optional>

#include "shared/Json.hpp"

namespace ordax {

// The process-level thermal state the system reports.
enum class ThermalPressureLevel { nominal, fair, serious, critical };

// The power-management thermal warning level.
enum class SystemThermalWarningLevel { unavailable, normal, warning, crisis };

template <>
struct EnumTraits<ThermalPressureLevel> {
    static constexpr std::array<std::pair<ThermalPressureLevel, std::string_view>, 4> cases{{
        {ThermalPressureLevel::nominal, "nominal"},
        {ThermalPressureLevel::fair, "fair"},
        {ThermalPressureLevel::serious, "serious"},
        {ThermalPressureLevel::critical, "critical"},
    }};
};

template <>
struct EnumTraits<SystemThermalWarningLevel> {
    static constexpr std::array<std::pair<SystemThermalWarningLevel, std::string_view>, 4> cases{{
        {SystemThermalWarningLevel::unavailable, "unavailable"},
        {SystemThermalWarningLevel::normal, "normal"},
        {SystemThermalWarningLevel::warning, "warning"},
        {SystemThermalWarningLevel::crisis, "crisis"},
    }};
};

// The system's integer thermal state: 0..3 in order, anything else nominal.
ThermalPressureLevel thermalPressureLevelFrom(std::int64_t processThermalState);

// The power-management level: absent is unavailable, 0 normal, 10 crisis, every other value a
// warning.
SystemThermalWarningLevel systemThermalWarningLevelFrom(std::optional<std::uint32_t> rawValue);

}  // namespace ordax
