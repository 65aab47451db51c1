#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "policy/ClockWindowThrottleSpan.hpp"
#include "policy/ClosedDateRange.hpp"
#include "shared/Date.hpp"

// The arithmetic behind the scrolling trend chart, apart from anything that
// draws: the time domain of the fixed-width viewport, axis ticks and labels,
// dash phase, warning bands, polyline reduction, label placement and live-edge
// pacing. Every function is pure and never fails.

namespace ordax {

// One throttle assessment of the warning history; its timestamp is its identity.
struct ThrottleWarningTrendPoint {
    Date timestamp{};
    bool isWarning = false;

    Date id() const { return timestamp; }
    bool operator==(const ThrottleWarningTrendPoint&) const = default;
};

// The chart's time domain. From right to left: the live edge, the visible right
// edge `trailingHiddenSeconds` before it, the visible left edge a window before
// that, and the render edge `leadingHiddenSeconds` further left so that lines
// enter the plot smoothly.
struct FixedViewportTrendViewportDomain {
    Date referenceUpperBound{};
    Date visibleUpperBound{};
    Date visibleLowerBound{};
    Date renderLowerBound{};
    double visibleWindowSeconds = 0;
    double leadingHiddenSeconds = 0;
    double trailingHiddenSeconds = 0;

    // Negative durations count as 0.
    static FixedViewportTrendViewportDomain make(Date referenceUpperBound,
                                                 double visibleWindowSeconds,
                                                 double leadingHiddenSeconds,
                                                 double trailingHiddenSeconds);

    Date visibleDisplayUpperBound(Date date) const;
    // 0 at the visible left edge, 1 at the visible right edge, unclamped; 0
    // everywhere when the window has no width.
    double xFraction(Date date) const;

    bool operator==(const FixedViewportTrendViewportDomain&) const = default;
};

// A point of a chart polyline in normalised plot space.
struct TrendPlotPoint {
    float x = 0;
    float y = 0;

    bool operator==(const TrendPlotPoint&) const = default;
};

// A rectangle in view points.
struct ViewRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double maxX() const { return x + width; }
};

// A closed range of plot fractions.
struct PlotFractionRange {
    float lower = 0;
    float upper = 0;

    bool operator==(const PlotFractionRange&) const = default;
};

struct FixedViewportXAxisLabelPlacement {
    double baseX = 0;
    double shiftedMinX = 0;
    double shiftedMaxX = 0;
    double opacity = 1;
    bool isHidden = false;
    bool usesRawPosition = false;

    bool operator==(const FixedViewportXAxisLabelPlacement&) const = default;
};

namespace FixedViewportTrendAxisLabels {

// Which date fields a label shows: minute and second for windows up to a
// minute, otherwise hour and minute (24-hour, no day-period marker).
enum class LabelFields { minuteSecond, hourMinute };

// Turns an already floored date into label text. The application may hand in
// a locale-aware one; the default writes local time as "MM:SS" or "HH:MM".
using DateLabelFormatter = std::function<std::string(Date, LabelFields)>;

std::string defaultDateLabelFormatter(Date date, LabelFields fields);

// 1 s for windows up to a minute, else 60 s.
double liveTimestampRefreshInterval(double visibleWindowSeconds);
// The date floored to the label step, counted from 2001-01-01 UTC.
Date liveTimestampDisplayDate(Date date, double visibleWindowSeconds);
std::string text(Date date, double visibleWindowSeconds,
                 const DateLabelFormatter& formatter = defaultDateLabelFormatter);
// Every multiple of the stride inside the domain, then the upper bound unless
// it is already the last.
std::vector<Date> referenceTickDates(const ClosedDateRange& timeDomain,
                                     std::int64_t tickStrideSeconds);

}  // namespace FixedViewportTrendAxisLabels

namespace FixedViewportTrendDashPhase {

// The dash offset in pixels at a segment start that pins the dash pattern to
// absolute time, so dashes scroll with the data rather than stand still.
float anchorPixels(float segmentStartXFraction, const FixedViewportTrendViewportDomain& domain,
                   float plotWidthPixels, float dashPeriodPixels);

}  // namespace FixedViewportTrendDashPhase

namespace ThrottleWarningBandBuilder {

// Bands over the runs of warning points, reaching halfway to the neighbouring
// points and cut to the window. The points are in time order.
std::vector<ClockWindowThrottleSpan> spans(const std::vector<ThrottleWarningTrendPoint>& points,
                                           const ClosedDateRange& window);

}  // namespace ThrottleWarningBandBuilder

namespace FixedViewportTrendPointReducer {

// Keeps the first and last points and the lowest and highest point of each of
// `bucketCount` equal x-buckets, in order, without consecutive repeats: at most
// 2 x bucketCount + 2 points for increasing x, every peak and trough kept.
std::vector<TrendPlotPoint> reduce(const std::vector<TrendPlotPoint>& points,
                                   std::int64_t bucketCount);

}  // namespace FixedViewportTrendPointReducer

namespace FixedViewportXAxisLabelLayout {

inline constexpr double liveLabelOverlapPaddingAtOneMinute = 6.0;
inline constexpr double leftFadeDurationFrames = 2.0;

// `viewportWidth` is accepted for the caller's convenience and not used.
FixedViewportXAxisLabelPlacement scrollingLabelPlacement(
    double anchoredX, double rawX, double width, double shiftPixels, const ViewRect& plotFrame,
    double viewportWidth, const ViewRect& liveLabelFrame, double visibleWindowSeconds,
    std::optional<double> retirementFadeProgress);

}  // namespace FixedViewportXAxisLabelLayout

namespace FixedViewportTrendCadence {

Date liveDisplayUpperBound(std::optional<Date> latestSampleTimestamp, Date referenceUpperBound,
                           Date now, double revealDurationSeconds,
                           double minimumAnimationLeadSeconds);
bool shouldAnimateLiveEdge(std::optional<Date> latestSampleTimestamp, Date referenceUpperBound,
                           Date now, double revealDurationSeconds,
                           double minimumAnimationLeadSeconds);
// The median of the last `maximumIntervals` gaps longer than a millisecond.
std::optional<double> smoothedInterval(const std::vector<Date>& timestamps,
                                       std::int64_t maximumIntervals);
double smoothedRevealDurationSeconds(const std::vector<Date>& sampleTimestamps,
                                     const std::vector<Date>& previewTimestamps, double fallback,
                                     std::int64_t maximumIntervals);
// The part of a live-edge band that the reveal still has to uncover; nothing
// unless the band reaches the right edge within the tolerance.
std::optional<PlotFractionRange> liveTrailingRevealSpan(
    std::optional<PlotFractionRange> liveEdgeBand, double visibleWindowSeconds,
    double revealDurationSeconds, float liveEdgeTolerance);

}  // namespace FixedViewportTrendCadence

}  // namespace ordax
