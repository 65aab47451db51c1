#include "app/dashboard/TrendAxes.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace ordax {

namespace {

constexpr double kReferenceLabelGap = 6;
constexpr double kLeftAxisLabelInset = 14;

}  // namespace

std::vector<Date> fixedViewportTrendXAxisTickDates(
    const ClosedDateRange& timeDomain, TrendWindowMode mode,
    const FixedViewportTrendAxisLabels::DateLabelFormatter& formatter) {
    const double textWindow = visibleWindowSeconds(mode);
    std::vector<Date> dates =
        FixedViewportTrendAxisLabels::referenceTickDates(timeDomain, xAxisTickStrideSeconds(mode));
    if (!dates.empty() && dates.back() == timeDomain.upperBound) {
        dates.pop_back();
    }
    std::vector<Date> result;
    result.reserve(dates.size());
    std::string lastText;
    for (std::size_t i = 0; i < dates.size(); ++i) {
        std::string text = FixedViewportTrendAxisLabels::text(dates[i], textWindow, formatter);
        const bool isLast = i + 1 == dates.size();
        if (!isLast && !result.empty() && text == lastText) {
            continue;
        }
        result.push_back(dates[i]);
        lastText = std::move(text);
    }
    return result;
}

std::vector<FixedViewportTrendReferenceLabel> fixedViewportTrendReferenceXAxisLabels(
    const std::vector<FixedViewportTrendTickSnapshot>& ticks, const ViewRect& plotFrame,
    const TrendTextWidth& textWidth) {
    std::vector<FixedViewportTrendReferenceLabel> labels;
    double limit = plotFrame.maxX();
    for (auto tick = ticks.rbegin(); tick != ticks.rend(); ++tick) {
        const double width = trendAxisTextWidth(tick->text, textWidth);
        const double rawX = plotFrame.minX() + tick->xFraction * plotFrame.width;
        if (rawX > plotFrame.maxX()) {
            continue;
        }
        // Raised first and lowered second: a label wider than the plot ends
        // up against the right edge, where the newest time belongs.
        double x = std::max(rawX, plotFrame.minX() + width / 2);
        x = std::min(x, plotFrame.maxX() - width / 2);
        if (x + width / 2 <= limit) {
            labels.push_back({tick->date, tick->text, x, rawX});
            limit = x - width / 2 - kReferenceLabelGap;
        }
    }
    std::reverse(labels.begin(), labels.end());
    return labels;
}

double trendAxisTextWidth(const std::string& text, const TrendTextWidth& textWidth) {
    return std::ceil(textWidth(text));
}

double trendTemperatureAxisWidth(const TrendTextWidth& textWidth) {
    return std::max(trendAxisTextWidth("100", textWidth) + 10, 28.0);
}

int trendPowerAxisDecimals(double totalPowerScaleMaxW) {
    // Whole watts name a small scale's grid lines alike ("1W 1W 1W 0W" at
    // 1 W): each added decimal splits them further, and a scale of 1 W or more
    // needs at most one.
    constexpr int kMostDecimals = 3;
    for (int decimals = 0; decimals < kMostDecimals; ++decimals) {
        const double unit = std::pow(10.0, decimals);
        std::vector<double> steps;
        for (const double value : TrendChartConstants::axisGridValues) {
            steps.push_back(std::round(value / 100 * totalPowerScaleMaxW * unit));
        }
        std::sort(steps.begin(), steps.end());
        if (std::adjacent_find(steps.begin(), steps.end()) == steps.end()) {
            return decimals;
        }
    }
    return kMostDecimals;
}

std::string trendPowerAxisText(double watts, int decimals) {
    // The section never hands in a scale that is not finite; a dash keeps such
    // a value from reaching a number format all the same.
    if (!std::isfinite(watts)) {
        return "--W";
    }
    // std::round takes halves away from zero, where the format would take
    // them to even.
    const double unit = std::pow(10.0, decimals);
    return fmt::format("{:.{}f}W", std::round(watts * unit) / unit, decimals);
}

std::string trendPowerAxisMaximumText(double totalPowerScaleMaxW) {
    return trendPowerAxisText(totalPowerScaleMaxW, trendPowerAxisDecimals(totalPowerScaleMaxW));
}

double trendPowerAxisWidth(double totalPowerScaleMaxW, const TrendTextWidth& textWidth) {
    return std::max(
        trendAxisTextWidth(trendPowerAxisMaximumText(totalPowerScaleMaxW), textWidth) + 6 + 4,
        40.0);
}

double trendAxisLabelCenterY(double value, const ViewRect& plotFrame) {
    if (!(plotFrame.height > 0)) {
        return 0;
    }
    return plotFrame.y + (1 - value / TrendChartConstants::yDomainMax) * plotFrame.height;
}

std::vector<TrendAxisLabel> fixedViewportTrendYAxisLabels(const ViewRect& plotFrame) {
    std::vector<TrendAxisLabel> labels;
    for (const double value : TrendChartConstants::axisGridValues) {
        labels.push_back({value, fmt::format("{}", static_cast<long long>(value)),
                          plotFrame.minX() - kLeftAxisLabelInset,
                          trendAxisLabelCenterY(value, plotFrame)});
    }
    return labels;
}

std::vector<TrendAxisLabel> trendPowerAxisLabels(double totalPowerScaleMaxW,
                                                 const ViewRect& plotFrame, double axisWidth) {
    const int decimals = trendPowerAxisDecimals(totalPowerScaleMaxW);
    std::vector<TrendAxisLabel> labels;
    for (const double value : TrendChartConstants::axisGridValues) {
        labels.push_back({value, trendPowerAxisText(value / 100 * totalPowerScaleMaxW, decimals),
                          axisWidth / 2, trendAxisLabelCenterY(value, plotFrame)});
    }
    return labels;
}

TrendChartBlockLayout trendChartBlockLayout(double availableWidth, double powerAxisWidth,
                                            double temperatureAxisWidth) {
    TrendChartBlockLayout layout;
    layout.powerAxisWidth = powerAxisWidth;
    layout.chartColumnWidth = std::max(availableWidth - powerAxisWidth, 1.0);
    layout.leftGutterWidth = temperatureAxisWidth + 8;
    // 6 points above, 2 on the right and 22 below the plot, for the time labels.
    layout.plotFrame = {layout.leftGutterWidth, 6,
                        layout.chartColumnWidth - layout.leftGutterWidth - 2, 157};
    return layout;
}

}  // namespace ordax
