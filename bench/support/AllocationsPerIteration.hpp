#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>

#include "AllocationCounter.hpp"

namespace ordax::bench {

// Reports, when it goes, the heap allocations this process made since it was
// created, per iteration of the benchmark's loop, as the counter `name`.
class AllocationsPerIteration {
  public:
    explicit AllocationsPerIteration(benchmark::State& state, std::string name = "allocs")
        : state_(state), name_(std::move(name)), before_(allocationCount()) {}
    ~AllocationsPerIteration() {
        state_.counters[name_] = benchmark::Counter(
            static_cast<double>(allocationCount() - before_), benchmark::Counter::kAvgIterations);
    }
    AllocationsPerIteration(const AllocationsPerIteration&) = delete;
    AllocationsPerIteration& operator=(const AllocationsPerIteration&) = delete;

  private:
    benchmark::State& state_;
    std::string name_;
    std::uint64_t before_;
};

}  // namespace ordax::bench
