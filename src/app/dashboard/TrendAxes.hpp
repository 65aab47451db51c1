#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/dashboard/FixedViewportTrendSnapshot.hpp"
#include "app/dashboard/TrendWindowMode.hpp"
#include "policy/ClosedDateRange.hpp"
#include "policy/FixedViewportTrend.hpp"

// The three axes around the trend plot as plain numbers: the time ticks, the
// time labels kept apart from right to left, the widths reserved for the two
// vertical axes, the places of their labels, and how the chart block divides
// its width. Text is measured through a function the caller hands in, so this
// part needs no font machinery of its own.

namespace ordax {

// The unrounded width in points of a text drawn in the axis font.
using TrendTextWidth = std::function<double(const std::string&)>;

// Tick dates inside the visible range: every stride multiple counted from
// 2001-01-01 UTC, never the upper bound itself, and no tick whose text repeats
// the one before it unless it is the last.
std::vector<Date> fixedViewportTrendXAxisTickDates(
    const ClosedDateRange& timeDomain, TrendWindowMode mode,
    const FixedViewportTrendAxisLabels::DateLabelFormatter& formatter =
        FixedViewportTrendAxisLabels::defaultDateLabelFormatter);

// Places the time labels from the newest to the oldest so the newest win: each
// stays inside the plot and keeps 6 points from its right-hand neighbour;
// ticks beyond the right edge are dropped. Returned oldest first.
std::vector<FixedViewportTrendReferenceLabel> fixedViewportTrendReferenceXAxisLabels(
    const std::vector<FixedViewportTrendTickSnapshot>& ticks, const ViewRect& plotFrame,
    const TrendTextWidth& textWidth);

// The measured width rounded up to a whole point.
double trendAxisTextWidth(const std::string& text, const TrendTextWidth& textWidth);
double trendTemperatureAxisWidth(const TrendTextWidth& textWidth);
// The power labels are whole watts unless two of the six grid lines would then
// read alike; then they all carry the fewest decimals that tell them apart.
int trendPowerAxisDecimals(double totalPowerScaleMaxW);
// Rounded half away from zero to the decimals, with "W": 35.5 reads "36W".
std::string trendPowerAxisText(double watts, int decimals);
// The top label, whose text sizes the axis column: "36W" at 35.5, "1.0W" at 1.
std::string trendPowerAxisMaximumText(double totalPowerScaleMaxW);
double trendPowerAxisWidth(double totalPowerScaleMaxW, const TrendTextWidth& textWidth);

// One label of a vertical axis, centred on (centerX, centerY) in the
// coordinates of the column that holds it.
struct TrendAxisLabel {
    double value = 0;
    std::string text;
    double centerX = 0;
    double centerY = 0;

    bool operator==(const TrendAxisLabel&) const = default;
};

// Height of a grid value inside the plot frame: level v sits at 1 - v / 105 of
// the plot height; every label sits at 0 when the plot has no height.
double trendAxisLabelCenterY(double value, const ViewRect& plotFrame);
// "100", "80", ... "0", 14 points left of the plot.
std::vector<TrendAxisLabel> fixedViewportTrendYAxisLabels(const ViewRect& plotFrame);
// The power at the same grid lines, "24W" and so on, centred in the axis column.
std::vector<TrendAxisLabel> trendPowerAxisLabels(double totalPowerScaleMaxW,
                                                 const ViewRect& plotFrame, double axisWidth);

// How the chart block divides the width it is offered.
struct TrendChartBlockLayout {
    static constexpr double height = 185;

    double powerAxisWidth = 0;
    double chartColumnWidth = 0;
    double leftGutterWidth = 0;
    // In the chart column's coordinates.
    ViewRect plotFrame;
};

TrendChartBlockLayout trendChartBlockLayout(double availableWidth, double powerAxisWidth,
                                            double temperatureAxisWidth);

}  // namespace ordax
