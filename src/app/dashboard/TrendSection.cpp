/*
 * Derives the trend section's values from the telemetry history. The computation takes the scale
 * maxima first, then the reference time and analysis window, then the clock analyses, and last the
 * chart snapshot, which uses all of these. The range helpers search by bisection, so they depend
 * on samples sorted by ascending timestamp. The memoizer runs the computation it is given only
 * when the key differs from the cached one, so a change that leaves the key equal does not reach
 * the chart.
 */
#include "app/dashboard/TrendSection.hpp"

#include <algorithm>

#include "app/dashboard/TrendSnapshotBuilder.hpp"
#include "shared/NumberText.hpp"

namespace ordax {

namespace {

// The largest strictly positive entry, or 0.
double largestPositive(const std::vector<double>& values) {
    // Starting at 0 and comparing with > leaves out negative readings and NaN, which fails the
    // comparison.
    double largest = 0;
    for (const double value : values) {
        if (value > largest) {
            largest = value;
        }
    }
    return largest;
}

// The same rule for one member of each sample, chosen by a pointer to member.
template <class Field>
double largestPositiveField(const std::vector<TelemetrySample>& samples, Field field) {
    double largest = 0;
    for (const TelemetrySample& sample : samples) {
        const double value = sample.*field;
        if (value > largest) {
            largest = value;
        }
    }
    return largest;
}

}  // namespace

TrendSectionComputationKey TrendSectionComputationKey::make(
    std::uint64_t trendRevision, const TrendSectionSettings& settings,
    const GPUClockWindowAnalysisConfig& config) {
    TrendSectionComputationKey key;
    key.trendRevision = trendRevision;
    key.trendWindowModeRawValue = std::string(toString(settings.windowMode));
    key.showGPUSeries = settings.series.gpu;
    key.showCPUSeries = settings.series.cpu;
    key.showFanSeries = settings.series.fan;
    key.showPowerSeries = settings.series.power;
    key.runtimeModeRawValue = std::string(toString(settings.controlMode));
    key.gpuClockWindowAnalysisConfig = config;
    return key;
}

namespace TrendSection {

// One scale serves all fans: reported maxima of 5000 and 6000 give 6000. A reported maximum wins
// even over a faster observed speed, which the snapshot builder then clamps to the top of the
// chart.
double chartFanScaleMaxRPM(const std::vector<TelemetrySample>& samples) {
    double reportedMaximum = 0;
    for (const TelemetrySample& sample : samples) {
        reportedMaximum = std::max(reportedMaximum, largestPositive(sample.fanMaxRPM));
    }
    if (reportedMaximum > 0) {
        return reportedMaximum;
    }
    // Without a reported maximum the fastest speed seen, actual or asked for,
    // fills the scale.
    double observed = 0;
    for (const TelemetrySample& sample : samples) {
        observed = std::max(
            {observed, largestPositive(sample.fanActualRPM), largestPositive(sample.fanTargetRPM)});
    }
    // The floor of 1 covers a history that is empty or has no positive speed; percentages are
    // later divided by this scale.
    return std::max(observed, 1.0);
}

double chartGPUScaleMaxMHz(const std::vector<TelemetrySample>& samples) {
    const double reportedMaximum = largestPositiveField(samples, &TelemetrySample::gpuMaxFreqMHz);
    if (reportedMaximum > 0) {
        return reportedMaximum;
    }
    return std::max(largestPositiveField(samples, &TelemetrySample::gpuFreqMHz), 1.0);
}

// Only observed clocks count here, so the scale moves with the history: the same clock can land at
// another height once a higher peak arrives or drops out.
double chartCPUScaleMaxMHz(const std::vector<TelemetrySample>& samples) {
    return std::max(largestPositiveField(samples, &TelemetrySample::pFreqMHz), 1.0);
}

double chartTotalPowerScaleMaxW(const std::vector<TelemetrySample>& samples) {
    return std::max(largestPositiveField(samples, &TelemetrySample::totalPowerW), 1.0);
}

std::size_t firstTrendSampleIndex(Date date, const std::vector<TelemetrySample>& samples) {
    // The predicate must hold for a leading run of samples and for none after it; unsorted
    // timestamps would make the result meaningless.
    const auto found = std::partition_point(
        samples.begin(), samples.end(),
        [date](const TelemetrySample& sample) { return sample.timestamp < date; });
    return static_cast<std::size_t>(found - samples.begin());
}

std::pair<std::size_t, std::size_t> trendVisibleRange(const std::vector<TelemetrySample>& samples,
                                                      Date lowerBound, Date upperBound) {
    // Uses <= so that a sample exactly at the upper bound is included; the end index is one past
    // it.
    const auto endIt = std::partition_point(
        samples.begin(), samples.end(),
        [upperBound](const TelemetrySample& sample) { return sample.timestamp <= upperBound; });
    const auto end = static_cast<std::size_t>(endIt - samples.begin());
    if (end == 0) {
        return {0, 0};
    }
    // The cap at end keeps the range valid when the lower bound lies after the upper one.
    const std::size_t first = std::min(firstTrendSampleIndex(lowerBound, samples), end);
    // Samples at 0, 10, 20 and 30 with bounds 15 and 25 give end 3 and first 2, so the range is
    // {1, 3}: the samples at 10 and 20. If every sample up to the upper bound is older than the
    // lower one, the last of them remains alone.
    return {first == 0 ? 0 : first - 1, end};
}

std::vector<TelemetrySample> trendVisibleSamples(const std::vector<TelemetrySample>& samples,
                                                 Date lowerBound, Date upperBound) {
    const auto [start, end] = trendVisibleRange(samples, lowerBound, upperBound);
    return {samples.begin() + static_cast<std::ptrdiff_t>(start),
            samples.begin() + static_cast<std::ptrdiff_t>(end)};
}

ClosedDateRange liveClockAnalysisWindow(Date referenceUpperBound, TrendWindowMode mode) {
    const double hidden = std::max(TrendChartConstants::baseOffscreenWriteSeconds, 0.0);
    // Steps back over the hidden strip that the snapshot builder also reserves. With 3 hidden
    // seconds and a window of 300, a reference at 1000 gives 697 to 997.
    const Date upper = referenceUpperBound - Seconds(hidden);
    return {upper - Seconds(visibleWindowSeconds(mode)), upper};
}

std::vector<ClockWindowThrottleSpan> mergedThrottleSpans(
    const GPUClockWindowAnalysis& gpuClockAnalysis, const CPUClockWindowAnalysis& cpuClockAnalysis,
    const std::vector<ClockWindowThrottleSpan>& controllerWarningSpans) {
    std::vector<ClockWindowThrottleSpan> spans;
    spans.reserve(gpuClockAnalysis.throttleSpans.size() + cpuClockAnalysis.throttleSpans.size() +
                  controllerWarningSpans.size());
    spans.insert(spans.end(), gpuClockAnalysis.throttleSpans.begin(),
                 gpuClockAnalysis.throttleSpans.end());
    spans.insert(spans.end(), cpuClockAnalysis.throttleSpans.begin(),
                 cpuClockAnalysis.throttleSpans.end());
    spans.insert(spans.end(), controllerWarningSpans.begin(), controllerWarningSpans.end());
    // The merge below compares each span only with the last merged one, which is enough only when
    // the starts ascend.
    std::stable_sort(spans.begin(), spans.end(),
                     [](const ClockWindowThrottleSpan& a, const ClockWindowThrottleSpan& b) {
                         if (a.startDate != b.startDate) {
                             return a.startDate < b.startDate;
                         }
                         return a.endDate < b.endDate;
                     });
    std::vector<ClockWindowThrottleSpan> merged;
    for (const ClockWindowThrottleSpan& span : spans) {
        if (!merged.empty() && span.startDate <= merged.back().endDate) {
            // The max matters when a span lies inside the previous one: after 0 to 10, a span of 5
            // to 8 must not shorten the end to 8. A following 10 to 12 touches it and extends it
            // to 12, while 15 to 20 starts a new entry.
            merged.back().endDate = std::max(merged.back().endDate, span.endDate);
        } else {
            merged.push_back(span);
        }
    }
    return merged;
}

TrendSectionComputationValue compute(const TrendSectionInputs& inputs) {
    const std::vector<TelemetrySample>& samples = inputs.samples;
    TrendSectionComputationValue value;
    value.fanScaleMaxRPM = chartFanScaleMaxRPM(samples);
    value.gpuScaleMaxMHz = chartGPUScaleMaxMHz(samples);
    value.cpuScaleMaxMHz = chartCPUScaleMaxMHz(samples);
    value.totalPowerScaleMaxW = chartTotalPowerScaleMaxW(samples);
    value.totalPowerScaleText = fixedText(value.totalPowerScaleMaxW, 1);
    if (!samples.empty()) {
        value.latestSampleTimestamp = samples.back().timestamp;
    }
    // The newest sample anchors the window, not the current time, so an unchanged history gives
    // the same window whenever this runs.
    const Date reference = value.latestSampleTimestamp.value_or(inputs.now);
    const ClosedDateRange window = liveClockAnalysisWindow(reference, inputs.settings.windowMode);
    // A minute of lead-in lets the analyses build their rolling reference
    // before the window opens.
    const std::vector<TelemetrySample> analysed =
        trendVisibleSamples(samples, window.lowerBound - Seconds(60), window.upperBound);
    GPUClockWindowAnalysis gpu =
        GPUClockWindowAnalyzer::analyze(analysed, window, inputs.analysisConfig);
    CPUClockWindowAnalysis cpu =
        CPUClockWindowAnalyzer::analyze(analysed, window, inputs.analysisConfig);
    // The local analyses are moved from here, so the snapshot below has to read them through
    // value.
    value.peakPerformanceAnalysis = PeakPerformanceAnalysis::of(std::move(cpu), std::move(gpu));
    value.snapshot = TrendSnapshotBuilder::fixedViewportTrendSnapshot({
        .samples = samples,
        .previewPoints = inputs.previewPoints,
        .throttleHistory = inputs.throttleHistory,
        .referenceUpperBound = reference,
        .fanScaleMaxRPM = value.fanScaleMaxRPM,
        .gpuScaleMaxMHz = value.gpuScaleMaxMHz,
        .cpuScaleMaxMHz = value.cpuScaleMaxMHz,
        .totalPowerScaleMaxW = value.totalPowerScaleMaxW,
        .gpuClockAnalysis = value.peakPerformanceAnalysis.gpu,
        .cpuClockAnalysis = value.peakPerformanceAnalysis.cpu,
        .settings = inputs.settings,
    });
    return value;
}

}  // namespace TrendSection

const TrendSectionComputationValue& TrendSectionMemoizer::value(
    const TrendSectionComputationKey& key,
    const std::function<TrendSectionComputationValue()>& compute) {
    // The result is stored before the key. If compute throws, the old key and value still belong
    // together, and the next call with the new key tries again. The returned reference points into
    // the memoizer, so a later call with a different key overwrites what it refers to.
    if (!cachedKey_ || !cachedValue_ || !(*cachedKey_ == key)) {
        cachedValue_ = compute();
        cachedKey_ = key;
    }
    return *cachedValue_;
}

}  // namespace ordax
