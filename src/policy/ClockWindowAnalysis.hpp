#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "policy/ClockWindowThrottleSpan.hpp"
#include "policy/ClosedDateRange.hpp"
#include "shared/Date.hpp"
#include "shared/EnumText.hpp"
#include "shared/HardwareCapabilityCalibration.hpp"
#include "shared/TelemetrySample.hpp"

// How much of its clock the machine kept under full load over a time window,
// and when it was really throttled: one analysis for the GPU, one for the CPU
// P cluster, and the choice of which the peak-performance readout shows.
// Everything here is a pure function of its arguments.

namespace ordax {

struct GPUClockWindowAnalysisConfig {
    // Handed unchanged to the GPU clock-throttle test.
    std::optional<double> strictFloorRatio;
    // Neither analysis reads the two baselines; they take part in equality so
    // that a change of reference model invalidates a memoised result.
    double baselineGPUFreqMHz = 0;
    double baselinePFreqMHz = 0;
    // The learned clocks are the floors of the rolling reference clocks.
    std::optional<double> learnedGPUHighQualifiedMHz;
    bool gpuReadyForJudgment = false;
    GPUProbeTrustVerdict gpuGrantedStateTrustVerdict = GPUProbeTrustVerdict::unknown;
    std::optional<double> learnedCPUHighQualifiedMHz;
    bool cpuReadyForJudgment = false;

    bool operator==(const GPUClockWindowAnalysisConfig&) const = default;
};

enum class GPUPerformanceLimiter { none, publicConstraint, cltm, powerTarget, hiddenBudget };

template <>
struct EnumTraits<GPUPerformanceLimiter> {
    static constexpr std::array<std::pair<GPUPerformanceLimiter, std::string_view>, 5> cases{{
        {GPUPerformanceLimiter::none, "none"},
        {GPUPerformanceLimiter::publicConstraint, "publicConstraint"},
        {GPUPerformanceLimiter::cltm, "cltm"},
        {GPUPerformanceLimiter::powerTarget, "powerTarget"},
        {GPUPerformanceLimiter::hiddenBudget, "hiddenBudget"},
    }};
};

std::string_view displayName(GPUPerformanceLimiter limiter);

struct GPUClockWindowAnalysis {
    bool judgmentReady = false;
    std::vector<ClockWindowThrottleSpan> throttleSpans;
    // A fraction: 0.05 is five percent of the reference clock lost.
    std::optional<double> clockLossPct;
    std::int64_t visibleSampleCount = 0;
    std::int64_t highLoadSampleCount = 0;
    std::optional<Date> mostRecentHighLoadSampleDate;
    std::int64_t confirmedThrottleSampleCount = 0;
    std::int64_t highLoadStateSampleCount = 0;
    std::optional<double> avgRequestedLevel;
    std::optional<double> avgGrantedLevel;
    std::optional<double> avgGrantDeficitLevel;
    std::int64_t constrainedHighLoadSampleCount = 0;
    GPUPerformanceLimiter likelyLimiter = GPUPerformanceLimiter::none;
    GPUProbeTrustVerdict gpuGrantedStateTrustVerdict = GPUProbeTrustVerdict::unknown;

    bool hasHighLoadSamples() const { return highLoadSampleCount > 0; }
    bool hasStateSamples() const { return highLoadStateSampleCount > 0; }
    // Fractions, absent without high-load samples.
    std::optional<double> clockRetentionPct() const;
    std::optional<double> constrainedHighLoadPct() const;

    bool operator==(const GPUClockWindowAnalysis&) const = default;
};

struct CPUClockWindowAnalysis {
    bool judgmentReady = false;
    std::vector<ClockWindowThrottleSpan> throttleSpans;
    std::optional<double> clockLossPct;
    std::int64_t visibleSampleCount = 0;
    std::int64_t highLoadSampleCount = 0;
    std::optional<Date> mostRecentHighLoadSampleDate;

    bool hasHighLoadSamples() const { return highLoadSampleCount > 0; }
    std::optional<double> clockRetentionPct() const;

    bool operator==(const CPUClockWindowAnalysis&) const = default;
};

enum class PeakPerformanceDomainSelection { none, cpu, gpu, combined };

// A result is shown when it has high-load samples and a loss.
PeakPerformanceDomainSelection selectPeakPerformanceDomain(const CPUClockWindowAnalysis& cpu,
                                                           const GPUClockWindowAnalysis& gpu);

// The samples need not be sorted. Those of the minute before the window only
// feed the rolling reference clock. The system-limit tests compare available
// processors with `activeProcessors`.
namespace GPUClockWindowAnalyzer {

GPUClockWindowAnalysis analyze(const std::vector<TelemetrySample>& samples,
                               const ClosedDateRange& window,
                               const GPUClockWindowAnalysisConfig& config,
                               std::int64_t activeProcessors = activeProcessorCount());

// The largest count wins; ties go public, CLTM, power target, hidden budget.
GPUPerformanceLimiter likelyLimiter(std::int64_t publicConstraintSampleCount,
                                    std::int64_t cltmConstraintSampleCount,
                                    std::int64_t powerTargetConstraintSampleCount,
                                    std::int64_t hiddenBudgetConstraintSampleCount);

}  // namespace GPUClockWindowAnalyzer

namespace CPUClockWindowAnalyzer {

CPUClockWindowAnalysis analyze(const std::vector<TelemetrySample>& samples,
                               const ClosedDateRange& window,
                               const GPUClockWindowAnalysisConfig& config);

}  // namespace CPUClockWindowAnalyzer

}  // namespace ordax
