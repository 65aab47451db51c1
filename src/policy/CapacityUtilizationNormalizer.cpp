#include "policy/CapacityUtilizationNormalizer.hpp"

#include <algorithm>
#include <cmath>

#include "policy/PolicyMath.hpp"

namespace ordax::CapacityUtilizationNormalizer {

namespace {

// Usable utilisation, at most 100.
double clampedPct(double pct) {
    return std::min(usableUtilization(pct), 100.0);
}

// A figure that came out unusable reads as 0; at most 100.
double finitePct(double pct) {
    return std::isfinite(pct) && pct > 0 ? std::min(pct, 100.0) : 0;
}

}  // namespace

// References are the largest usable clock among their candidates; an unusable
// candidate counts as no clock, so it neither wins nor hides the others.
double cpuReferenceMaxMHz(const TelemetrySample& sample,
                          const std::optional<HardwareCapabilityCalibration>& calibration) {
    const double learnt = calibration ? calibration->cpu.learnedHighQualifiedMHz.value_or(0) : 0;
    return std::max({usableClockMHz(learnt), usableClockMHz(sample.pMaxFreqMHz),
                     usableClockMHz(sample.pFreqMHz)});
}

double efficiencyReferenceMaxMHz(const TelemetrySample& sample) {
    return std::max(usableClockMHz(sample.eMaxFreqMHz), usableClockMHz(sample.eFreqMHz));
}

double gpuReferenceMaxMHz(const TelemetrySample& sample,
                          const std::optional<HardwareCapabilityCalibration>& calibration) {
    const double learnt = calibration ? calibration->gpu.learnedHighQualifiedMHz.value_or(0) : 0;
    const double hardware = calibration ? calibration->gpu.hardwareMaxFreqMHz : 0;
    return std::max({usableClockMHz(learnt), usableClockMHz(hardware),
                     usableClockMHz(sample.gpuMaxFreqMHz), usableClockMHz(sample.gpuFreqMHz)});
}

double normalizedUtilizationPct(double rawUtilPct, double currentFreqMHz, double referenceMaxMHz) {
    const double u = clampedPct(rawUtilPct);
    if (u <= 0 || !isUsableClock(currentFreqMHz) || !isUsableClock(referenceMaxMHz)) {
        return u;
    }
    return finitePct(u * std::min(currentFreqMHz / referenceMaxMHz, 1.0));
}

std::optional<BusyPlacement> cpuBusyPlacement(const TelemetrySample& sample,
                                              double performanceCoreCount,
                                              double efficiencyCoreCount,
                                              double busyEquivalentCores) {
    const double P = performanceCoreCount;
    const double E = efficiencyCoreCount;
    const double pU = sample.pClusterUtilPct ? clampedPct(*sample.pClusterUtilPct) : 0;
    // An unusable E-cluster reading counts as an idle E cluster: all the work
    // is placed on the P cores when they are busy, and nowhere when they are not.
    double eU = usableUtilization(sample.eClusterUtilPct.value_or(0));
    double s = 0;
    if (eU < 100) {
        if (pU + eU <= 0) {
            return std::nullopt;
        }
        s = pU / (pU + eU);
        if (pU <= 0 || eU <= 0 || P < 1 || E < 1) {
            return BusyPlacement{s, 1 - s};
        }
    } else {
        eU = 100;
        s = pU / (pU + 100);
        if (pU <= 0 || P < 1 || E < 1) {
            return BusyPlacement{s, 1 - s};
        }
    }
    // Once more work is busy than the E cluster alone could hold, the spill-over
    // runs on P cores: blend towards the share weighted by core counts.
    const double weightedDenominator = pU * P + eU * E;
    const double c = weightedDenominator > 0 ? pU * P / weightedDenominator : s;
    const double w = clamp01((busyEquivalentCores - E) / E);
    const double p = s + w * (c - s);
    return BusyPlacement{clamp01(p), clamp01(1 - p)};
}

std::optional<double> normalizedCPUCapacityUtilPct(
    const TelemetrySample& sample, const std::optional<HardwareCapabilityCalibration>& calibration,
    const CPUCapacityProfile& profile) {
    if (profile.hasUnknownPerfLevels) {
        return std::nullopt;
    }
    const std::int64_t perf = profile.performanceCoreCount;
    const std::int64_t eff = profile.efficiencyCoreCount;
    const double P = static_cast<double>(std::max<std::int64_t>(perf, 0));
    const double E = static_cast<double>(std::max<std::int64_t>(eff, 0));
    if (P + E < 1) {
        return std::nullopt;
    }
    if ((perf >= 1 && !sample.pClusterUtilPct) || (eff >= 1 && !sample.eClusterUtilPct)) {
        return std::nullopt;
    }
    const double pRef = cpuReferenceMaxMHz(sample, calibration);
    if (perf < 1 || !isUsableClock(pRef)) {
        return std::nullopt;
    }
    const double pCap = pRef * P;
    if (pCap <= 0) {
        return std::nullopt;
    }
    const double eRef = efficiencyReferenceMaxMHz(sample);
    const double eCap = eff >= 1 && isUsableClock(eRef) ? eRef * E : 0;
    // What one E core is worth against one P core, from their capacities.
    double eRel = 0;
    if (std::isfinite(pCap) && std::isfinite(eCap) && eCap > 0) {
        eRel = std::min(eCap / pCap, 1.0);
    }
    const double capacityCores = P + eRel * E;
    if (capacityCores <= 0) {
        return std::nullopt;
    }
    const double busy = clampedPct(sample.cpuUtilPct) * (P + E) / 100;
    const BusyPlacement placement =
        cpuBusyPlacement(sample, P, E, busy).value_or(BusyPlacement{1, 0});
    return finitePct(busy * (placement.performanceShare + eRel * placement.efficiencyShare) * 100 /
                     capacityCores);
}

TelemetrySample normalizedSample(const TelemetrySample& sample,
                                 const std::optional<HardwareCapabilityCalibration>& calibration,
                                 const CPUCapacityProfile& cpuCapacityProfile) {
    TelemetrySample result = sample;
    normalize(result, calibration, cpuCapacityProfile);
    return result;
}

void normalize(TelemetrySample& sample,
               const std::optional<HardwareCapabilityCalibration>& calibration,
               const CPUCapacityProfile& cpuCapacityProfile) {
    // Both figures come from the sample as it arrived: neither reads the other's result.
    std::optional<double> cpu =
        normalizedCPUCapacityUtilPct(sample, calibration, cpuCapacityProfile);
    if (!cpu) {
        cpu = normalizedUtilizationPct(sample.cpuUtilPct, sample.pFreqMHz,
                                       cpuReferenceMaxMHz(sample, calibration));
    }
    const double gpu = normalizedUtilizationPct(sample.gpuUtilPct, sample.gpuFreqMHz,
                                                gpuReferenceMaxMHz(sample, calibration));
    sample.cpuCapacityUtilPct = cpu;
    sample.gpuCapacityUtilPct = gpu;
}

}  // namespace ordax::CapacityUtilizationNormalizer
