/*
 * Drives a CaptureCoordinator whose FileRevealer talks to a fake file manager over the session
 * bus. The first test adds a real control loop, an SQLite database and the zip bundler, and
 * follows one capture from its ticks through export, packing, reveal and prune. The second fakes
 * the loop and the service and holds back the file manager's answer while a new capture starts.
 * Both take capture time from a ManualClock, so no run's length depends on the machine. Both skip
 * without a session bus, the first also without zip and unzip.
 */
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
using test::FileManagerOnTheBus;
using test::TemporaryDirectory;
using test::waitUntil;

// A name on the session bus that only this process's fake file manager owns.
QString fileManagerName() {
    // The process id keeps test programs that share a bus from contending for one name. The letter
    // before it is needed because D-Bus allows no element of such a name to start with a digit.
    return QStringLiteral("io.ordax.test.FileManager.p%1").arg(::getpid());
}

TEST(CaptureCoordinatorIntegrationTest, ACaptureOfTheLoopIsExportedPackedRevealedAndPruned) {
    if (!QDBusConnection::sessionBus().isConnected()) {
        GTEST_SKIP() << "no session bus (run under dbus-run-session)";
    }
    if (::access("/usr/bin/zip", X_OK) != 0 || ::access("/usr/bin/unzip", X_OK) != 0) {
        GTEST_SKIP() << "zip and unzip are not installed";
    }
    FileManagerOnTheBus onTheBus(fileManagerName());
    ASSERT_TRUE(onTheBus.registered());
    const FakeFileManager& fileManager = onTheBus.fileManager;

    const TemporaryDirectory folder;
    // The loop's store and the profiling service both open this file, so the rows the loop writes
    // are the ones the service exports and prunes.
    const auto database = folder / "capture.sqlite";
    // One clock serves the ring, the store, the service, the loop and the coordinator, so tick
    // times and the run's start and end lie on one scale.
    auto clock = std::make_shared<ManualClock>();
    auto ring = std::make_shared<EventRing>(160, 300, clock);
    auto service = std::make_shared<ProfilingService>(ring, database, clock);
    auto loop = std::make_shared<ControlLoop>(std::make_shared<FakeTelemetryProvider>(),
                                              std::make_shared<FakeFanController>(),
                                              std::make_shared<SQLiteStore>(database, clock), ring,
                                              nullptr, ControlLoop::Environment{clock});
    // Filled only if the revealer falls back to its opener. The fake file manager answers on the
    // bus, so the list has to be empty at the end.
    std::vector<QUrl> openedFolders;
    FileRevealer revealer(QDBusConnection::sessionBus(), onTheBus.name(),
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

    // The database is new, so there is no earlier run to resume. Settling before the start keeps
    // the two operations from overlapping.
    capture.restorePersistentState();
    ASSERT_TRUE(settle());
    capture.startBetaCapture();
    ASSERT_TRUE(settle());
    ASSERT_TRUE(capture.profilingIsRunning()) << capture.profilingMessage();
    // Taken while the capture runs, because the coordinator gives up the id when the run ends and
    // the checks after the stop still need it.
    const std::int64_t runID = *capture.profilingRunID();

    // The loop writes its ticks under the run; the coordinator watches them.
    for (int i = 0; i < 12; ++i) {
        // Twelve steps of a quarter second make 3 s of capture, in which the CPU goes from 60 to
        // 71 degrees.
        clock->advance(Seconds(0.25));
        TelemetrySample sample;
        sample.timestamp = clock->now();
        sample.cpuTempC = 60 + i;
        sample.gpuTempC = 55;
        sample.pFreqMHz = 3000;
        sample.gpuFreqMHz = 1200;
        sample.totalPowerW = 20;
        // Only the seventh sample is serious and the eighth is nominal again, which makes the
        // single throttle row expected after the loop.
        sample.thermalState =
            i == 6 ? ThermalPressureLevel::serious : ThermalPressureLevel::nominal;
        loop->tickNow(sample);
        capture.evaluateProfilingThrottleSignals(sample);
    }
    ASSERT_TRUE(settle());
    ASSERT_EQ(service->throttleRows(runID).size(), 1u);
    // The run ends a second after its last tick, so no sample shares its time with the end.
    clock->advance(Seconds(1));

    capture.beginCaptureStop(true);
    // The request has to reach the fake over the bus first; settling afterwards lets the
    // coordinator take in the answer and finish the prune.
    ASSERT_TRUE(waitUntil([&] { return !fileManager.shown.empty(); }));
    ASSERT_TRUE(settle());

    const std::string message = capture.profilingMessage();
    // Searching backwards from position 0 can match only at the start. The message is compared up
    // to the bracket because the row count after it depends on how much the loop stored.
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
    // The coordinator remembers the id itself, so it outlives the pruned row.
    EXPECT_EQ(capture.lastCompletedRunID(), runID);
    EXPECT_EQ(loop->inspect().core.activeProfilingRunID, std::nullopt);
}

// A finalisation whose packing failed waits for the file manager to show its folder. When that
// answer came after a new capture had started, the old run's warnings landed on the new
// capture's card, though its outcome and paths were rightly dropped.
TEST(CaptureCoordinatorIntegrationTest, ARevealAnsweredAfterANewCaptureStartedLeavesItsCardAlone) {
    if (!QDBusConnection::sessionBus().isConnected()) {
        GTEST_SKIP() << "no session bus (run under dbus-run-session)";
    }
    FileManagerOnTheBus onTheBus(fileManagerName());
    ASSERT_TRUE(onTheBus.registered());
    FakeFileManager& fileManager = onTheBus.fileManager;
    // The fake now collects requests in its held list and answers none until answerHeld is called.
    fileManager.holdsAnswers = true;
    std::vector<QUrl> openedFolders;
    // Patient enough that only the file manager's own answer ends the reveal, however slow the
    // machine.
    FileRevealer revealer(
        QDBusConnection::sessionBus(), onTheBus.name(),
        [&](const QUrl& folder, const FileRevealer::OpenerDone& done) {
            openedFolders.push_back(folder);
            done(std::nullopt);
        },
        {}, 600'000);

    const TemporaryDirectory folder;
    test::CallLog log;
    auto clock = std::make_shared<ManualClock>();
    auto ring = std::make_shared<EventRing>(160, 300, clock);
    auto service = std::make_shared<test::FakeCaptureService>(log);
    // With packing failing, the finalisation reveals the export folder and has a warning to
    // publish once the reveal is answered.
    service->failures["createBundle"] = "disk full";
    CaptureCoordinator::Setup setup = test::fakeCaptureSetup(
        std::make_shared<test::FakeCaptureLoop>(log), service, clock, ring, folder.path());
    setup.reveal = [&](const std::filesystem::path& item, std::function<void(bool)> answer) {
        revealer.reveal(item, std::move(answer));
    };
    std::vector<std::string> warningOutput;
    setup.warningOutput = [&](const std::string& warning) { warningOutput.push_back(warning); };
    CaptureCoordinator capture(std::move(setup));

    capture.startBetaCapture();
    ASSERT_TRUE(test::settle(capture));
    ASSERT_EQ(capture.profilingRunID(), 1);
    capture.beginCaptureStop(true);
    // One held request means run 1 has failed to pack and now waits for its reveal, which is the
    // moment the new capture must come in.
    ASSERT_TRUE(waitUntil([&] { return fileManager.held.size() == 1; }));
    EXPECT_TRUE(capture.captureWarnings().empty()) << "nothing is published before the answer";

    capture.startBetaCapture();
    // Waits for the running state only: settling would also wait for run 1, whose answer is still
    // held.
    ASSERT_TRUE(waitUntil([&] { return capture.profilingIsRunning(); }));
    ASSERT_EQ(capture.profilingRunID(), 2);
    // Run 1's finalisation goes on from here, while run 2 owns the card.
    fileManager.answerHeld();
    ASSERT_TRUE(test::settle(capture));

    EXPECT_TRUE(capture.captureWarnings().empty())
        << ::testing::PrintToString(capture.captureWarnings());
    EXPECT_EQ(capture.profilingMessage(), "Beta capture is running in the background");
    EXPECT_EQ(capture.lastExportPath(), std::nullopt);
    EXPECT_TRUE(openedFolders.empty());
    // The old run's failure is not lost: it is a runtime event and on the warning output.
    const std::string kept =
        "Capture run 1 was kept in the capture database; its export is tried again at the next "
        "launch.";
    // The order counts: first the failure, then what became of the run.
    EXPECT_EQ(warningOutput,
              (std::vector<std::string>{"Capture run 1 packaging failed: disk full", kept}));
    bool recorded = false;
    for (const RuntimeEvent& event : ring->snapshot()) {
        recorded = recorded || event.message == "Capture run 1 packaging failed: disk full";
    }
    EXPECT_TRUE(recorded);
}

}  // namespace
}  // namespace ordax
