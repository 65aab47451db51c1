#pragma once

#include "policy/ClockWindowAnalysis.hpp"

namespace ordax {

// Which domain the peak-performance readout judges.
enum class PeakPerformanceDomain { none, cpu, gpu, combined };

constexpr PeakPerformanceDomain peakPerformanceDomain(PeakPerformanceDomainSelection selection) {
    switch (selection) {
        case PeakPerformanceDomainSelection::cpu:
            return PeakPerformanceDomain::cpu;
        case PeakPerformanceDomainSelection::gpu:
            return PeakPerformanceDomain::gpu;
        case PeakPerformanceDomainSelection::combined:
            return PeakPerformanceDomain::combined;
        case PeakPerformanceDomainSelection::none:
            break;
    }
    return PeakPerformanceDomain::none;
}

// The clock-window analyses of the visible trend window and the domain chosen
// from them; built only through `make`, so the domain always follows the two.
struct PeakPerformanceAnalysis {
    PeakPerformanceDomain domain = PeakPerformanceDomain::none;
    CPUClockWindowAnalysis cpu;
    GPUClockWindowAnalysis gpu;

    static PeakPerformanceAnalysis make(CPUClockWindowAnalysis cpu, GPUClockWindowAnalysis gpu) {
        const PeakPerformanceDomain domain =
            peakPerformanceDomain(selectPeakPerformanceDomain(cpu, gpu));
        return {domain, std::move(cpu), std::move(gpu)};
    }

    bool operator==(const PeakPerformanceAnalysis&) const = default;
};

}  // namespace ordax
