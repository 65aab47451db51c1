#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QStringList>
#include <QThread>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CaptureFakes.hpp"
#include "FakeFileManager.hpp"
#include "app/CaptureCoordinator.hpp"
#include "app/CaptureCoreAdapters.hpp"
#include "app/FileRevealer.hpp"
#include "app/MainThread.hpp"
#include "app/ProfilingWorkloadRunner.hpp"
#include "control_loop/ControlLoopHarness.hpp"
#include "profiling/ProfileExportBundler.hpp"
#include "store/SQLiteStore.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

using test::FakeFanController;
using test::FakeFileManager;
using test::FakeTelemetryProvider;
using test::TemporaryDirectory;
using test::waitUntil;

TEST(CaptureCoordinatorIntegrationTest, ACaptureOfTheLoopIsExportedPackedRevealedAndPruned) {
    if (!QDBusConnection::sessionBus().isConnected()) {
        GTEST_SKIP() << "no session bus (run under dbus-run-session)";
    }
    if (::access("/usr/bin/zip", X_OK) != 0 || ::access("/usr/bin/unzip", X_OK) != 0) {
        GTEST_SKIP() << "zip and unzip are not installed";
    }
    const QString fileManagerName = QStringLiteral("io.ordax.test.FileManager.p%1").arg(::getpid());
    QDBusConnection fileManagerBus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("file-manager"));
    FakeFileManager fileManager;
    ASSERT_TRUE(fileManagerBus.registerService(fileManagerName));
    ASSERT_TRUE(fileManagerBus.registerVirtualObject(FileRevealer::fileManagerPath, &fileManager));

    const TemporaryDirectory folder;
    const auto database = folder / "capture.sqlite";
    auto clock = std::make_shared<ManualClock>();
    auto ring = std::make_shared<EventRing>(160, 300, clock);
    auto service = std::make_shared<ProfilingService>(ring, database, clock);
    auto loop = std::make_shared<ControlLoop>(std::make_shared<FakeTelemetryProvider>(),
                                              std::make_shared<FakeFanController>(),
                                              std::make_shared<SQLiteStore>(database, clock), ring,
                                              nullptr, ControlLoop::Environment{clock});
    std::vector<QUrl> openedFolders;
    FileRevealer revealer(QDBusConnection::sessionBus(), fileManagerName,
                          [&](const QUrl& folder, const FileRevealer::OpenerDone& done) {
                              openedFolders.push_back(folder);
                              done(std::nullopt);
                          });

    CaptureCoordinator::Setup setup;
    setup.loop = std::make_shared<ControlLoopCaptureLoop>(loop);
    setup.service = std::make_shared<ProfilingCaptureService>(
        service,
        [](const std::filesystem::path& exported) {
            return ProfileExportBundler::createBundle(exported);
        },
        nullptr);
    setup.clock = clock;
    setup.profilesBaseDirectory = [&] { return folder / "profiles"; };
    setup.modelIdentifier = [] { return std::string("Mac14,6"); };
    setup.reveal = [&](const std::filesystem::path& item, std::function<void(bool)> answer) {
        revealer.reveal(item, std::move(answer));
    };
    ProfilingWorkloadRunner::Environment workload;
    workload.allowGPU = false;
    setup.workloadRunner = std::make_shared<ProfilingWorkloadRunner>(workload);
    CaptureCoordinator capture(std::move(setup));
    const auto settle = [&] { return test::settle(capture); };

    capture.restorePersistentState();
    ASSERT_TRUE(settle());
    capture.startBetaCapture();
    ASSERT_TRUE(settle());
    ASSERT_TRUE(capture.profilingIsRunning()) << capture.profilingMessage();
    const std::int64_t runID = *capture.profilingRunID();

    // The loop writes its ticks under the run; the coordinator watches them.
    for (int i = 0; i < 12; ++i) {
        clock->advance(Seconds(0.25));
        TelemetrySample sample;
        sample.timestamp = clock->now();
        sample.cpuTempC = 60 + i;
        sample.gpuTempC = 55;
        sample.pFreqMHz = 3000;
        sample.gpuFreqMHz = 1200;
        sample.totalPowerW = 20;
        sample.thermalState =
            i == 6 ? ThermalPressureLevel::serious : ThermalPressureLevel::nominal;
        loop->tickNow(sample);
        capture.evaluateProfilingThrottleSignals(sample);
    }
    ASSERT_TRUE(settle());
    ASSERT_EQ(service->throttleRows(runID).size(), 1u);
    clock->advance(Seconds(1));

    capture.beginCaptureStop(true);
    ASSERT_TRUE(waitUntil([&] { return !fileManager.shown.empty(); }));
    ASSERT_TRUE(settle());

    const std::string message = capture.profilingMessage();
    EXPECT_EQ(message.rfind("Capture stopped. Export packaged and revealed in Finder. Local SQLite "
                            "capture rows were cleared after export (",
                            0),
              0u)
        << message;
    ASSERT_TRUE(capture.lastExportPath().has_value());
    ASSERT_TRUE(capture.lastPackagedExportPath().has_value());
    const std::filesystem::path exported = *capture.lastExportPath();
    const std::filesystem::path archive = *capture.lastPackagedExportPath();
    test::expectPackagedAndRevealed(exported, archive, folder / "profiles", fileManager);

    EXPECT_TRUE(openedFolders.empty());

    // Pruned: the run and its rows are gone, and the loop stores nothing more.
    EXPECT_EQ(service->latestCompletedRun(), std::nullopt);
    EXPECT_TRUE(service->throttleRows(runID).empty());
    EXPECT_EQ(capture.lastCompletedRunID(), runID);
    EXPECT_EQ(loop->inspect().core.activeProfilingRunID, std::nullopt);

    fileManagerBus.unregisterObject(FileRevealer::fileManagerPath);
    fileManagerBus.unregisterService(fileManagerName);
}

}  // namespace
}  // namespace ordax
