#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

// Process information the system offers: every implementation provides the
// number of processors currently active (read afresh at each call, never cached),
// the path of the program this process runs (nothing when the system cannot tell)
// and the process's thermal state as the system rates it: 0 nominal, 1 fair,
// 2 serious, 3 critical. This system rates no thermal state for processes, so
// here it is always nominal; the thermal warning level of the power-management
// signals carries what the machine reports.
namespace ordax::platform {

std::int64_t activeProcessorCount();

std::int64_t processThermalState();

std::optional<std::filesystem::path> executablePath();

}  // namespace ordax::platform
