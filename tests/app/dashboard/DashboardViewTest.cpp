/*
 * Drives a real dashboard view against a running application runtime and checks that the two stay
 * in step. A test changes one side, through the runtime's stores or a click in the view, and reads
 * the result from the other. Mode changes need a settle before the control loop's own mode can be
 * read, while surface and telemetry changes are read back at once. Geometry and screenshots depend
 * on layout, so those tests show the view and wait for a condition, not for a fixed time. The
 * fixture's settings let a test tell a repeated write from none.
 */
#include "app/dashboard/DashboardView.hpp"

#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <memory>
#include <string>
#include <vector>

#include "../AppRuntimeHarness.hpp"
#include "../Screenshot.hpp"
#include "app/AppRuntime.hpp"
#include "app/CaptureCardBinding.hpp"
#include "app/CaptureCoordinator.hpp"
#include "app/dashboard/CaptureCard.hpp"
#include "app/dashboard/DashboardLayout.hpp"
#include "app/dashboard/DashboardTrendCard.hpp"
#include "app/dashboard/LiveDashboardStore.hpp"
#include "app/dashboard/LiveMetricsCard.hpp"
#include "app/dashboard/TrendCard.hpp"
#include "app/dashboard/TrendControls.hpp"
#include "app/dashboard/UtilityTopBar.hpp"

namespace ordax {
namespace {

using test::RuntimeFixture;
using test::settle;

// Members are declared in the order they depend on each other: the runtime comes from the fixture
// and the view is built on the runtime. Destruction runs backwards, so the fixture outlives both.
class DashboardViewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        runtime_ = fixture_.start();
        view_ = std::make_unique<DashboardView>(*runtime_);
    }

    // The view goes first because its controls act on the runtime. Settling comes next, while the
    // runtime still exists to finish what it has begun. settle takes a reference, hence the check
    // for an empty pointer.
    void TearDown() override {
        view_.reset();
        if (runtime_) {
            settle(*runtime_);
        }
        runtime_.reset();
    }

    // findChild searches descendants and leaves out the object it is called on, so the view's own
    // name is compared first. An identifier nobody carries gives null, which callers have to rule
    // out before they dereference.
    QWidget* element(const QString& identifier) const {
        if (view_->objectName() == identifier) {
            return view_.get();
        }
        return view_->findChild<QWidget*>(identifier);
    }

    // isVisibleTo tells whether the widget would be visible if the view were, so surfaces can be
    // checked without a window on the screen. A missing widget counts as not shown, so false alone
    // does not prove that the element exists.
    bool shown(const QString& identifier) const {
        const QWidget* widget = element(identifier);
        return widget != nullptr && widget->isVisibleTo(view_.get());
    }

    RuntimeFixture fixture_;
    std::unique_ptr<AppRuntime> runtime_;
    std::unique_ptr<DashboardView> view_;
};

TEST_F(DashboardViewTest, EveryIdentifierOfTheFrameAndItsCardsCarriesItsLabel) {
    // The region carries the identifier of the surface on show, so advanced must be selected
    // before surface-region-advanced can be found.
    runtime_->presentation().setSelectedSurface(AppSurfaceSelection::advanced);
    const std::vector<std::pair<QString, QString>> elements = {
        {"surface-root", "Ordax Root Surface"},
        {"surface-region-advanced", "Advanced Surface"},
        {"surface-top-deck", "Shared Top Deck"},
        {"topbar-utility", "Utility Top Bar"},
        {"topbar-aux-controls", "Utility Auxiliary Controls"},
        {"surface-selection", "View"},
        {"surface-selection-dashboard", "Dashboard"},
        {"surface-selection-advanced", "Advanced"},
        {"surface-selection-capture", "Capture"},
        {"control-public-mode", "Cooling Preference"},
        {"dashboard-public-mode-system", "System"},
        {"dashboard-public-mode-enhanced", "Ordax"},
        {"card-live-metrics", "Live Metrics Card"},
        {"card-capture-primary", "Beta Capture Primary Card"},
        {"capture-beta-notes", ""},
        {"capture-start-beta", ""},
        {"capture-stop", ""},
    };
    for (const auto& [identifier, label] : elements) {
        const QWidget* widget = element(identifier);
        ASSERT_NE(widget, nullptr) << identifier.toStdString();
        // An empty label asks only that the element exists; its accessible name is left open.
        if (!label.isEmpty()) {
            EXPECT_EQ(widget->accessibleName(), label) << identifier.toStdString();
        }
    }
    const auto* deckMarker = element("surface-top-deck");
    EXPECT_EQ(deckMarker->geometry(), QRect(0, 0, 1, 1));
    EXPECT_EQ(view_->findChildren<QWidget*>("surface-top-deck").size(), 1);
}

TEST_F(DashboardViewTest, TheSurfacesShowTheTrendCardTheMetricsBelowItOrTheCaptureCard) {
    struct Case {
        AppSurfaceSelection surface;
        const char* region;
        const char* regionLabel;
        bool trend;
        bool metrics;
        bool capture;
    };
    // Advanced stands first and last so that the way back from capture is covered too: the trend
    // and the metrics must reappear after being hidden, and the capture card must go again.
    const std::vector<Case> cases = {
        {AppSurfaceSelection::advanced, "surface-region-advanced", "Advanced Surface", true, true,
         false},
        {AppSurfaceSelection::dashboard, "surface-region-dashboard", "Dashboard Surface", true,
         false, false},
        {AppSurfaceSelection::capture, "surface-region-capture", "Capture Surface", false, false,
         true},
        {AppSurfaceSelection::advanced, "surface-region-advanced", "Advanced Surface", true, true,
         false},
    };
    for (const auto& c : cases) {
        runtime_->presentation().setSelectedSurface(c.surface);
        EXPECT_EQ(view_->surfaceRegion()->objectName(), c.region);
        EXPECT_EQ(view_->surfaceRegion()->accessibleName(), c.regionLabel);
        EXPECT_EQ(shown(DashboardView::trendPlaceholderIdentifier), c.trend) << c.region;
        EXPECT_EQ(shown("card-live-metrics"), c.metrics) << c.region;
        EXPECT_EQ(shown("card-capture-primary"), c.capture) << c.region;
        EXPECT_TRUE(view_->topBar()->picker()->segment(c.surface)->isChecked());
    }
}

TEST_F(DashboardViewTest, PickingASurfaceWritesItOnceAndPickingTheShownOneWritesNothing) {
    QSignalSpy writes(&runtime_->presentation(), &AppPresentationStore::selectedSurfaceChanged);
    view_->topBar()->picker()->segment(AppSurfaceSelection::capture)->click();
    EXPECT_EQ(runtime_->presentation().selectedSurface(), AppSurfaceSelection::capture);
    EXPECT_EQ(writes.count(), 1);
    EXPECT_EQ(fixture_.settings_.value(AppPresentationStore::surfaceSelectionKey).toString(),
              "capture");

    // Removing the key makes a second write visible: the value would again be "capture" and tell
    // nothing, but a key that has come back would. The click must not uncheck the segment either.
    fixture_.settings_.remove(AppPresentationStore::surfaceSelectionKey);
    view_->topBar()->picker()->segment(AppSurfaceSelection::capture)->click();
    EXPECT_EQ(writes.count(), 1);
    EXPECT_FALSE(fixture_.settings_.contains(AppPresentationStore::surfaceSelectionKey));
    EXPECT_TRUE(view_->topBar()->picker()->segment(AppSurfaceSelection::capture)->isChecked());
}

TEST_F(DashboardViewTest, TheSliderShowsEveryDrivingModeAsOrdaxAndEachTapWritesItsMode) {
    // Three control modes share one public option, and only systemAuto shows as system. It stands
    // last, so the final step crosses from one option to the other.
    const std::vector<std::pair<ControlMode, DashboardPublicMode>> shownAs = {
        {ControlMode::quiet, DashboardPublicMode::enhanced},
        {ControlMode::performance, DashboardPublicMode::enhanced},
        {ControlMode::quietHybrid, DashboardPublicMode::enhanced},
        {ControlMode::systemAuto, DashboardPublicMode::system},
    };
    for (const auto& [mode, publicMode] : shownAs) {
        runtime_->setMode(mode);
        EXPECT_EQ(view_->topBar()->slider()->selection(), publicMode);
        EXPECT_EQ(view_->publicMode(), publicMode);
    }

    // Performance already shows as the enhanced option, yet a tap on that option still acts and
    // writes quietHybrid. The settle lets the change reach the control loop, whose mode is
    // compared as well as the runtime's.
    runtime_->setMode(ControlMode::performance);
    ASSERT_TRUE(settle(*runtime_));
    view_->topBar()->slider()->optionButton(DashboardPublicMode::enhanced)->click();
    ASSERT_TRUE(settle(*runtime_));
    EXPECT_EQ(runtime_->mode(), ControlMode::quietHybrid);
    EXPECT_EQ(runtime_->controlLoop().mode(), ControlMode::quietHybrid);

    view_->topBar()->slider()->optionButton(DashboardPublicMode::system)->click();
    ASSERT_TRUE(settle(*runtime_));
    EXPECT_EQ(runtime_->controlLoop().mode(), ControlMode::systemAuto);
    EXPECT_EQ(view_->topBar()->slider()->selection(), DashboardPublicMode::system);

    // Tapping the option already shown writes the mode again.
    fixture_.settings_.remove(AppRuntime::modeKey);
    // Unlike the surface picker, a repeated tap here has both effects: one modeChanged signal
    // although the mode stays systemAuto, and the removed key back in the settings.
    QSignalSpy modes(runtime_.get(), &AppRuntime::modeChanged);
    view_->topBar()->slider()->optionButton(DashboardPublicMode::system)->click();
    EXPECT_EQ(modes.count(), 1);
    EXPECT_EQ(fixture_.settings_.value(AppRuntime::modeKey).toString(), "systemAuto");
}

TEST_F(DashboardViewTest, TheMinimumWidthIs684AndGrowsWithAWiderToggleLabel) {
    EXPECT_EQ(view_->minimumWindowWidth(), 684);
    EXPECT_EQ(view_->minimumWidth(), 684);
    QSignalSpy changes(view_.get(), &DashboardView::minimumWindowWidthChanged);
    // A label of 70 fits under the 684 floor, so the width holds and no signal goes out. At 80 the
    // controls need 691, and the signal must come once with that width as its argument.
    view_->setWidestTrendControlLabelWidth(70);
    EXPECT_EQ(view_->minimumWindowWidth(), 684);
    EXPECT_EQ(changes.count(), 0);
    view_->setWidestTrendControlLabelWidth(80);
    EXPECT_EQ(view_->minimumWindowWidth(), 691);
    EXPECT_EQ(view_->minimumWidth(), 691);
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes.at(0).at(0).toInt(), 691);
}

TEST_F(DashboardViewTest, TheTopBarStandsSideBySideWhenItFitsAndStacksWhenNarrow) {
    // Even at its narrowest permitted width the dashboard fits the bar in one row. The stacked
    // form is therefore tested on a bar of its own below, which can be squeezed to 400.
    view_->resize(view_->minimumWindowWidth(), view_->sizeHint().height());
    view_->show();
    EXPECT_TRUE(test::waitUntil([&] { return view_->topBar()->isWide(); }));
    EXPECT_EQ(view_->topBar()->slider()->width(), 286);
    EXPECT_EQ(view_->topBar()->slider()->thumbWidth(), 140);
    EXPECT_EQ(view_->topBar()->picker()->width(), 318);

    UtilityTopBar narrow;
    narrow.resize(400, narrow.sizeHint().height());
    narrow.show();
    EXPECT_TRUE(test::waitUntil([&] { return !narrow.isWide(); }));
    // Stacking can change the size hint, so the height is taken again once the bar has turned
    // narrow.
    narrow.resize(400, narrow.sizeHint().height());
    EXPECT_TRUE(test::waitUntil([&] { return narrow.slider()->width() <= 320; }));
    EXPECT_GE(narrow.slider()->width(), 220);
    EXPECT_LT(narrow.slider()->geometry().bottom(),
              narrow.picker()->mapTo(&narrow, QPoint(0, 0)).y());
    EXPECT_NE(narrow.findChild<QWidget*>("surface-selection-capture"), nullptr);
    EXPECT_NE(narrow.findChild<QWidget*>("dashboard-public-mode-enhanced"), nullptr);
}

TEST_F(DashboardViewTest, TheLiveMetricsCardShowsEachNewSampleOfTheStore) {
    // Shown first, because the card of a hidden view does not take up samples. Before the first
    // one, a metric reads as two dashes and not as zero.
    view_->show();
    EXPECT_EQ(view_->liveMetricsCard()->metricTitled("CPU Temp")->value(), "--");
    TelemetrySample sample;
    sample.cpuTempC = 45.3;
    sample.gpuTempC = 52.0;
    sample.cpuUtilPct = 62.5;
    // This zero and the 30 below tell the two GPU readings apart: the card must show 0.0%, so a
    // capacity reading of zero counts as a value and is not replaced by the other field.
    sample.gpuCapacityUtilPct = 0.0;
    sample.gpuUtilPct = 30;
    sample.totalPowerW = 18.4;
    sample.pFreqMHz = 3228;
    sample.gpuFreqMHz = 850.4;
    sample.fanActualRPM = {1800, 2000};
    sample.fanTargetRPM = {1900};
    sample.fanMaxRPM = {4900, 4900};
    runtime_->live().setLatestSample(sample);
    // Worked from the sample: 850.4 MHz loses its fraction, the fans at 1800 and 2000 average 1900
    // rpm, and 1900 of a maximum of 4900 is 38.8, shown as 39%.
    const std::vector<std::pair<QString, QString>> expected = {
        {"CPU Temp", QString::fromUtf8("45.3\u00BA C")},
        {"GPU Temp", QString::fromUtf8("52.0\u00BA C")},
        {"CPU Util", "62.5%"},
        {"GPU Util", "0.0%"},
        {"Total Power", "18.4 W"},
        {"CPU Freq", "3228 MHz"},
        {"GPU Freq", "850 MHz"},
        {"Fan Speed", "1900 rpm"},
        {"Fan Load", "39%"},
    };
    for (const auto& [title, value] : expected) {
        ASSERT_NE(view_->liveMetricsCard()->metricTitled(title), nullptr) << title.toStdString();
        EXPECT_EQ(view_->liveMetricsCard()->metricTitled(title)->value(), value) << title.toStdString();
    }
    EXPECT_EQ(view_->liveMetricsCard()->metricTitled("CPU Temp")->tint(), DashboardTint::orange);
    EXPECT_EQ(view_->liveMetricsCard()->metricTitled("Fan Load")->tint(), DashboardTint::cyan);

    runtime_->presentation().setSelectedSurface(AppSurfaceSelection::advanced);
    view_->resize(view_->minimumWindowWidth(), view_->sizeHint().height());
    view_->show();
    test::waitUntil([&] { return view_->topBar()->isWide(); });
    view_->resize(view_->minimumWindowWidth(), view_->sizeHint().height());
    EXPECT_FALSE(test::saveScreenshot(*view_, "dashboard-advanced-with-sample").isEmpty());
}

// A closed window's card is not kept up to date; it shows the newest sample the
// moment it is shown again, before any further sample comes.
TEST_F(DashboardViewTest, AHiddenViewsCardCatchesUpWithTheStoreWhenShown) {
    view_->show();
    TelemetrySample sample;
    sample.cpuTempC = 45.3;
    runtime_->live().setLatestSample(sample);
    view_->hide();
    sample.cpuTempC = 71.8;
    runtime_->live().setLatestSample(sample);

    // The value is read directly after show, with no wait in between, so the catch-up has to
    // happen within show itself. The sample of 71.8 reached the store while the view was hidden.
    view_->show();
    EXPECT_EQ(view_->liveMetricsCard()->metricTitled("CPU Temp")->value(),
              QString::fromUtf8("71.8\u00BA C"));
}

TEST_F(DashboardViewTest, TheCaptureSurfaceIsPicturedIdleAndDuringACapture) {
    runtime_->presentation().setSelectedSurface(AppSurfaceSelection::capture);
    view_->resize(view_->minimumWindowWidth(), view_->sizeHint().height());
    view_->show();
    test::waitUntil([&] { return view_->topBar()->isWide(); });
    EXPECT_FALSE(test::saveScreenshot(*view_, "dashboard-capture-idle").isEmpty());

    // The running state is put straight into the card, so no capture is started and the picture
    // has a fixed run number and elapsed time. While profiling runs, start must be off and stop
    // on.
    CaptureCardState state;
    state.betaCaptureNotes = "Long render, lid closed";
    state.profilingMessage = "Beta capture is running in the background";
    state.captureActivityHighlighted = true;
    state.profilingIsRunning = true;
    state.profilingRunID = 7;
    state.profilingElapsed = "01:42";
    view_->captureCard()->showState(state);
    EXPECT_FALSE(view_->captureCard()->startButton()->isEnabled());
    EXPECT_TRUE(view_->captureCard()->stopButton()->isEnabled());
    EXPECT_FALSE(test::saveScreenshot(*view_, "dashboard-capture-running").isEmpty());
}

TEST_F(DashboardViewTest, TheTrendCardTakesThePlaceHeldForItAboveTheLiveMetrics) {
    // The widget has no parent here. setTrendCard brings it into the view's tree, as findChild
    // confirms, and Qt parents delete their children, so the test must not delete it.
    auto* trend = new QWidget;
    trend->setObjectName("card-trend");
    trend->setMinimumHeight(300);
    view_->setTrendCard(trend);
    EXPECT_EQ(view_->trendCard(), trend);
    EXPECT_EQ(view_->findChild<QWidget*>("card-trend"), trend);
    runtime_->presentation().setSelectedSurface(AppSurfaceSelection::advanced);
    view_->resize(view_->minimumWindowWidth(), view_->sizeHint().height());
    view_->show();
    // The placeholder may outlive the call that replaces it, so its disappearance is waited for.
    EXPECT_TRUE(test::waitUntil([&] {
        return view_->findChild<QWidget*>(DashboardView::trendPlaceholderIdentifier) == nullptr;
    }));
    EXPECT_TRUE(trend->isVisibleTo(view_.get()));
    EXPECT_LT(trend->mapTo(view_.get(), QPoint(0, 0)).y(),
              view_->liveMetricsCard()->mapTo(view_.get(), QPoint(0, 0)).y());
    runtime_->presentation().setSelectedSurface(AppSurfaceSelection::capture);
    EXPECT_FALSE(trend->isVisibleTo(view_.get()));
}

// The card is the coordinator's only face: what it shows must be the coordinator's state, and its
// presses must reach the coordinator, or a capture could neither start nor stop from the window.
TEST_F(DashboardViewTest, TheCaptureCardShowsAndDrivesTheRuntimesCaptures) {
    CaptureCoordinator& capture = runtime_->capture();
    CaptureCard& card = *view_->captureCard();
    ASSERT_TRUE(settle(*runtime_));
    EXPECT_EQ(card.state(), captureCardState(capture));

    card.notesField()->setPlainText("Long render, lid closed");
    EXPECT_EQ(capture.betaCaptureNotes(), "Long render, lid closed");

    ASSERT_TRUE(card.startButton()->isEnabled());
    card.startButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return capture.profilingIsRunning(); }));
    EXPECT_EQ(card.state(), captureCardState(capture));
    EXPECT_TRUE(card.state().profilingRunID.has_value());
    EXPECT_FALSE(card.startButton()->isEnabled());
    ASSERT_TRUE(card.stopButton()->isEnabled());

    card.stopButton()->click();
    // Stopping has two parts: the run ends, then it is finalised. Waiting for the first alone
    // could compare the card while the completed run is still being written up.
    ASSERT_TRUE(test::waitUntil([&] {
        return !capture.profilingIsRunning() && !capture.profilingFinalizationInProgress();
    }));
    ASSERT_TRUE(settle(*runtime_));
    EXPECT_EQ(card.state(), captureCardState(capture));
    EXPECT_EQ(card.state().lastCompletedRunID, capture.lastCompletedRunID());
    EXPECT_TRUE(card.startButton()->isEnabled());
}

TEST_F(DashboardViewTest, TheInstalledTrendCardReadsTheLiveStoreAndFollowsTheRuntimesMode) {
    const int narrowest = view_->minimumWindowWidth();
    installTrendCard(*view_, *runtime_);
    auto* card = qobject_cast<TrendCard*>(view_->trendCard());
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->objectName(), "card-trend");
    // The expected width comes from the layout's own formula and not from a fixed number, so it
    // holds whatever width the labels have.
    EXPECT_EQ(
        view_->minimumWindowWidth(),
        static_cast<int>(DashboardLayout::minimumWindowWidth(widestTrendControlLabelWidth())));
    EXPECT_GE(view_->minimumWindowWidth(), narrowest);

    // The system-automatic preview line is drawn only in system mode.
    const auto seriesCount = [&] { return card->currentValue().snapshot.series.size(); };
    runtime_->setMode(ControlMode::systemAuto);
    ASSERT_TRUE(test::waitUntil([&] { return runtime_->mode() == ControlMode::systemAuto; }));
    // Refreshing by hand rebuilds the card's value now, so the count does not depend on when the
    // card would next refresh itself.
    card->refresh();
    const std::size_t inSystemMode = seriesCount();
    runtime_->setMode(ControlMode::quietHybrid);
    ASSERT_TRUE(test::waitUntil([&] { return runtime_->mode() == ControlMode::quietHybrid; }));
    card->refresh();
    // Comparing the two counts keeps the check independent of how many other lines the card has.
    EXPECT_EQ(seriesCount() + 1, inSystemMode);
}

}  // namespace
}  // namespace ordax
