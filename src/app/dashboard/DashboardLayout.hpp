#pragma once

// The dashboard's layout constants, in points, and the width rules built on them.
// The trend card and the cards beside it size themselves from these same values,
// so that the window is never narrower than what it shows.

namespace ordax::DashboardLayout {

inline constexpr double trendChartYDomainMax = 105;
inline constexpr double trendControlButtonHeight = 44;
inline constexpr double trendControlGridSpacing = 12;
inline constexpr double trendControlRowSpacing = 8;
inline constexpr double trendControlCardSpacing = 12;
inline constexpr double trendPerformanceFontScale = 0.9;
inline constexpr double trendPerformanceLabelFontSize = 18;
inline constexpr double trendPerformanceValueFontSize = 31;
inline constexpr double trendControlDotSize = 12;
inline constexpr double trendControlContentSpacing = 5;
inline constexpr double trendControlChainLeadSpacing = 2;
inline constexpr double trendControlLinkSlotWidth = 14;
inline constexpr double trendControlOuterPaddingAllowance = 16;
inline constexpr double fixedViewportBaseOffscreenWriteSeconds = 1.0;
inline constexpr double cardCornerRadius = 12;
inline constexpr double windowGutter = 20;
inline constexpr double surfaceStackSpacing = 16;
inline constexpr double sectionCardContentPadding = 16;
inline constexpr double liveMetricsCardSpacing = 12;
inline constexpr double utilityModeSliderWidth = 286;
inline constexpr double utilitySurfacePickerWidth = 318;
inline constexpr double utilityTopBarMinimumSlack = 28;
inline constexpr double utilityTopBarSpacing = 12;
inline constexpr double utilityAuxiliarySpacing = 10;

// The wide top bar with its slack: 644.
inline constexpr double wideTopBarWidth = utilityModeSliderWidth + utilityTopBarSpacing +
                                          utilitySurfacePickerWidth + utilityTopBarMinimumSlack;
// The inner width of a card as wide as the top bar: 612.
inline constexpr double cardContentWidth = wideTopBarWidth - 2 * sectionCardContentPadding;
// A third of that after the metric gaps: 196, the peak-performance inset's width.
inline constexpr double insetCardWidth = (cardContentWidth - 2 * liveMetricsCardSpacing) / 3;
// The two toggle rows beside the inset: 96.
inline constexpr double insetCardHeight = 2 * trendControlButtonHeight + trendControlRowSpacing;

// The narrowest toggle that shows the widest series label, its swatch and its
// link glyph, rounded up to a whole point.
double smallestTrendToggleWidth(double widestTrendControlLabelWidth);

// The smallest content width at which the wide top bar and the trend controls
// fit: 684 with the shipped constants while the widest toggle label needs no
// more than its share, growing by 3 points for each point it needs beyond it.
double minimumWindowWidth(double widestTrendControlLabelWidth);

}  // namespace ordax::DashboardLayout
