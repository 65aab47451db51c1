// The dashboard closed while the machine changes, then opened again: what it
// shows on reopening must be the machine as it is, not as it was at closing.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AppRuntimeHarness.hpp"
#include "Screenshot.hpp"
#include "app/DashboardWindow.hpp"
#include "app/dashboard/DashboardText.hpp"
#include "app/dashboard/DashboardTrendCard.hpp"
#include "app/dashboard/DashboardView.hpp"
#include "app/dashboard/DashboardWidgets.hpp"
#include "app/dashboard/LiveMetricsCard.hpp"
#include "support/SimulatedHardware.hpp"

namespace ordax {
namespace {

using test::waitUntil;

std::vector<Date> timesOf(const auto& samples) {
    std::vector<Date> times;
    for (const TelemetrySample& sample : samples) {
        times.push_back(sample.timestamp);
    }
    return times;
}

class ClosedDashboardTest : public ::testing::Test, protected test::RuntimeFixture {};

TEST_F(ClosedDashboardTest, ReopeningShowsTheMachineAsItIsNowAndTheWholeTrendSinceClosing) {
    test::SimulatedHardware machine;
    machine.setLoad(0.05, 0.02);
    const auto runtime = start({"Ordax", "--harness-simulated-fans"}, QDBusConnection::sessionBus(),
                               QString(), std::make_shared<ProductCoreFactory>());
    LiveDashboardStore& live = runtime->live();
    auto* view = new DashboardView(*runtime);
    installTrendCard(*view, *runtime);
    DashboardWindow window(view);
    window.resize(DashboardWindow::initialWidth, DashboardWindow::initialHeight);
    window.show();
    runtime->presentation().setDashboardWindowVisibility(DashboardWindowVisibility::visible);
    // The surface with the live metrics card, so that the screenshot shows what is checked.
    runtime->presentation().setSelectedSurface(AppSurfaceSelection::advanced);
    const GroupedMetric* cpuTemp =
        view->liveMetricsCard()->metricTitled(QStringLiteral("CPU Temp"));
    const GroupedMetric* fanSpeed =
        view->liveMetricsCard()->metricTitled(QStringLiteral("Fan Speed"));
    ASSERT_NE(cpuTemp, nullptr);
    ASSERT_NE(fanSpeed, nullptr);
    ASSERT_TRUE(waitUntil([&] {
        return live.latestSample() && !live.latestSample()->fanActualRPM.empty() &&
               live.sampleHistory().size() >= 3;
    }));

    window.hide();
    runtime->presentation().setDashboardWindowVisibility(DashboardWindowVisibility::hidden);
    ASSERT_FALSE(live.dashboardIsUserVisible());
    const std::size_t publishedAtClosing = live.sampleHistory().size();
    const std::uint64_t revisionAtClosing = live.trendRevision();
    const double cpuTempAtClosing = live.latestSample()->cpuTempC;
    const Date closedAt = live.latestSample()->timestamp;

    // A heavy load heats the machine by whole degrees in a few of its minutes.
    machine.setLoad(1.0, 1.0);
    for (int minute = 0; minute < 5; ++minute) {
        machine.advance(60);
    }
    ASSERT_TRUE(waitUntil([&] {
        return live.latestSample()->cpuTempC > cpuTempAtClosing + 1 &&
               live.bufferedSampleHistory().size() >= publishedAtClosing + 8;
    }));
    // Nothing is published to a window nobody sees.
    EXPECT_EQ(live.sampleHistory().size(), publishedAtClosing);
    EXPECT_EQ(live.trendRevision(), revisionAtClosing);

    window.show();
    runtime->presentation().setDashboardWindowVisibility(DashboardWindowVisibility::visible);
    EXPECT_TRUE(live.dashboardIsUserVisible());
    for (int pass = 0; pass < 10; ++pass) {
        QCoreApplication::processEvents();
    }
    EXPECT_FALSE(
        test::saveScreenshot(window, QStringLiteral("closed-dashboard-reopened")).isEmpty());

    // At once, before another sample could mend anything: the card shows the newest sample and
    // the trend the whole buffer, every point taken while closed among it.
    const TelemetrySample& latest = *live.latestSample();
    const LiveMetricTexts texts = LiveMetricTexts::of(latest);
    EXPECT_EQ(cpuTemp->value().toStdString(), texts.cpuTemp);
    EXPECT_EQ(fanSpeed->value().toStdString(), texts.fanSpeed);
    EXPECT_GT(live.trendRevision(), revisionAtClosing);
    EXPECT_EQ(timesOf(live.sampleHistory()), timesOf(live.bufferedSampleHistory()));
    ASSERT_FALSE(live.sampleHistory().empty());
    EXPECT_GT(live.sampleHistory().back().timestamp, closedAt);
    EXPECT_GT(live.sampleHistory().back().cpuTempC, cpuTempAtClosing + 1);
}

}  // namespace
}  // namespace ordax
