/*
 * Works out the geometry, labels and timing of a trend chart whose fixed-width window slides along
 * with time. The viewport domain fixes the time bounds once, and the position and dash
 * calculations read them from there. Labels and ticks are aligned to absolute time rather than to
 * the window's edge, so they hold still while the window moves. Further helpers thin the points to
 * a bucket budget, place and hide axis labels, and decide how far the live edge may advance
 * between samples. The functions keep no state, so a caller passes the current time and bounds on
 * each call.
 */
#include "policy/FixedViewportTrend.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "platform/local_time/LocalTime.hpp"

namespace ordax {

namespace {

// Written as "above zero" so that a value that is not a number also becomes 0.
double nonNegative(double seconds) {
    return seconds > 0 ? seconds : 0;
}

double labelStepSeconds(double visibleWindowSeconds) {
    return visibleWindowSeconds <= 60 ? 1.0 : 60.0;
}

// Rounds down even before the reference date, where truncation would round up: -30 s with a step
// of 60 becomes -60.
Date flooredToStep(Date date, double stepSeconds) {
    return dateFromReferenceSeconds(std::floor(referenceSeconds(date) / stepSeconds) * stepSeconds);
}

}  // namespace

// The bounds are derived from right to left, each from the one before. With the reference at 1000
// s, 5 s hidden after, 60 s visible and 10 s hidden before, the visible part runs from 935 to 995
// and rendering starts at 925.
FixedViewportTrendViewportDomain FixedViewportTrendViewportDomain::make(
    Date referenceUpperBound, double visibleWindowSeconds, double leadingHiddenSeconds,
    double trailingHiddenSeconds) {
    FixedViewportTrendViewportDomain domain;
    domain.visibleWindowSeconds = nonNegative(visibleWindowSeconds);
    domain.leadingHiddenSeconds = nonNegative(leadingHiddenSeconds);
    domain.trailingHiddenSeconds = nonNegative(trailingHiddenSeconds);
    domain.referenceUpperBound = referenceUpperBound;
    domain.visibleUpperBound = referenceUpperBound - Seconds(domain.trailingHiddenSeconds);
    domain.visibleLowerBound = domain.visibleUpperBound - Seconds(domain.visibleWindowSeconds);
    domain.renderLowerBound = domain.visibleLowerBound - Seconds(domain.leadingHiddenSeconds);
    return domain;
}

Date FixedViewportTrendViewportDomain::visibleDisplayUpperBound(Date date) const {
    return date - Seconds(trailingHiddenSeconds);
}

// The left edge is 0 and the right edge 1, without clamping: dates in the hidden margins fall
// outside that range, so 10 s before a 60 s window gives about -0.17. An empty window gives 0
// instead of dividing by zero.
double FixedViewportTrendViewportDomain::xFraction(Date date) const {
    if (!(visibleWindowSeconds > 0)) {
        return 0;
    }
    return (date - visibleLowerBound).count() / visibleWindowSeconds;
}

namespace FixedViewportTrendAxisLabels {

std::string defaultDateLabelFormatter(Date date, LabelFields fields) {
    const double seconds = std::floor(unixSeconds(date));
    // Must come before the cast, since converting a non-finite value to an integer is undefined.
    if (!std::isfinite(seconds)) {
        return {};
    }
    const std::optional<platform::LocalTimeFields> local =
        platform::localTimeFields(static_cast<std::int64_t>(seconds));
    if (!local) {
        return {};
    }
    if (fields == LabelFields::minuteSecond) {
        return fmt::format("{:02}:{:02}", local->minute, local->second);
    }
    return fmt::format("{:02}:{:02}", local->hour, local->minute);
}

// Equals the step the displayed date is floored to, so refreshing at this interval keeps pace with
// the changing text.
double liveTimestampRefreshInterval(double visibleWindowSeconds) {
    return labelStepSeconds(visibleWindowSeconds);
}

Date liveTimestampDisplayDate(Date date, double visibleWindowSeconds) {
    return flooredToStep(date, labelStepSeconds(visibleWindowSeconds));
}

// The fields and the flooring step switch at the same 60 s window, so a label showing seconds
// moves by seconds and one showing hours and minutes moves by whole minutes.
std::string text(Date date, double visibleWindowSeconds, const DateLabelFormatter& formatter) {
    const LabelFields fields =
        visibleWindowSeconds <= 60 ? LabelFields::minuteSecond : LabelFields::hourMinute;
    return formatter(liveTimestampDisplayDate(date, visibleWindowSeconds), fields);
}

std::vector<Date> referenceTickDates(const ClosedDateRange& timeDomain,
                                     std::int64_t tickStrideSeconds) {
    std::vector<Date> ticks;
    const double lower = referenceSeconds(timeDomain.lowerBound);
    const double upper = referenceSeconds(timeDomain.upperBound);
    // A stride of nothing or an endless domain would never finish stepping.
    if (tickStrideSeconds > 0 && std::isfinite(lower) && std::isfinite(upper)) {
        const auto stride = static_cast<double>(tickStrideSeconds);
        // Starts at the multiple of the stride at or before the lower bound and skips it if it
        // lies outside. A domain of 7 to 27 with stride 10 yields 10 and 20, and the upper bound
        // 27 is added afterwards.
        for (double t = std::floor(lower / stride) * stride; t <= upper; t += stride) {
            if (t >= lower) {
                ticks.push_back(dateFromReferenceSeconds(t));
            }
        }
    }
    // The list is therefore never empty and ends at the upper bound, which is not repeated when a
    // tick already falls on it.
    if (ticks.empty() || ticks.back() != timeDomain.upperBound) {
        ticks.push_back(timeDomain.upperBound);
    }
    return ticks;
}

}  // namespace FixedViewportTrendAxisLabels

namespace FixedViewportTrendDashPhase {

// Ties the dash pattern to absolute time so that it travels with the data instead of crawling
// along the line. With 600 pixels for 60 s and a 20-pixel period, the period lasts 2 s; a segment
// at 951 s is 1 s into it, which gives 10 pixels.
float anchorPixels(float segmentStartXFraction, const FixedViewportTrendViewportDomain& domain,
                   float plotWidthPixels, float dashPeriodPixels) {
    const double width = plotWidthPixels;
    const double window = domain.visibleWindowSeconds;
    const double dashPeriod = dashPeriodPixels;
    if (!(width > 0) || !(window > 0) || !(dashPeriod > 0)) {
        return 0;
    }
    const double pixelsPerSecond = width / window;
    // Positive inputs are not enough: two infinite ones divide to a value that is not a number,
    // and a tiny quotient can round to 0.
    if (!(pixelsPerSecond > 0)) {
        return 0;
    }
    const double periodSeconds = dashPeriod / pixelsPerSecond;
    if (!(periodSeconds > 0)) {
        return 0;
    }
    const double absoluteSeconds = window * static_cast<double>(segmentStartXFraction) +
                                   referenceSeconds(domain.visibleLowerBound);
    // The remainder takes the sign of its dividend, so a date before the reference gives a
    // negative phase; adding one period brings it back into range.
    double phase = std::fmod(absoluteSeconds, periodSeconds);
    if (phase < 0) {
        phase += periodSeconds;
    }
    return static_cast<float>(pixelsPerSecond * phase);
}

}  // namespace FixedViewportTrendDashPhase

namespace ThrottleWarningBandBuilder {

std::vector<ClockWindowThrottleSpan> spans(const std::vector<ThrottleWarningTrendPoint>& points,
                                           const ClosedDateRange& window) {
    return flaggedRunSpans(
        points.size(), [&](std::size_t i) { return points[i].timestamp; },
        [&](std::size_t i) { return points[i].isWarning; }, window);
}

}  // namespace ThrottleWarningBandBuilder

namespace FixedViewportTrendPointReducer {

namespace {

// Compares with the last entry only, so equal points that are not neighbours are both kept.
void appendUnlessRepeated(std::vector<TrendPlotPoint>& output, const TrendPlotPoint& point) {
    if (output.empty() || !(output.back() == point)) {
        output.push_back(point);
    }
}

// Reduces a bucket to its lowest and highest point, so spikes survive the thinning. They are
// written in their original order, which keeps the line from doubling back: heights 3, 1, 4, 2
// leave 1 then 4. A flat bucket leaves its first point. The bucket is emptied for reuse.
void flush(const std::vector<TrendPlotPoint>& points, std::vector<std::size_t>& bucket,
           std::vector<TrendPlotPoint>& output) {
    if (bucket.empty()) {
        return;
    }
    std::size_t lowest = bucket.front();
    std::size_t highest = bucket.front();
    for (const std::size_t index : bucket) {
        if (points[index].y < points[lowest].y) {
            lowest = index;
        }
        if (points[index].y > points[highest].y) {
            highest = index;
        }
    }
    appendUnlessRepeated(output, points[std::min(lowest, highest)]);
    if (lowest != highest) {
        appendUnlessRepeated(output, points[std::max(lowest, highest)]);
    }
    bucket.clear();
}

}  // namespace

// Keeps both end points and at most two points from each bucket between them. The points are
// expected in ascending x, because a bucket is closed as soon as the next point falls into
// another. Ten points with five buckets come back unchanged, as thinning could save nothing.
std::vector<TrendPlotPoint> reduce(const std::vector<TrendPlotPoint>& points,
                                   std::int64_t bucketCount) {
    const auto count = static_cast<std::int64_t>(points.size());
    // 2 x buckets >= count, written so that a huge bucket count cannot overflow.
    if (count < 3 || bucketCount < 1 || bucketCount >= (count + 1) / 2) {
        return points;
    }
    const TrendPlotPoint first = points.front();
    const TrendPlotPoint last = points.back();
    // The floor avoids dividing by zero when all points share one x.
    const float span = std::max(last.x - first.x, 0.0001f);
    const auto buckets = static_cast<float>(bucketCount);

    std::vector<TrendPlotPoint> output{first};
    output.reserve(static_cast<std::size_t>(2 * bucketCount + 2));
    std::vector<std::size_t> bucket;
    // No point has index -1, so the first one opens a bucket, and the flush before it finds
    // nothing to write.
    std::int64_t currentBucket = -1;
    for (std::size_t i = 1; i + 1 < points.size(); ++i) {
        float fraction = (points[i].x - first.x) / span;
        // A point without a usable x joins the first bucket.
        fraction = std::isnan(fraction) ? 0.0f : std::clamp(fraction, 0.0f, 0.999999f);
        const auto index = static_cast<std::int64_t>(fraction * buckets);
        if (index != currentBucket) {
            flush(points, bucket, output);
            currentBucket = index;
        }
        bucket.push_back(i);
    }
    // No change of index follows the last bucket, so it is written here, before the end point.
    flush(points, bucket, output);
    appendUnlessRepeated(output, last);
    return output;
}

}  // namespace FixedViewportTrendPointReducer

namespace FixedViewportXAxisLabelLayout {

FixedViewportXAxisLabelPlacement scrollingLabelPlacement(
    double anchoredX, double rawX, double width, double shiftPixels, const ViewRect& plotFrame,
    double /*viewportWidth*/, const ViewRect& liveLabelFrame, double visibleWindowSeconds,
    std::optional<double> retirementFadeProgress) {
    FixedViewportXAxisLabelPlacement placement;
    const double half = width / 2;
    // A label that has just entered at the left edge would jump if it were
    // drawn at its anchored position.
    placement.usesRawPosition = plotFrame.minX() + half > rawX;
    placement.baseX = placement.usesRawPosition ? rawX : anchoredX;
    placement.shiftedMinX = placement.baseX - shiftPixels - half;
    placement.shiftedMaxX = placement.baseX - shiftPixels + half;

    const double window = std::isnan(visibleWindowSeconds) ? 60.0 : visibleWindowSeconds;
    // The padding shrinks as the window grows, to half at 120 s, but stays at least 1. Windows
    // under a minute, or not a number, count as one minute.
    const double pad =
        std::max(liveLabelOverlapPaddingAtOneMinute * 60.0 / std::max(window, 60.0), 1.0);

    // A progress of 0.25 leaves 0.75. Negative progress is held at full opacity, and progress
    // beyond 1 or not a number ends at 0.
    double opacity = retirementFadeProgress ? std::min(1.0 - *retirementFadeProgress, 1.0) : 1.0;
    if (!(opacity >= 0)) {
        opacity = 0;
    }
    placement.opacity = opacity;

    // Only a label wholly outside the plot is hidden for its position; one cut by the edge stays.
    // The placement is filled in even for a hidden label.
    const bool leftOfPlot = placement.shiftedMaxX < plotFrame.minX();
    const bool rightOfPlot = plotFrame.maxX() < placement.shiftedMinX;
    const bool faded = placement.opacity <= 0.001;
    const bool overlapsLiveLabel = liveLabelFrame.minX() - pad < placement.shiftedMaxX &&
                                   placement.shiftedMinX < liveLabelFrame.maxX() + pad;
    placement.isHidden = leftOfPlot || rightOfPlot || faded || overlapsLiveLabel;
    return placement;
}

}  // namespace FixedViewportXAxisLabelLayout

namespace FixedViewportTrendCadence {

namespace {

// Picks the later of the two, so a sample newer than the reference bound moves the live edge
// forward.
Date liveBase(std::optional<Date> latestSampleTimestamp, Date referenceUpperBound) {
    if (latestSampleTimestamp && *latestSampleTimestamp > referenceUpperBound) {
        return *latestSampleTimestamp;
    }
    return referenceUpperBound;
}

}  // namespace

// Follows the clock, but no further than the lead beyond the base and never behind the base. With
// the base at 100 and a lead of 2 s, now at 99, 101 and 105 gives 100, 101 and 102.
Date liveDisplayUpperBound(std::optional<Date> latestSampleTimestamp, Date referenceUpperBound,
                           Date now, double revealDurationSeconds,
                           double minimumAnimationLeadSeconds) {
    const Date base = liveBase(latestSampleTimestamp, referenceUpperBound);
    const double lead = std::max(revealDurationSeconds, minimumAnimationLeadSeconds);
    return std::max(base, std::min(now, base + Seconds(lead)));
}

// Uses the same base and lead as the display bound, so animation stops once that bound has reached
// its limit.
bool shouldAnimateLiveEdge(std::optional<Date> latestSampleTimestamp, Date referenceUpperBound,
                           Date now, double revealDurationSeconds,
                           double minimumAnimationLeadSeconds) {
    const Date base = liveBase(latestSampleTimestamp, referenceUpperBound);
    const double lead = std::max(revealDurationSeconds, minimumAnimationLeadSeconds);
    return now < base + Seconds(lead);
}

// Takes the median of the latest gaps, so a single long pause barely moves it. Timestamps that
// repeat or run backwards give no gap and are dropped before the limit is applied.
std::optional<double> smoothedInterval(const std::vector<Date>& timestamps,
                                       std::int64_t maximumIntervals) {
    if (timestamps.size() < 2) {
        return std::nullopt;
    }
    std::vector<double> intervals;
    for (std::size_t i = 0; i + 1 < timestamps.size(); ++i) {
        const double interval = std::max((timestamps[i + 1] - timestamps[i]).count(), 0.0);
        if (interval > 0.001) {
            intervals.push_back(interval);
        }
    }
    if (intervals.empty()) {
        return std::nullopt;
    }
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(maximumIntervals, 1));
    // Trimming has to precede sorting, while the newest gaps are still at the end. Gaps of 1, 1, 5
    // and 1.2 with a limit of 3 keep 1, 5 and 1.2, whose median is 1.2.
    if (intervals.size() > keep) {
        intervals.erase(intervals.begin(),
                        intervals.begin() + static_cast<std::ptrdiff_t>(intervals.size() - keep));
    }
    std::sort(intervals.begin(), intervals.end());
    const std::size_t middle = intervals.size() / 2;
    if (intervals.size() % 2 == 1) {
        return intervals[middle];
    }
    return (intervals[middle - 1] + intervals[middle]) / 2;
}

double smoothedRevealDurationSeconds(const std::vector<Date>& sampleTimestamps,
                                     const std::vector<Date>& previewTimestamps, double fallback,
                                     std::int64_t maximumIntervals) {
    // Real samples decide first; preview timestamps count only when the samples yield no usable
    // gap.
    if (const auto interval = smoothedInterval(sampleTimestamps, maximumIntervals)) {
        return *interval;
    }
    if (const auto interval = smoothedInterval(previewTimestamps, maximumIntervals)) {
        return *interval;
    }
    return fallback;
}

std::optional<PlotFractionRange> liveTrailingRevealSpan(
    std::optional<PlotFractionRange> liveEdgeBand, double visibleWindowSeconds,
    double revealDurationSeconds, float liveEdgeTolerance) {
    if (!liveEdgeBand || !(visibleWindowSeconds > 0)) {
        return std::nullopt;
    }
    const float lo = std::clamp(liveEdgeBand->lower, 0.0f, 1.0f);
    const float hi = std::clamp(liveEdgeBand->upper, 0.0f, 1.0f);
    // The negated comparisons also reject bounds that are not numbers. A band ending further from
    // the right edge than the tolerance is not live.
    if (!(lo < hi) || !(1.0f - hi <= liveEdgeTolerance)) {
        return std::nullopt;
    }
    const double ratio = revealDurationSeconds / visibleWindowSeconds;
    const auto reveal = static_cast<float>(std::isnan(ratio) ? 0.0 : std::clamp(ratio, 0.0, 1.0));
    // The reveal covers the newest part of the band and never starts before it. For a band of 0.9
    // to 1 in a 60 s window, 3 s reveals from 0.95, while 12 s is held at 0.9. A zero duration
    // leaves nothing to reveal.
    const float start = std::max(hi - reveal, lo);
    if (start < hi) {
        return PlotFractionRange{start, hi};
    }
    return std::nullopt;
}

}  // namespace FixedViewportTrendCadence

}  // namespace ordax
