#pragma once

#include <QWidget>

#include "app/dashboard/AppPresentationStore.hpp"
#include "app/dashboard/DashboardModeSlider.hpp"

class QVBoxLayout;

namespace ordax {

class DashboardRuntime;
class CaptureCard;
class LiveMetricsCard;
class LiveDashboardStore;
class UtilityTopBar;

// The one view that fills the dashboard window: the top bar above the surface
// region, which shows the trend card (with the live metrics card below it on
// the advanced surface) or the capture card. Main thread only.
//
// The trend card is made elsewhere and handed in through setTrendCard(); until
// then a plain card holds its place.
class DashboardView final : public QWidget {
    Q_OBJECT

  public:
    static constexpr const char* rootIdentifier = "surface-root";
    static constexpr const char* rootLabel = "Ordax Root Surface";
    static constexpr const char* topDeckIdentifier = "surface-top-deck";
    static constexpr const char* topDeckLabel = "Shared Top Deck";
    static constexpr const char* trendPlaceholderIdentifier = "card-trend-placeholder";

    explicit DashboardView(DashboardRuntime& runtime, QWidget* parent = nullptr);

    // Puts the trend card at the top of the shared deck, in place of whatever
    // held that place; the view takes ownership.
    void setTrendCard(QWidget* card);
    QWidget* trendCard() const { return trendCard_; }

    UtilityTopBar* topBar() const { return topBar_; }
    LiveMetricsCard* liveMetricsCard() const { return liveMetrics_; }
    CaptureCard* captureCard() const { return capture_; }
    QWidget* surfaceRegion() const { return surfaceRegion_; }

    // The cooling preference as the slider shows it.
    DashboardPublicMode publicMode() const;
    // Every write reaches the runtime, also the choice already shown.
    void writePublicMode(DashboardPublicMode mode);
    // Assigns the surface only when it differs from the one shown.
    void writeSurfaceSelection(AppSurfaceSelection surface);

    // The widest series label the trend controls measured; widens the window's
    // minimum when the controls need more than their share.
    void setWidestTrendControlLabelWidth(double width);
    // The smallest content width at which the layout fits (684 points at least).
    int minimumWindowWidth() const;

  signals:
    void minimumWindowWidthChanged(int width);

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void showSurface(AppSurfaceSelection surface);

    DashboardRuntime& runtime_;
    AppPresentationStore& presentation_;
    LiveDashboardStore& live_;
    UtilityTopBar* topBar_;
    QWidget* surfaceRegion_;
    QWidget* dashboardScreen_;
    QWidget* topDeck_;
    QVBoxLayout* topDeckLayout_;
    QWidget* trendCard_;
    QWidget* topDeckMarker_;
    LiveMetricsCard* liveMetrics_;
    QWidget* captureScreen_;
    CaptureCard* capture_;
    double widestTrendControlLabelWidth_ = 0;
};

}  // namespace ordax
