#pragma once

#include <array>
#include <string>
#include <string_view>

#include "app/dashboard/FixedViewportTrendSnapshot.hpp"

// The six series toggles under the chart as plain data: their labels, colours,
// shared flags, identifiers and help texts, and the width rule that sizes them
// from the widest label.

namespace ordax {

enum class TrendSeriesFlag { gpu, cpu, fan, power };

struct TrendSeriesToggleEntry {
    std::string_view label;
    TrendColor color;
    TrendSeriesFlag flag;
    // Temperature and clock of one processor share their flag; a toggle with
    // a partner shows a link glyph.
    bool linked = false;
};

// Row 1 left to right, then row 2.
inline constexpr std::array<TrendSeriesToggleEntry, 6> kTrendSeriesToggles{{
    {"GPU Temp", TrendPalette::red, TrendSeriesFlag::gpu, true},
    {"CPU Temp", TrendPalette::purple, TrendSeriesFlag::cpu, true},
    {"Fan Speed", TrendPalette::cyan, TrendSeriesFlag::fan, false},
    {"GPU Clock", TrendPalette::green, TrendSeriesFlag::gpu, true},
    {"CPU Clock", TrendPalette::blue, TrendSeriesFlag::cpu, true},
    {"Watts", TrendPalette::orange, TrendSeriesFlag::power, false},
}};

std::string trendSeriesToggleIdentifier(std::string_view label);

// The scale maxima are written as whole numbers, truncated toward zero.
std::string trendSeriesHelpText(std::string_view label, double fanScaleMaxRPM,
                                double gpuScaleMaxMHz, double cpuScaleMaxMHz,
                                const std::string& totalPowerScaleText);

struct TrendControlsWidths {
    double cardContentWidth = 0;
    double insetCardWidth = 0;
    double toggleShare = 0;
    double minimumToggleWidth = 0;
    double toggleWidth = 0;
    double columnWidth = 0;
};

// Every toggle takes its share of the 612-point card width unless its widest
// label needs more; then the block grows past the card on the trailing side.
TrendControlsWidths trendControlsWidths(double widestLabelWidth);

namespace TrendControlsConstants {
inline constexpr double buttonHeight = 44;
inline constexpr double gridSpacing = 12;
inline constexpr double rowSpacing = 8;
inline constexpr double cardSpacing = 12;
inline constexpr double dotSize = 12;
inline constexpr double contentSpacing = 5;
inline constexpr double chainLeadSpacing = 2;
inline constexpr double linkSlotWidth = 14;
inline constexpr double outerPaddingAllowance = 16;
inline constexpr double insetCardHeight = 2 * buttonHeight + rowSpacing;
}  // namespace TrendControlsConstants

}  // namespace ordax
