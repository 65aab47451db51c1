/*
 * Turns the telemetry history, clock analyses and settings into a snapshot the chart can draw. The
 * viewport domain is made first, because ticks, bands and series are all placed relative to its
 * visible lower bound: x is a fraction of the visible window, y a fraction from the top. Sample
 * readings pass through a function that picks the value and one that maps it to a level, then
 * through the point reducer. A line left with fewer than two points has no segments, but its
 * series entry stays in the snapshot.
 */
#include "app/dashboard/TrendSnapshotBuilder.hpp"

#include <algorithm>

#include "app/dashboard/TrendAxes.hpp"
#include "shared/Statistics.hpp"

namespace ordax {

namespace {

using TrendChartConstants::yDomainMax;

constexpr float kLineWidthPixels = 2.0F;
constexpr float kBandAlpha = 0.12F;
constexpr float kPreviewAlpha = 0.6F;
constexpr std::pair<float, float> kPreviewDashPattern{5.0F, 6.0F};

// A reading of 3000 at a scale of 6000 is 50 percent. The scale must be above 0: 0 / 0 gives NaN,
// which neither clamp catches.
double percentLevel(double value, double scale) {
    const double percent = value / scale * 100;
    return std::min(std::max(percent, 0.0), yDomainMax);
}

// Temperatures go onto the percent axis unscaled, so a reading of 75 sits level with 75 percent.
// No lower clamp is needed because sampleSeries has already dropped readings that are not
// positive.
double temperatureLevel(double value) {
    return std::min(value, yDomainMax);
}

TrendPlotPoint plotPoint(Date timestamp, double level,
                         const FixedViewportTrendViewportDomain& domain, double window) {
    // In a window of 300 seconds, a point 150 seconds after the visible lower bound gets 0.5, and
    // one 30 seconds before it gets -0.1. Points in the hidden lead-in therefore have negative
    // fractions. The division is done in double and narrowed to float only at the end.
    const double x = window > 0 ? (timestamp - domain.visibleLowerBound).count() / window : 0;
    // Flips the axis: level 0 is the bottom at 1, and the domain maximum is the top at 0.
    const double y = 1 - level / yDomainMax;
    return {static_cast<float>(x), static_cast<float>(y)};
}

// One polyline of at least two reduced points, or none.
std::vector<std::vector<TrendPlotPoint>> reducedSegments(const std::vector<TrendPlotPoint>& points,
                                                         TrendWindowMode mode) {
    if (points.size() < 2) {
        return {};
    }
    std::vector<TrendPlotPoint> reduced =
        FixedViewportTrendPointReducer::reduce(points, pointReducerBucketCount(mode));
    // Checked again because it is the count after reduction that decides whether a line can be
    // drawn.
    if (reduced.size() < 2) {
        return {};
    }
    std::vector<std::vector<TrendPlotPoint>> segments;
    segments.push_back(std::move(reduced));
    return segments;
}

std::optional<double> meanFanActualRPM(const TelemetrySample& sample) {
    // No fan readings means no value rather than a mean of nothing, so sampleSeries skips the
    // sample.
    if (sample.fanActualRPM.empty()) {
        return std::nullopt;
    }
    return statistics::mean(sample.fanActualRPM);
}

// The render samples, a range of the history that is never copied.
struct RenderRange {
    // Borrowed pointers into the caller's sample vector, which must outlive the range and not
    // reallocate while it is in use.
    const TelemetrySample* first = nullptr;
    const TelemetrySample* last = nullptr;

    const TelemetrySample* begin() const { return first; }
    const TelemetrySample* end() const { return last; }
    std::size_t size() const { return static_cast<std::size_t>(last - first); }
};

template <class ValueOf, class LevelOf>
FixedViewportTrendSeriesSnapshot sampleSeries(const RenderRange& renderSamples,
                                              const FixedViewportTrendViewportDomain& domain,
                                              TrendWindowMode mode, TrendColor color,
                                              ValueOf valueOf, LevelOf levelOf) {
    const double window = visibleWindowSeconds(mode);
    std::vector<TrendPlotPoint> points;
    points.reserve(renderSamples.size());
    for (const TelemetrySample& sample : renderSamples) {
        const std::optional<double> value = valueOf(sample);
        // The negated comparison also drops NaN, along with 0 and negative readings. A dropped
        // sample leaves no gap: the kept points form one polyline, which runs straight from the
        // neighbour before to the neighbour after.
        if (!value || !(*value > 0)) {
            continue;
        }
        points.push_back(plotPoint(sample.timestamp, levelOf(*value), domain, window));
    }
    FixedViewportTrendSeriesSnapshot series;
    series.color = color;
    series.lineWidthPixels = kLineWidthPixels;
    series.segments = reducedSegments(points, mode);
    return series;
}

}  // namespace

namespace TrendSnapshotBuilder {

FixedViewportTrendSnapshot fixedViewportTrendSnapshot(const TrendSnapshotInputs& inputs) {
    const TrendWindowMode mode = inputs.settings.windowMode;
    const TrendSeriesVisibility& shown = inputs.settings.series;
    const double window = visibleWindowSeconds(mode);
    const double hidden = std::max(TrendChartConstants::baseOffscreenWriteSeconds, 0.0);
    const Date reference = inputs.referenceUpperBound;

    FixedViewportTrendSnapshot snapshot;
    FixedViewportTrendViewportDomain& domain = snapshot.viewportDomain;
    // The same hidden width is passed for both sides of the visible window.
    domain = FixedViewportTrendViewportDomain::make(reference, window, hidden, hidden);
    snapshot.liveRevealDurationSeconds = TrendChartConstants::baseOffscreenWriteSeconds;

    // The range runs to the reference rather than to the visible upper bound, so the newest
    // samples are already placed in the hidden strip before they scroll into view. It also takes
    // in one sample before the render lower bound.
    const auto [renderStart, renderEnd] =
        TrendSection::trendVisibleRange(inputs.samples, domain.renderLowerBound, reference);
    const RenderRange renderSamples{inputs.samples.data() + renderStart,
                                    inputs.samples.data() + renderEnd};

    std::vector<PreviewFanTrendPoint> keptPreview;
    for (const PreviewFanTrendPoint& point : inputs.previewPoints) {
        // Both ends are inclusive. Unlike the sample range, this keeps no extra point before the
        // lower bound.
        if (domain.renderLowerBound <= point.timestamp && point.timestamp <= reference) {
            keptPreview.push_back(point);
        }
    }

    const std::vector<ClockWindowThrottleSpan> warningSpans = ThrottleWarningBandBuilder::spans(
        inputs.throttleHistory, {domain.renderLowerBound, reference});

    for (const Date date : fixedViewportTrendXAxisTickDates(
             {domain.visibleLowerBound, domain.visibleUpperBound}, mode)) {
        FixedViewportTrendTickSnapshot tick;
        tick.date = date;
        tick.text = FixedViewportTrendAxisLabels::text(date, window);
        tick.xFraction = window > 0 ? (date - domain.visibleLowerBound).count() / window : 0;
        snapshot.xAxisTicks.push_back(std::move(tick));
    }

    // Spans from the three sources are merged before they become bands. Overlapping translucent
    // bands would otherwise blend on top of each other and look stronger where two sources agree.
    snapshot.throttleBands = fixedViewportThrottleBands(
        TrendSection::mergedThrottleSpans(inputs.gpuClockAnalysis, inputs.cpuClockAnalysis,
                                          warningSpans),
        domain, TrendPalette::red.withAlpha(kBandAlpha));

    // Wraps a plain member as an optional, so that sampleSeries can treat it like the fan mean,
    // which may be absent.
    const auto value = [](double TelemetrySample::*field) {
        return [field](const TelemetrySample& sample) -> std::optional<double> {
            return sample.*field;
        };
    };
    const auto percentOf = [](double scale) {
        return [scale](double reading) { return percentLevel(reading, scale); };
    };

    // Temperature and clock of one processor come and go together.
    const struct {
        bool shown;
        TrendColor temperatureColor;
        double TelemetrySample::*temperature;
        TrendColor clockColor;
        double TelemetrySample::*clock;
        double clockScale;
    } processors[] = {
        {shown.gpu, TrendPalette::red, &TelemetrySample::gpuTempC, TrendPalette::green,
         &TelemetrySample::gpuFreqMHz, inputs.gpuScaleMaxMHz},
        {shown.cpu, TrendPalette::purple, &TelemetrySample::cpuTempC, TrendPalette::blue,
         &TelemetrySample::pFreqMHz, inputs.cpuScaleMaxMHz},
    };
    // Series are appended in a fixed order, but a hidden one leaves no placeholder, so an index
    // alone does not tell which series it is.
    for (const auto& processor : processors) {
        if (!processor.shown) {
            continue;
        }
        snapshot.series.push_back(sampleSeries(renderSamples, domain, mode,
                                               processor.temperatureColor,
                                               value(processor.temperature), temperatureLevel));
        snapshot.series.push_back(sampleSeries(renderSamples, domain, mode, processor.clockColor,
                                               value(processor.clock),
                                               percentOf(processor.clockScale)));
    }
    if (shown.fan) {
        snapshot.series.push_back(sampleSeries(renderSamples, domain, mode, TrendPalette::cyan,
                                               meanFanActualRPM, percentOf(inputs.fanScaleMaxRPM)));
        // The dashed preview belongs to the fan series and appears only in this control mode. Its
        // entry is added even when it has no segments.
        if (inputs.settings.controlMode == ControlMode::systemAuto) {
            FixedViewportTrendSeriesSnapshot preview;
            preview.color = TrendPalette::cyan.withAlpha(kPreviewAlpha);
            preview.lineWidthPixels = kLineWidthPixels;
            preview.dashPatternPixels = kPreviewDashPattern;
            preview.segments =
                fixedViewportTrendPreviewSegments(keptPreview, domain, inputs.fanScaleMaxRPM, mode);
            snapshot.series.push_back(std::move(preview));
        }
    }
    if (shown.power) {
        // The floor of 1 is applied again here, so a zero or negative scale from a caller never
        // reaches the division in percentLevel.
        snapshot.series.push_back(sampleSeries(
            renderSamples, domain, mode, TrendPalette::orange, value(&TelemetrySample::totalPowerW),
            percentOf(std::max(inputs.totalPowerScaleMaxW, 1.0))));
    }
    return snapshot;
}

std::vector<std::vector<TrendPlotPoint>> fixedViewportTrendPreviewSegments(
    const std::vector<PreviewFanTrendPoint>& previewPoints,
    const FixedViewportTrendViewportDomain& viewportDomain, double fanScaleMaxRPM,
    TrendWindowMode mode) {
    // Also true for NaN. Without a positive scale no percentage can be formed, so there is no
    // preview line.
    if (!(fanScaleMaxRPM > 0)) {
        return {};
    }
    std::vector<TrendPlotPoint> points;
    points.reserve(previewPoints.size());
    for (const PreviewFanTrendPoint& point : previewPoints) {
        // A preview of 0 RPM is a real point on the bottom line, unlike a
        // missing sample reading.
        points.push_back(plotPoint(point.timestamp, percentLevel(point.averageRPM, fanScaleMaxRPM),
                                   viewportDomain, viewportDomain.visibleWindowSeconds));
    }
    return reducedSegments(points, mode);
}

std::vector<FixedViewportThrottleBandSnapshot> fixedViewportThrottleBands(
    const std::vector<ClockWindowThrottleSpan>& spans,
    const FixedViewportTrendViewportDomain& viewportDomain, TrendColor color) {
    std::vector<FixedViewportThrottleBandSnapshot> bands;
    const double window = viewportDomain.visibleWindowSeconds;
    // Checked before the loop because both fractions below divide by the window.
    if (!(window > 0)) {
        return bands;
    }
    for (const ClockWindowThrottleSpan& span : spans) {
        // Fractions are not clamped to the plot: with a window of 300 seconds, a span from 30
        // seconds before the visible lower bound to 60 after it becomes -0.1 to 0.2.
        const double start = (span.startDate - viewportDomain.visibleLowerBound).count() / window;
        const double end = (span.endDate - viewportDomain.visibleLowerBound).count() / window;
        // Spans of zero length or with reversed ends produce no band.
        if (start < end) {
            bands.push_back({static_cast<float>(start), static_cast<float>(end), color});
        }
    }
    return bands;
}

}  // namespace TrendSnapshotBuilder

}  // namespace ordax
