// The whole product on one path, as a user takes it: the dashboard over the
// runtime the product's factory builds, against a private simulated machine
// and the real fan-control helper, from the mode slider to a packed export.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AppRuntimeHarness.hpp"
#include "FakeFileManager.hpp"
#include "Screenshot.hpp"
#include "app/DashboardWindow.hpp"
#include "app/FileRevealer.hpp"
#include "app/dashboard/CaptureCard.hpp"
#include "app/dashboard/DashboardText.hpp"
#include "app/dashboard/DashboardTrendCard.hpp"
#include "app/dashboard/DashboardView.hpp"
#include "app/dashboard/DashboardWidgets.hpp"
#include "app/dashboard/LiveMetricsCard.hpp"
#include "app/dashboard/TrendCard.hpp"
#include "app/dashboard/TrendWindowMode.hpp"
#include "app/dashboard/UtilityTopBar.hpp"
#include "support/FanControlHelperProcess.hpp"
#include "support/ScopedEnvironmentValue.hpp"
#include "support/SimulatedHardware.hpp"
#include "telemetry_bridge/SMCBridge.hpp"
#include "telemetry_bridge/SMCFanService.hpp"

namespace ordax {
namespace {

using namespace std::chrono_literals;
using test::FakeFileManager;
using test::ScopedEnvironmentValue;
using test::waitUntil;

// Moves the stepped machine on in the background, faster than the wall clock,
// while the runtime samples and ticks on its own real clock: the machine heats
// in seconds what a real one heats in minutes.
class MachineTime {
  public:
    MachineTime(test::SimulatedHardware& machine, double machineSecondsPerStep)
        : thread_([&machine, machineSecondsPerStep](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  try {
                      machine.advance(machineSecondsPerStep);
                  } catch (...) {
                      return;
                  }
                  std::this_thread::sleep_for(100ms);
              }
          }) {}

  private:
    std::jthread thread_;
};

class OrdaxEndToEndTest : public ::testing::Test, protected test::RuntimeFixture {};

TEST_F(OrdaxEndToEndTest, FromTheModeSliderThroughTheTakeoverToAPackedAndPrunedCapture) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        GTEST_SKIP() << "no session bus (run under dbus-run-session)";
    }
    if (::access("/usr/bin/zip", X_OK) != 0) {
        GTEST_SKIP() << "zip is not installed";
    }
    const QString fileManagerName = FileRevealer::fileManagerService;
    if (bus.interface()->isServiceRegistered(fileManagerName)) {
        GTEST_SKIP() << "a real file manager owns the session bus (run under dbus-run-session)";
    }
    QDBusConnection fileManagerBus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("file-manager"));
    FakeFileManager fileManager;
    ASSERT_TRUE(fileManagerBus.registerService(fileManagerName));
    ASSERT_TRUE(fileManagerBus.registerVirtualObject(FileRevealer::fileManagerPath, &fileManager));

    test::SimulatedHardware machine;
    test::FanControlHelperProcess helper;
    const ScopedEnvironmentValue helperDirectory("ORDAX_XPC_DIR", helper.directory().path.string());
    machine.setLoad(0.05, 0.02);
    std::optional<MachineTime> machineTime;
    machineTime.emplace(machine, 0.5);

    auto runtime =
        start({"Ordax", "--xpc-only-fans"}, bus, QString(), std::make_shared<ProductCoreFactory>());
    auto* view = new DashboardView(*runtime);
    installTrendCard(*view, *runtime);
    auto* trend = qobject_cast<TrendCard*>(view->trendCard());
    ASSERT_NE(trend, nullptr);
    DashboardWindow window(view);
    window.resize(DashboardWindow::initialWidth, DashboardWindow::initialHeight);
    window.show();
    runtime->presentation().setDashboardWindowVisibility(DashboardWindowVisibility::visible);
    int step = 0;
    const auto screenshot = [&](const char* name) {
        // Layout requests travel up one level per pass of the event loop.
        for (int pass = 0; pass < 10; ++pass) {
            QCoreApplication::processEvents();
        }
        EXPECT_FALSE(
            test::saveScreenshot(window, QStringLiteral("end-to-end-%1-%2").arg(++step).arg(name))
                .isEmpty());
    };

    // The short window, so that the seconds this test lasts fill a visible part of the chart.
    trend->windowPicker()->button(static_cast<int>(TrendWindowMode::oneMinute))->click();
    EXPECT_EQ(trend->chartSettings().windowMode(), TrendWindowMode::oneMinute);

    // Live lines from the machine, under the system.
    LiveDashboardStore& live = runtime->live();
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto& latest = live.latestSample();
            // Five seconds of lines, enough to be seen in the screenshot.
            return latest && !latest->fanActualRPM.empty() && live.sampleHistory().size() >= 20;
        },
        30'000));
    EXPECT_EQ(view->publicMode(), DashboardPublicMode::system);
    EXPECT_EQ(live.controlAuthorityState(), ControlAuthorityState::system);
    screenshot("system");

    // The slider's Ordax option switches the product to quiet-hybrid; idle, the
    // system keeps the fans.
    view->topBar()->slider()->optionButton(DashboardPublicMode::enhanced)->click();
    ASSERT_TRUE(
        waitUntil([&] { return runtime->controlLoop().mode() == ControlMode::quietHybrid; }));
    EXPECT_EQ(runtime->mode(), ControlMode::quietHybrid);
    EXPECT_EQ(view->topBar()->slider()->selection(), DashboardPublicMode::enhanced);
    EXPECT_EQ(AppRuntime::restoredMode(settings_), ControlMode::quietHybrid);
    ASSERT_TRUE(test::settle(*runtime));
    // The simulated machine's own fan curve would keep a loaded machine far
    // below its boundary; a real system's stays quiet until near it. The fans
    // are left at their minimum, so the machine heats as a real one does.
    for (const char* key : {"F0Md", "F1Md"}) {
        machine.setKey(key, "ui8 ", {1});
    }
    const std::uint64_t trendBefore = live.trendRevision();
    const std::size_t historyBefore = live.sampleHistory().size();
    ASSERT_TRUE(waitUntil([&] { return live.sampleHistory().size() >= historyBefore + 8; }));
    EXPECT_EQ(live.controlAuthorityState(), ControlAuthorityState::system);
    const double idleHottestC = live.latestSample()->hottestTempC();
    screenshot("quiet-hybrid-idle");

    // A heavy load: the loop takes the fans near the boundary, and the live
    // store the dashboard shows says so.
    machine.setLoad(1.0, 1.0);
    machineTime.emplace(machine, 2.0);
    ASSERT_TRUE(waitUntil(
        [&] { return live.controlAuthorityState() == ControlAuthorityState::ordax; }, 90'000))
        << "hottest " << live.latestSample()->hottestTempC();
    // The loop can take the fans before the heat shows (it sees the load's
    // power first), and how far the machine heated by then depends on how the
    // machine's thread kept pace: the heat is waited for on its own.
    EXPECT_TRUE(waitUntil([&] { return live.latestSample()->hottestTempC() > idleHottestC + 5; }))
        << "idle " << idleHottestC << ", now " << live.latestSample()->hottestTempC();
    bool tookOver = false;
    for (const RuntimeEvent& event : runtime->eventRing().snapshot()) {
        tookOver = tookOver || event.message.rfind("Hybrid takeover near boundary: ", 0) == 0;
    }
    EXPECT_TRUE(tookOver);
    // The helper writes the fans: they leave the system's minimum.
    SMCFanService observer(std::make_shared<SMCBridge>());
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::vector<FanLimits> fans = observer.readFans();
            for (const FanLimits& fan : fans) {
                if (!fan.supportsManual || fan.targetRPM < fan.minRPM + 500) {
                    return false;
                }
            }
            return !fans.empty();
        },
        30'000));
    EXPECT_EQ(live.status(), ControlStatus::manual);
    EXPECT_GT(live.trendRevision(), trendBefore);
    // A few seconds under the loop, so the fans' climb shows on the chart.
    const std::size_t historyAtTakeover = live.sampleHistory().size();
    ASSERT_TRUE(waitUntil([&] { return live.sampleHistory().size() >= historyAtTakeover + 12; }));
    // The chart draws the lines the store holds.
    trend->refresh();
    std::size_t drawnLines = 0;
    for (const FixedViewportTrendSeriesSnapshot& series : trend->currentValue().snapshot.series) {
        drawnLines += !series.segments.empty() && series.segments.front().size() >= 2 ? 1 : 0;
    }
    EXPECT_GE(drawnLines, 3U);
    screenshot("takeover");

    // The advanced surface shows the live numbers of the fans under the loop.
    view->topBar()->picker()->segment(AppSurfaceSelection::advanced)->click();
    ASSERT_TRUE(waitUntil([&] {
        return runtime->presentation().selectedSurface() == AppSurfaceSelection::advanced;
    }));
    const GroupedMetric* fanSpeed =
        view->liveMetricsCard()->metricTitled(QStringLiteral("Fan Speed"));
    ASSERT_NE(fanSpeed, nullptr);
    ASSERT_TRUE(waitUntil([&] {
        return fanSpeed->value().toStdString() == LiveMetricTexts::of(live.latestSample()).fanSpeed;
    }));
    EXPECT_NE(fanSpeed->value().toStdString(), LiveMetricTexts::of(std::nullopt).fanSpeed);
    screenshot("takeover-live-metrics");

    // The capture surface: a beta capture from the card's Start button.
    view->topBar()->picker()->segment(AppSurfaceSelection::capture)->click();
    ASSERT_TRUE(waitUntil(
        [&] { return runtime->presentation().selectedSurface() == AppSurfaceSelection::capture; }));
    CaptureCard& card = *view->captureCard();
    ASSERT_TRUE(card.startButton()->isEnabled());
    card.startButton()->click();
    ASSERT_TRUE(waitUntil([&] { return card.state().profilingIsRunning; }, 30'000))
        << card.state().profilingMessage;
    ASSERT_TRUE(card.state().profilingRunID.has_value());
    const std::int64_t runID = *card.state().profilingRunID;
    EXPECT_TRUE(card.stopButton()->isEnabled());
    EXPECT_FALSE(card.startButton()->isEnabled());
    // The loop's ticks land under the run.
    const std::size_t historyAtStart = live.sampleHistory().size();
    ASSERT_TRUE(waitUntil([&] { return live.sampleHistory().size() >= historyAtStart + 4; }));
    screenshot("capture-running");

    card.stopButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !fileManager.shown.empty(); }, 60'000))
        << card.state().profilingMessage;
    ASSERT_TRUE(test::settle(*runtime));
    ASSERT_TRUE(waitUntil([&] { return card.state().lastPackagedExportPath.has_value(); }));
    screenshot("capture-exported");

    const std::string message = card.state().profilingMessage;
    EXPECT_EQ(message.rfind("Capture stopped. Export packaged and revealed in Finder. Local SQLite "
                            "capture rows were cleared after export (",
                            0),
              0u)
        << message;
    EXPECT_EQ(card.statusBadge()->value().toStdString(), message);
    ASSERT_TRUE(card.state().lastExportPath.has_value());
    const std::filesystem::path exported = *card.state().lastExportPath;
    const std::filesystem::path archive = *card.state().lastPackagedExportPath;
    test::expectPackagedAndRevealed(
        exported, archive, AppBuildInfo(environment()).defaultProfilesBaseDirectory(), fileManager);
    EXPECT_TRUE(card.startButton()->isEnabled());
    EXPECT_FALSE(card.stopButton()->isEnabled());
    EXPECT_EQ(card.state().lastCompletedRunID, runID);

    // Pruned: the run is gone from the database, and the loop writes under none.
    EXPECT_EQ(runtime->profilingService().latestCompletedRun(), std::nullopt);
    EXPECT_EQ(runtime->controlLoop().inspect().core.activeProfilingRunID, std::nullopt);

    // The product goes; the helper hands the fans back to the system once its
    // client is gone.
    machineTime.reset();
    window.close();
    runtime.reset();
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const FanLimits& fan : observer.readFans()) {
                if (fan.supportsManual) {
                    return false;
                }
            }
            return true;
        },
        30'000))
        << "a fan is still under manual control";
    fileManagerBus.unregisterObject(FileRevealer::fileManagerPath);
    fileManagerBus.unregisterService(fileManagerName);
}

}  // namespace
}  // namespace ordax
