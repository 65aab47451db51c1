#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "platform/iokit/IOKit.hpp"

// The system's power-management signals: the thermal warning level, the CPU
// power status (a dictionary of limits, some inside nested dictionaries), and
// the performance-warning level, which not every system offers and which
// callers therefore find by name among the loaded code. Every implementation
// answers them for this machine; here the simulated machine does, and without
// it no signal is available.
namespace ordax::platform {

// A dictionary as the power-management calls hand it out: text keys, values
// that are numbers or nested dictionaries.
using PowerDictionary = nlohmann::json;

using PerformanceWarningLevelFunction = IOReturn (*)(std::uint32_t* level);

IOReturn IOPMGetThermalWarningLevel(std::uint32_t* level);

IOReturn IOPMCopyCPUPowerStatus(PowerDictionary* status);

IOReturn IOPMGetPerformanceWarningLevel(std::uint32_t* level);

// The function of that name when this system offers it, else nothing. Only
// "IOPMGetPerformanceWarningLevel" is known, and only while the machine has a
// performance-warning level.
PerformanceWarningLevelFunction findPowerManagementFunction(const char* name);

}  // namespace ordax::platform
