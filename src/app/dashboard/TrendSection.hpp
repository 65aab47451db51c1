#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/dashboard/FixedViewportTrendSnapshot.hpp"
#include "app/dashboard/LiveDashboardStore.hpp"
#include "app/dashboard/PeakPerformanceAnalysis.hpp"
#include "app/dashboard/TrendWindowMode.hpp"
#include "policy/ClockWindowAnalysis.hpp"
#include "shared/ControlMode.hpp"
#include "shared/TelemetrySample.hpp"

// Everything the trend section below the window picker shows, derived in one
// computation from the live histories: scale maxima, the power scale text,
// the newest sample time, the clock analyses of the visible window and the
// chart snapshot. Plain data in, plain data out.

namespace ordax {

// Which series the chart draws; temperature and clock of one processor share a flag.
struct TrendSeriesVisibility {
    bool gpu = true;
    bool cpu = true;
    bool fan = true;
    bool power = true;

    bool operator==(const TrendSeriesVisibility&) const = default;
};

// The dashboard's choices the section depends on.
struct TrendSectionSettings {
    TrendWindowMode windowMode = TrendWindowMode::fiveMinutes;
    TrendSeriesVisibility series;
    ControlMode controlMode = ControlMode::systemAuto;
};

// Holds no sample: new samples reach the memo only through the revision.
struct TrendSectionComputationKey {
    std::uint64_t trendRevision = 0;
    std::string trendWindowModeRawValue;
    bool showGPUSeries = true;
    bool showCPUSeries = true;
    bool showFanSeries = true;
    bool showPowerSeries = true;
    std::string runtimeModeRawValue;
    GPUClockWindowAnalysisConfig gpuClockWindowAnalysisConfig;

    static TrendSectionComputationKey make(std::uint64_t trendRevision,
                                           const TrendSectionSettings& settings,
                                           const GPUClockWindowAnalysisConfig& config);
    bool operator==(const TrendSectionComputationKey&) const = default;
};

struct TrendSectionComputationValue {
    double fanScaleMaxRPM = 1;
    double gpuScaleMaxMHz = 1;
    double cpuScaleMaxMHz = 1;
    double totalPowerScaleMaxW = 1;
    std::string totalPowerScaleText;
    std::optional<Date> latestSampleTimestamp;
    PeakPerformanceAnalysis peakPerformanceAnalysis;
    FixedViewportTrendSnapshot snapshot;
};

// What one computation reads. The histories are ascending by time.
struct TrendSectionInputs {
    const std::vector<TelemetrySample>& samples;
    const std::vector<PreviewFanTrendPoint>& previewPoints;
    const std::vector<ThrottleWarningTrendPoint>& throttleHistory;
    const GPUClockWindowAnalysisConfig& analysisConfig;
    TrendSectionSettings settings;
    // The reference when the history is empty.
    Date now{};
};

namespace TrendSection {

// Scale maxima over the whole history; only positive readings count, and a
// scale is never below 1 where a floor applies, so no division is by zero.
double chartFanScaleMaxRPM(const std::vector<TelemetrySample>& samples);
double chartGPUScaleMaxMHz(const std::vector<TelemetrySample>& samples);
double chartCPUScaleMaxMHz(const std::vector<TelemetrySample>& samples);
double chartTotalPowerScaleMaxW(const std::vector<TelemetrySample>& samples);

// The first sample not earlier than `date`, or the count; binary search.
std::size_t firstTrendSampleIndex(Date date, const std::vector<TelemetrySample>& samples);
// The index range [first, second) of trendVisibleSamples, without copying.
std::pair<std::size_t, std::size_t> trendVisibleRange(const std::vector<TelemetrySample>& samples,
                                                      Date lowerBound, Date upperBound);
// The samples in [lowerBound, upperBound] plus the one before the lower bound,
// so a line drawn from the slice enters from the left edge.
std::vector<TelemetrySample> trendVisibleSamples(const std::vector<TelemetrySample>& samples,
                                                 Date lowerBound, Date upperBound);
// The range the clock analyses judge: the chart's visible range.
ClosedDateRange liveClockAnalysisWindow(Date referenceUpperBound, TrendWindowMode mode);
// Sorted by start (then end); overlapping or touching spans become one.
std::vector<ClockWindowThrottleSpan> mergedThrottleSpans(
    const GPUClockWindowAnalysis& gpuClockAnalysis, const CPUClockWindowAnalysis& cpuClockAnalysis,
    const std::vector<ClockWindowThrottleSpan>& controllerWarningSpans);

TrendSectionComputationValue compute(const TrendSectionInputs& inputs);

}  // namespace TrendSection

// Keeps one key and the value computed for it. An equal key reuses the value,
// even when time has moved on: the chart's live edge scrolls by itself.
class TrendSectionMemoizer {
  public:
    const TrendSectionComputationValue& value(
        const TrendSectionComputationKey& key,
        const std::function<TrendSectionComputationValue()>& compute);

    const std::optional<TrendSectionComputationKey>& cachedKey() const { return cachedKey_; }
    const std::optional<TrendSectionComputationValue>& cachedValue() const { return cachedValue_; }

  private:
    std::optional<TrendSectionComputationKey> cachedKey_;
    std::optional<TrendSectionComputationValue> cachedValue_;
};

}  // namespace ordax
