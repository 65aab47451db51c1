/*
 * Builds the toggles' texts and sizes from plain values and keeps no state between calls. Help
 * texts are chosen by label, with the scale maxima going through one number formatter. The widths
 * are derived in sequence, each from the ones before it, so the order of the assignments matters.
 */
#include "app/dashboard/TrendControlsLayout.hpp"

#include "app/dashboard/DashboardText.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace ordax {

namespace {

// The dashboard's top-bar and card constants the block width derives from.
constexpr double kModeSliderWidth = 286;
constexpr double kTopBarSpacing = 12;
constexpr double kSurfacePickerWidth = 318;
constexpr double kTopBarMinimumSlack = 28;
constexpr double kCardContentPadding = 16;
constexpr double kLiveMetricsCardSpacing = 12;

// As a double the long long maximum rounds up to 2^63, which no longer fits, hence >= and not >.
// NaN, infinities and larger magnitudes give "--", while 1999.9 gives "1999".
std::string wholeNumber(double value) {
    const double truncated = std::trunc(value);
    // The section hands in finite positive scales; anything else must not
    // reach an integer conversion.
    if (!std::isfinite(truncated) ||
        std::fabs(truncated) >= static_cast<double>(std::numeric_limits<long long>::max())) {
        return "--";
    }
    return fmt::format("{}", static_cast<long long>(truncated));
}

}  // namespace

std::string trendSeriesToggleIdentifier(std::string_view label) {
    return "trend-series-" + accessibilitySlug(label);
}

std::string trendSeriesHelpText(std::string_view label, double fanScaleMaxRPM,
                                double gpuScaleMaxMHz, double cpuScaleMaxMHz,
                                const std::string& totalPowerScaleText) {
    if (label == "GPU Temp") {
        return "GPU temperature. Toggling this also toggles GPU Clock.";
    }
    if (label == "CPU Temp") {
        return "CPU temperature. Toggling this also toggles CPU Clock.";
    }
    if (label == "Fan Speed") {
        return "Fan speed as a percentage of " + wholeNumber(fanScaleMaxRPM) + " RPM.";
    }
    if (label == "GPU Clock") {
        return "GPU clock as a percentage of " + wholeNumber(gpuScaleMaxMHz) +
               " MHz. Toggling this also toggles GPU Temp.";
    }
    if (label == "CPU Clock") {
        return "CPU clock as a percentage of " + wholeNumber(cpuScaleMaxMHz) +
               " MHz. Toggling this also toggles CPU Temp.";
    }
    if (label == "Watts") {
        return "Right axis up to " + totalPowerScaleText + " W.";
    }
    // A label that matches none of the above exactly gets an empty text.
    return {};
}

TrendControlsWidths trendControlsWidths(double widestLabelWidth) {
    using namespace TrendControlsConstants;
    TrendControlsWidths widths;
    widths.cardContentWidth = kModeSliderWidth + kTopBarSpacing + kSurfacePickerWidth +
                              kTopBarMinimumSlack - 2 * kCardContentPadding;
    widths.insetCardWidth = (widths.cardContentWidth - 2 * kLiveMetricsCardSpacing) / 3;
    // With a content width of 612 and an inset card of 196 this is (612 - 196 - 12 - 24) / 3,
    // about 126.67.
    widths.toggleShare =
        (widths.cardContentWidth - widths.insetCardWidth - cardSpacing - 2 * gridSpacing) / 3;
    // The fixed parts add 49 to the label. A label of 77 needs 126 and stays within the share; one
    // of 78 needs 127, which widens every toggle.
    widths.minimumToggleWidth = std::ceil(widestLabelWidth + dotSize + contentSpacing +
                                          chainLeadSpacing + linkSlotWidth + outerPaddingAllowance);
    widths.toggleWidth = widths.minimumToggleWidth <= widths.toggleShare
                             ? widths.toggleShare
                             : widths.minimumToggleWidth;
    widths.columnWidth = 2 * gridSpacing + 3 * widths.toggleWidth;
    return widths;
}

}  // namespace ordax
