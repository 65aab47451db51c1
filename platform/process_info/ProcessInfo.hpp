#pragma once

#include <cstdint>

// Process information the system offers: every implementation provides the
// number of processors currently active (read afresh at each call, never cached)
// and the process's thermal state as the system rates it: 0 nominal, 1 fair,
// 2 serious, 3 critical. This system rates no thermal state for processes, so
// here it is always nominal; the thermal warning level of the power-management
// signals carries what the machine reports.
namespace ordax::platform {

std::int64_t activeProcessorCount();

std::int64_t processThermalState();

}  // namespace ordax::platform
