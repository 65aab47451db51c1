#pragma once

#include <optional>

#include "policy/ClockWindowAnalysis.hpp"

// The value the peak-performance readout presents, kept apart from its Qt
// presentation so that the trend section computes it as plain data.

namespace ordax {

enum class PeakPerformanceDomain { none, cpu, gpu, combined };

struct PeakPerformanceAnalysis {
    PeakPerformanceDomain domain = PeakPerformanceDomain::none;
    CPUClockWindowAnalysis cpu;
    GPUClockWindowAnalysis gpu;

    // The only way to build one: the domain follows from the two analyses.
    static PeakPerformanceAnalysis of(CPUClockWindowAnalysis cpu, GPUClockWindowAnalysis gpu);

    // The retained fraction of the selected domain (1 is the full reference);
    // for both domains the plain mean of the two clamped retentions.
    std::optional<double> clockRetentionPct() const;

    bool operator==(const PeakPerformanceAnalysis&) const = default;
};

}  // namespace ordax
