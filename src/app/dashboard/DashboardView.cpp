#include "app/dashboard/DashboardView.hpp"

#include <QLabel>
#include <QLayout>
#include <QVBoxLayout>
#include <cmath>

#include "app/dashboard/CaptureCard.hpp"
#include "app/dashboard/DashboardLayout.hpp"
#include "app/dashboard/DashboardRuntime.hpp"
#include "app/dashboard/DashboardWidgets.hpp"
#include "app/dashboard/LiveDashboardStore.hpp"
#include "app/dashboard/LiveMetricsCard.hpp"
#include "app/dashboard/UtilityTopBar.hpp"

namespace ordax {

namespace {

QWidget* makeTrendPlaceholder(QWidget* parent) {
    auto* card = new SectionCard(10, parent);
    card->setObjectName(DashboardView::trendPlaceholderIdentifier);
    card->setMinimumHeight(120);
    auto* text = new QLabel("Trend", card);
    text->setFont(dashboardFont(DashboardTextStyle::headline));
    applyTint(text, DashboardTint::secondary);
    card->contentLayout()->addWidget(text);
    card->contentLayout()->addStretch(1);
    return card;
}

QVBoxLayout* stack(QWidget* owner) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(static_cast<int>(DashboardLayout::surfaceStackSpacing));
    return layout;
}

}  // namespace

DashboardView::DashboardView(DashboardRuntime& runtime, QWidget* parent)
    : QWidget(parent),
      runtime_(runtime),
      presentation_(runtime.presentation()),
      live_(runtime.live()) {
    setAccessibility(this, rootIdentifier, rootLabel);
    auto* root = stack(this);
    const int gutter = static_cast<int>(DashboardLayout::windowGutter);
    root->setContentsMargins(gutter, gutter, gutter, gutter);

    topBar_ = new UtilityTopBar(this);
    root->addWidget(topBar_);

    surfaceRegion_ = new QWidget(this);
    auto* region = stack(surfaceRegion_);
    root->addWidget(surfaceRegion_);
    // Any height beyond what the content asks for stays below it.
    root->addStretch(1);

    dashboardScreen_ = new QWidget(surfaceRegion_);
    auto* dashboardLayout = stack(dashboardScreen_);
    topDeck_ = new QWidget(dashboardScreen_);
    topDeckLayout_ = stack(topDeck_);
    trendCard_ = makeTrendPlaceholder(topDeck_);
    topDeckLayout_->addWidget(trendCard_);
    liveMetrics_ = new LiveMetricsCard(topDeck_);
    topDeckLayout_->addWidget(liveMetrics_);
    topDeckMarker_ = addAccessibilityMarker(topDeck_, topDeckIdentifier, topDeckLabel);
    dashboardLayout->addWidget(topDeck_);
    region->addWidget(dashboardScreen_);

    captureScreen_ = new QWidget(surfaceRegion_);
    auto* captureLayout = stack(captureScreen_);
    capture_ = new CaptureCard(captureScreen_);
    captureLayout->addWidget(capture_);
    runtime_.bindCaptureCard(*capture_);
    region->addWidget(captureScreen_);
    region->addStretch(1);

    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumWidth(minimumWindowWidth());

    // The slider follows the runtime's mode from every source; a tap writes
    // through the runtime, which persists it and pushes it into the loop.
    topBar_->slider()->setSelection(publicModeOf(runtime_.mode()));
    connect(&runtime_, &DashboardRuntime::modeChanged, this,
            [this](ControlMode mode) { topBar_->slider()->setSelection(publicModeOf(mode)); });
    connect(topBar_->slider(), &DashboardModeSlider::optionTapped, this,
            &DashboardView::writePublicMode);

    topBar_->picker()->setSelection(presentation_.selectedSurface());
    connect(topBar_->picker(), &SurfacePicker::surfacePicked, this,
            &DashboardView::writeSurfaceSelection);
    connect(&presentation_, &AppPresentationStore::selectedSurfaceChanged, this,
            &DashboardView::showSurface);
    showSurface(presentation_.selectedSurface());

    liveMetrics_->showSample(live_.latestSample());
    // A closed window is not written to every second; it catches up when shown.
    connect(&live_, &LiveDashboardStore::latestSampleChanged, this, [this] {
        if (isVisible()) {
            liveMetrics_->showSample(live_.latestSample());
        }
    });
}

void DashboardView::showEvent(QShowEvent* event) {
    liveMetrics_->showSample(live_.latestSample());
    QWidget::showEvent(event);
}

void DashboardView::setTrendCard(QWidget* card) {
    if (card == nullptr || card == trendCard_) {
        return;
    }
    QWidget* previous = trendCard_;
    // The layout hands back the item that held the old card; it is ours to free.
    delete topDeckLayout_->replaceWidget(previous, card);
    card->setParent(topDeck_);
    card->show();
    delete previous;
    trendCard_ = card;
    topDeckMarker_->raise();
}

DashboardPublicMode DashboardView::publicMode() const {
    return publicModeOf(runtime_.mode());
}

void DashboardView::writePublicMode(DashboardPublicMode mode) {
    runtime_.setMode(controlModeOf(mode));
}

void DashboardView::writeSurfaceSelection(AppSurfaceSelection surface) {
    if (surface != presentation_.selectedSurface()) {
        presentation_.setSelectedSurface(surface);
    }
}

void DashboardView::setWidestTrendControlLabelWidth(double width) {
    widestTrendControlLabelWidth_ = width;
    const int minimum = minimumWindowWidth();
    if (minimum != minimumWidth()) {
        setMinimumWidth(minimum);
        emit minimumWindowWidthChanged(minimum);
    }
}

int DashboardView::minimumWindowWidth() const {
    return static_cast<int>(DashboardLayout::minimumWindowWidth(widestTrendControlLabelWidth_));
}

void DashboardView::showSurface(AppSurfaceSelection surface) {
    topBar_->picker()->setSelection(surface);
    const bool capture = surface == AppSurfaceSelection::capture;
    dashboardScreen_->setVisible(!capture);
    captureScreen_->setVisible(capture);
    liveMetrics_->setVisible(surface == AppSurfaceSelection::advanced);
    // A card hidden before the window first shows leaves the cached sizes of
    // the layouts above it as they were; they are asked again.
    for (QWidget* level : {topDeck_, dashboardScreen_, captureScreen_, surfaceRegion_,
                           static_cast<QWidget*>(this)}) {
        level->layout()->invalidate();
        level->updateGeometry();
    }
    setAccessibility(surfaceRegion_, "surface-region-" + surfaceRawValue(surface),
                     surfaceTitle(surface) + " Surface");
}

}  // namespace ordax
