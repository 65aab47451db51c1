#include "app/dashboard/DashboardLayout.hpp"

#include <algorithm>
#include <cmath>

namespace ordax::DashboardLayout {

double smallestTrendToggleWidth(double widestTrendControlLabelWidth) {
    return std::ceil(widestTrendControlLabelWidth + trendControlDotSize +
                     trendControlContentSpacing + trendControlChainLeadSpacing +
                     trendControlLinkSlotWidth + trendControlOuterPaddingAllowance);
}

double minimumWindowWidth(double widestTrendControlLabelWidth) {
    // Three toggles at their share fill the card exactly; the share is kept
    // times three so that no rounding of the third tips the ceiling over.
    const double threeToggleShares =
        cardContentWidth - insetCardWidth - trendControlCardSpacing - 2 * trendControlGridSpacing;
    const double threeToggles =
        std::max(threeToggleShares, 3 * smallestTrendToggleWidth(widestTrendControlLabelWidth));
    const double controls = 2 * sectionCardContentPadding + insetCardWidth +
                            trendControlCardSpacing + 2 * trendControlGridSpacing + threeToggles;
    return std::ceil(2 * windowGutter + std::max(wideTopBarWidth, controls));
}

}  // namespace ordax::DashboardLayout
