#pragma once

#include <optional>
#include <string>
#include <vector>

#include "policy/FixedViewportTrend.hpp"
#include "shared/Date.hpp"

// The one immutable value the trend chart is drawn from. Plot space: x is the
// fraction of the visible window from its left edge (outside 0...1 lies in the
// hidden margins), y the fraction of the plot height from the top; every series
// shares one level scale from 0 to 105.

namespace ordax {

// Device-RGB components, each 0...1, alpha not multiplied in.
struct TrendColor {
    float red = 0;
    float green = 0;
    float blue = 0;
    float alpha = 1;

    TrendColor withAlpha(float newAlpha) const { return {red, green, blue, newAlpha}; }
    bool operator==(const TrendColor&) const = default;
};

// The named colours every part of the chart agrees on: the series use the same
// ones as their toggles' swatches.
namespace TrendPalette {
inline constexpr TrendColor red{1.0F, 0.231F, 0.188F, 1.0F};
inline constexpr TrendColor green{0.157F, 0.804F, 0.255F, 1.0F};
inline constexpr TrendColor purple{0.686F, 0.322F, 0.871F, 1.0F};
inline constexpr TrendColor blue{0.0F, 0.478F, 1.0F, 1.0F};
inline constexpr TrendColor cyan{0.333F, 0.745F, 0.941F, 1.0F};
inline constexpr TrendColor orange{1.0F, 0.584F, 0.0F, 1.0F};
// The secondary label colour the grid, ticks and axis labels are drawn in.
inline constexpr TrendColor secondaryLabel{0.6F, 0.6F, 0.62F, 1.0F};
}  // namespace TrendPalette

// Fixed numbers of the chart that the section, the builder and the axes share.
namespace TrendChartConstants {
// Upper end of the shared value axis.
inline constexpr double yDomainMax = 105.0;
// Hidden lead-in and lead-out of the window; the newest second is scrolled in.
inline constexpr double baseOffscreenWriteSeconds = 1.0;
// The grid values of both vertical axes, top to bottom.
inline constexpr double axisGridValues[] = {100, 80, 60, 40, 20, 0};
}  // namespace TrendChartConstants

struct FixedViewportTrendSeriesSnapshot {
    TrendColor color;
    // The builder makes either no polyline or exactly one, in ascending x.
    std::vector<std::vector<TrendPlotPoint>> segments;
    float lineWidthPixels = 2.0F;
    // Dash length, then gap, in device pixels; absent draws a solid line.
    std::optional<std::pair<float, float>> dashPatternPixels;

    bool operator==(const FixedViewportTrendSeriesSnapshot&) const = default;
};

struct FixedViewportThrottleBandSnapshot {
    float startXFraction = 0;
    float endXFraction = 0;
    TrendColor color;

    bool operator==(const FixedViewportThrottleBandSnapshot&) const = default;
};

struct FixedViewportTrendTickSnapshot {
    Date date{};
    std::string text;
    double xFraction = 0;

    bool operator==(const FixedViewportTrendTickSnapshot&) const = default;
};

// A time label under the plot: `x` is its centre after it was kept inside the
// plot, `rawX` the tick's own position; both in view points.
struct FixedViewportTrendReferenceLabel {
    Date date{};
    std::string text;
    double x = 0;
    double rawX = 0;

    bool operator==(const FixedViewportTrendReferenceLabel&) const = default;
};

struct FixedViewportTrendSnapshot {
    FixedViewportTrendViewportDomain viewportDomain;
    double liveRevealDurationSeconds = 0;
    std::vector<FixedViewportTrendTickSnapshot> xAxisTicks;
    std::vector<FixedViewportThrottleBandSnapshot> throttleBands;
    // In drawing order: later series are drawn over earlier ones.
    std::vector<FixedViewportTrendSeriesSnapshot> series;

    bool operator==(const FixedViewportTrendSnapshot&) const = default;
};

}  // namespace ordax
