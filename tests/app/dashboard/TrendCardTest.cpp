/*
 * Drives a whole trend card through its inputs: samples published by the dashboard store, stored
 * settings, the control mode and clicks on its buttons. A published revision makes the card
 * recompute its value, and tooltips, chart and inset follow from that. Results are read back from
 * the current value, the settings and child widgets found by object name. The tests share the
 * store and the settings with the card, so they can change either from outside; a direct settings
 * write shows only after refresh().
 */
#include "app/dashboard/TrendCard.hpp"

#include "app/dashboard/DashboardText.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QPixmap>
#include <QSettings>
#include <cmath>

#include "app/dashboard/FixedViewportTrendChartView.hpp"
#include "app/dashboard/LiveDashboardStore.hpp"
#include "app/dashboard/TrendChartBlock.hpp"
#include "app/dashboard/TrendControls.hpp"
#include "support/TemporaryDirectory.hpp"
#include "tests/app/QtTestApplication.hpp"
#include "tests/app/Screenshot.hpp"
#include "tests/app/dashboard/DriverAllocations.hpp"

namespace ordax {
namespace {

// Depends on the time alone, so a given second yields the same readings in each run. The waves
// stay below the stated maxima: the GPU clock moves between 600 and 1200 of 1400 MHz.
TelemetrySample syntheticSample(double seconds) {
    TelemetrySample sample;
    sample.timestamp = dateFromReferenceSeconds(seconds);
    const double phase = seconds / 20.0;
    sample.gpuTempC = 55 + 15 * std::sin(phase);
    sample.cpuTempC = 62 + 12 * std::cos(phase * 0.7);
    sample.gpuFreqMHz = 900 + 300 * std::sin(phase * 1.3);
    sample.gpuMaxFreqMHz = 1400;
    sample.pFreqMHz = 2800 + 400 * std::cos(phase);
    sample.totalPowerW = 18 + 10 * std::sin(phase * 0.5);
    sample.fanActualRPM = {2400 + 800 * std::sin(phase * 0.3)};
    sample.fanMaxRPM = {6000};
    return sample;
}

class TrendCardTest : public ::testing::Test {
  protected:
    // Feeds samples four a second behind the closed publishing gate, then
    // publishes them all with one revision step.
    void feed(double fromSeconds, double toSeconds, bool throttleMidway = false) {
        live.setDashboardIsUserVisible(false);
        // A step of 0.25 is exact in binary, so the last sample falls right on toSeconds: 1000 to
        // 1010 gives 41 samples, the newest at 1010.
        for (double t = fromSeconds; t <= toSeconds; t += 0.25) {
            ThrottleAssessment assessment;
            // Both limits are exclusive. For 1000 to 1400 the warning covers the samples from
            // 1200.25 to 1219.75, inside the last 300 seconds, so the default window has a
            // throttle band to show.
            assessment.isWarning = throttleMidway && t > (fromSeconds + toSeconds) / 2 &&
                                   t < (fromSeconds + toSeconds) / 2 + 20;
            ControlDecision preview;
            preview.clampedRPM = {2000 + 500 * std::sin(t / 15)};
            live.appendHistory(syntheticSample(t), preview, true, assessment);
        }
        live.setDashboardIsUserVisible(true);
        live.publishBufferedState();
    }

    TrendSeriesToggle* toggleNamed(const char* identifier) {
        return card.findChild<TrendSeriesToggle*>(QString::fromLatin1(identifier));
    }

    // Declaration order matters: the settings file lives in the folder, and the card is built from
    // the store and the settings. Destruction runs in reverse, so the card goes first and the
    // folder last.
    test::TemporaryDirectory folder;
    QSettings settings{QString::fromStdString((folder / "settings.ini").string()),
                       QSettings::IniFormat};
    LiveDashboardStore live{"1.0 (1)"};
    TrendCard card{live, settings};
};

TEST_F(TrendCardTest, CarriesTheCardPickerChartAndToggleIdentifiers) {
    EXPECT_EQ(card.objectName(), "card-trend");
    EXPECT_EQ(card.accessibleName(), "Trend Card");
    auto* picker = card.findChild<QWidget*>(QStringLiteral("control-trend-window"));
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->accessibleName(), "Trend Window");
    EXPECT_EQ(picker->width(), 108);
    auto* chart = card.findChild<QWidget*>(QStringLiteral("trend-chart-live"));
    ASSERT_NE(chart, nullptr);
    EXPECT_EQ(chart->accessibleName(), "Live Trend Chart");
    EXPECT_EQ(chart->height(), 185);

    const struct {
        const char* identifier;
        const char* label;
        bool linked;
    } toggles[] = {
        {"trend-series-gpu-temp", "GPU Temp", true},
        {"trend-series-cpu-temp", "CPU Temp", true},
        {"trend-series-fan-speed", "Fan Speed", false},
        {"trend-series-gpu-clock", "GPU Clock", true},
        {"trend-series-cpu-clock", "CPU Clock", true},
        {"trend-series-watts", "Watts", false},
    };
    // The table follows the order of toggle(i). No flag is stored yet, so six filled toggles also
    // show that a missing flag counts as on.
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(toggles[i].identifier);
        TrendSeriesToggle* toggle = card.controls()->toggle(i);
        EXPECT_EQ(toggle->objectName(), toggles[i].identifier);
        EXPECT_EQ(toggle->accessibleName(), toggles[i].label);
        EXPECT_EQ(toggle->showsLinkGlyph(), toggles[i].linked);
        EXPECT_TRUE(toggle->isFilled());
    }
}

TEST_F(TrendCardTest, PickingAWindowStoresItsNameAndRedrawsAtThatLength) {
    feed(1000, 1400);
    EXPECT_EQ(card.currentValue().snapshot.viewportDomain.visibleWindowSeconds, 300);
    card.findChild<QAbstractButton*>(QStringLiteral("control-trend-window-oneMinute"))->click();
    EXPECT_EQ(settings.value(TrendChartSettings::trendWindowKey).toString(), "oneMinute");
    EXPECT_EQ(card.currentValue().snapshot.viewportDomain.visibleWindowSeconds, 60);
    card.findChild<QAbstractButton*>(QStringLiteral("control-trend-window-fiveMinutes"))->click();
    EXPECT_EQ(settings.value(TrendChartSettings::trendWindowKey).toString(), "fiveMinutes");
    EXPECT_EQ(card.currentValue().snapshot.viewportDomain.visibleWindowSeconds, 300);
}

TEST_F(TrendCardTest, AnUnknownStoredWindowShowsFiveMinutesWithThatSegmentChecked) {
    // Differs from the valid name only in its capital O, so names are matched by case. The
    // fixture's card was built before this write, hence a second card that starts with it.
    settings.setValue(TrendChartSettings::trendWindowKey, "OneMinute");
    TrendCard fresh(live, settings);
    EXPECT_EQ(fresh.currentValue().snapshot.viewportDomain.visibleWindowSeconds, 300);
    EXPECT_TRUE(
        fresh.findChild<QAbstractButton*>(QStringLiteral("control-trend-window-fiveMinutes"))
            ->isChecked());
}

TEST_F(TrendCardTest, EitherToggleOfAPairSwitchesTheOneSharedFlag) {
    feed(1000, 1100);
    // There are seven series for six toggles. Switching the shared GPU flag off takes two of them
    // away, which is why the count drops to 5 after one click.
    ASSERT_EQ(card.currentValue().snapshot.series.size(), 7U);
    toggleNamed("trend-series-gpu-temp")->click();
    EXPECT_FALSE(settings.value(TrendChartSettings::seriesGPUKey).toBool());
    EXPECT_FALSE(toggleNamed("trend-series-gpu-temp")->isFilled());
    EXPECT_FALSE(toggleNamed("trend-series-gpu-clock")->isFilled());
    EXPECT_TRUE(toggleNamed("trend-series-cpu-temp")->isFilled());
    EXPECT_EQ(card.currentValue().snapshot.series.size(), 5U);

    toggleNamed("trend-series-gpu-clock")->click();
    EXPECT_TRUE(settings.value(TrendChartSettings::seriesGPUKey).toBool());
    EXPECT_TRUE(toggleNamed("trend-series-gpu-temp")->isFilled());
    EXPECT_EQ(card.currentValue().snapshot.series.size(), 7U);
}

TEST_F(TrendCardTest, ARefreshShowsAFlagStoredElsewhereAndLeavesTheOthersAsTheyWere) {
    settings.setValue(TrendChartSettings::seriesFanKey, false);
    // QSettings does not announce a changed value, so the card reads the flag again only when told
    // to.
    card.refresh();
    EXPECT_FALSE(toggleNamed("trend-series-fan-speed")->isFilled());
    EXPECT_TRUE(toggleNamed("trend-series-watts")->isFilled());
    settings.setValue(TrendChartSettings::seriesFanKey, true);
    card.refresh();
    EXPECT_TRUE(toggleNamed("trend-series-fan-speed")->isFilled());
}

// The value is kept until the published revision or the control mode changes. Counts are taken
// relative to the start, since building the card may already compute. feed() adds 41 samples in
// one revision, hence one computation, and the card picks it up without refresh().
TEST_F(TrendCardTest, RecomputesOnANewRevisionOrModeAndReusesTheValueOtherwise) {
    const int initial = card.computationCount();
    card.refresh();
    card.refresh();
    EXPECT_EQ(card.computationCount(), initial);
    feed(1000, 1010);
    EXPECT_EQ(card.computationCount(), initial + 1);
    EXPECT_EQ(card.currentValue().latestSampleTimestamp, dateFromReferenceSeconds(1010));
    card.setControlMode(ControlMode::performance);
    EXPECT_EQ(card.computationCount(), initial + 2);
    EXPECT_EQ(card.currentValue().snapshot.series.size(), 6U);
    card.setControlMode(ControlMode::performance);
    EXPECT_EQ(card.computationCount(), initial + 2);
}

TEST_F(TrendCardTest, HelpTextsNameTheTruncatedScalesAndThePowerText) {
    TelemetrySample sample = syntheticSample(1000);
    // Maxima are cut to whole numbers, not rounded: 5999.7 reads 5999 and 1398.9 reads 1398. The
    // power text is rounded to one decimal, so 37.26 reads 37.3.
    sample.fanMaxRPM = {5999.7};
    sample.gpuMaxFreqMHz = 1398.9;
    sample.totalPowerW = 37.26;
    live.appendHistory(sample, std::nullopt, false, {});
    live.publishBufferedState();
    EXPECT_EQ(toggleNamed("trend-series-fan-speed")->toolTip(),
              "Fan speed as a percentage of 5999 RPM.");
    EXPECT_EQ(toggleNamed("trend-series-gpu-clock")->toolTip(),
              "GPU clock as a percentage of 1398 MHz. Toggling this also toggles GPU Temp.");
    EXPECT_EQ(toggleNamed("trend-series-watts")->toolTip(), "Right axis up to 37.3 W.");
    EXPECT_EQ(toggleNamed("trend-series-gpu-temp")->toolTip(),
              "GPU temperature. Toggling this also toggles GPU Clock.");
}

TEST_F(TrendCardTest, TheInsetReceivesEveryNewAnalysis) {
    auto* inset = new QLabel(QStringLiteral("inset"));
    int received = 0;
    // The callback runs once on registration, before any sample exists, and once more for the
    // revision that feed() publishes. The card also gives the inset its fixed size.
    card.setPeakPerformanceInset(inset, [&](const PeakPerformanceAnalysis&) { ++received; });
    EXPECT_EQ(received, 1);
    EXPECT_EQ(card.controls()->insetCard(), inset);
    EXPECT_EQ(inset->size(), QSize(196, 96));
    feed(1000, 1001);
    EXPECT_EQ(received, 2);
}

TEST_F(TrendCardTest, TheChartBlockDividesItsWidthAndPlacesTheTimeLabelsInsideThePlot) {
    feed(1000, 1400, true);
    card.resize(644, card.sizeHint().height());
    test::DriverAllocationsIgnored drawing;
    card.show();
    const TrendChartBlock& block = *card.chartBlock();
    const TrendChartBlockLayout& layout = block.blockLayout();
    // The two columns must add up to the block's width, and the chart view must start its plot at
    // the layout's x, or the time labels would stand apart from the curves.
    EXPECT_EQ(layout.chartColumnWidth + layout.powerAxisWidth, block.width());
    EXPECT_GE(layout.powerAxisWidth, 40);
    EXPECT_EQ(layout.plotFrame.height, 157);
    EXPECT_EQ(block.chartView()->plotFrame().x, layout.plotFrame.x);
    EXPECT_FALSE(block.referenceLabels().empty());
    for (const auto& label : block.referenceLabels()) {
        EXPECT_GE(label.x, layout.plotFrame.minX());
        EXPECT_LE(label.x, layout.plotFrame.maxX());
    }
    EXPECT_FALSE(card.currentValue().snapshot.throttleBands.empty());

    if (test::hasRealDisplay()) {
        EXPECT_FALSE(test::saveScreenshot(card, "trend-card").isEmpty());
    }
}

// The figures fit three toggles a row with 12-point gaps: 612 - 196 - 12 = 404, and (404 - 24) / 3
// = 126.67 each. A label of 70 needs 119, which fits; one of 90 needs 139, so the column grows to
// 3 * 139 + 24 = 441.
TEST(TrendControlsWidthRule, TogglesTakeTheirShareUntilTheWidestLabelNeedsMore) {
    const struct {
        double widest;
        double toggle;
        double column;
    } cases[] = {
        {70, 380.0 / 3, 404},
        {90, 139, 441},
    };
    for (const auto& c : cases) {
        const TrendControlsWidths widths = trendControlsWidths(c.widest);
        EXPECT_EQ(widths.cardContentWidth, 612);
        EXPECT_EQ(widths.insetCardWidth, 196);
        EXPECT_NEAR(widths.toggleWidth, c.toggle, 1e-9);
        EXPECT_NEAR(widths.columnWidth, c.column, 1e-9);
    }
    EXPECT_EQ(trendControlsWidths(70).minimumToggleWidth, 119);
}

// A run of other characters becomes one hyphen, with none at either end, so a text without letters
// or digits gives an empty slug.
TEST(TrendAccessibilitySlug, SplitsAtEveryNonAlphanumeric) {
    EXPECT_EQ(accessibilitySlug("Fan Speed"), "fan-speed");
    EXPECT_EQ(accessibilitySlug("  CPU--Clock "), "cpu-clock");
    EXPECT_EQ(accessibilitySlug("--"), "");
}

}  // namespace
}  // namespace ordax
