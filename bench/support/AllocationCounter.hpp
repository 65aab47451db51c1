#pragma once

#include <cstdint>

namespace ordax::bench {

// Heap allocations made by this process so far (every form of operator new).
// Every benchmark program links the counting allocator, so a benchmark reads
// the count before and after its loop and reports the difference per iteration.
std::uint64_t allocationCount();

}  // namespace ordax::bench
