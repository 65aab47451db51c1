#include "app/dashboard/DashboardTrendCard.hpp"

#include "app/dashboard/DashboardRuntime.hpp"
#include "app/dashboard/DashboardView.hpp"
#include "app/dashboard/PeakPerformanceInsetCard.hpp"
#include "app/dashboard/TrendCard.hpp"
#include "app/dashboard/TrendControls.hpp"

namespace ordax {

void installTrendCard(DashboardView& view, DashboardRuntime& runtime) {
    auto* card = new TrendCard(runtime.live(), runtime.settings(), runtime.mode());
    auto* inset = new PeakPerformanceInsetCard;
    card->setPeakPerformanceInset(inset, [inset, card](const PeakPerformanceAnalysis& analysis) {
        inset->showAnalysis(analysis, card->chartSettings().trendWindowModeRawValue());
    });
    QObject::connect(&runtime, &DashboardRuntime::modeChanged, card, &TrendCard::setControlMode);
    view.setTrendCard(card);
    view.setWidestTrendControlLabelWidth(widestTrendControlLabelWidth());
}

}  // namespace ordax
