#pragma once

#include <cstdint>

// Process information the system offers: every implementation provides the
// number of processors currently active (read afresh at each call, never cached).
namespace ordax::platform {

std::int64_t activeProcessorCount();

}  // namespace ordax::platform
