// The ways out of the program that neither the tray menu nor a single stop
// signal take, while it holds the fans: its window closed where no tray holds
// its icon, the Quit shortcut, a stop while a long capture is being exported,
// and the display going away under it. Each must leave every fan to the system
// and end without a crash; an export cut short is finished at the next launch.

#include <gtest/gtest.h>
#include <signal.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QStringList>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppRuntimeHarness.hpp"
#include "BuildPaths.hpp"
#include "OrdaxProgram.hpp"
#include "PrivateDisplay.hpp"
#include "app/AppBuildInfo.hpp"
#include "app/AppRuntime.hpp"
#include "profiling/CaptureExportJournal.hpp"
#include "profiling/ProfilingService.hpp"
#include "store/SQLiteConnection.hpp"
#include "store/SQLiteStatement.hpp"
#include "store/SQLiteStore.hpp"
#include "telemetry_bridge/SMCBridge.hpp"

namespace ordax {
namespace {

namespace fs = std::filesystem;
using test::everyFan;
using test::FanPath;
using test::PrivateDisplay;
using test::waitUntil;

// A desktop's status area as Qt looks for it on the session bus: the watcher
// that says a host shows the items, and that takes each item's registration.
class StatusNotifierWatcher final : public QDBusVirtualObject {
  public:
    static constexpr const char* serviceName = "org.kde.StatusNotifierWatcher";
    static constexpr const char* objectPath = "/StatusNotifierWatcher";

    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.kde.StatusNotifierWatcher\">"
            "<method name=\"RegisterStatusNotifierItem\">"
            "<arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
            "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
            "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
            "</interface>");
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() == QStringLiteral("Get")) {
            const QString property = message.arguments().value(1).toString();
            const QVariant value = property == QStringLiteral("ProtocolVersion")
                                       ? QVariant(0)
                                       : QVariant(property == "IsStatusNotifierHostRegistered");
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
            return true;
        }
        if (message.member() == QStringLiteral("GetAll")) {
            connection.send(message.createReply(
                QVariantMap{{QStringLiteral("IsStatusNotifierHostRegistered"), true},
                            {QStringLiteral("ProtocolVersion"), 0}}));
            return true;
        }
        if (message.member() == QStringLiteral("RegisterStatusNotifierItem")) {
            registrations_.fetch_add(1);
            connection.send(message.createReply());
            return true;
        }
        return false;
    }

    // Items put in this tray so far.
    int registrations() const { return registrations_.load(); }

  private:
    std::atomic<int> registrations_{0};
};

// The program on its own bus and display, with its data in a folder of its own,
// in performance mode on one fan path: once started it holds every fan of the
// simulated machine.
class OrdaxRun {
  public:
    explicit OrdaxRun(FanPath path) : path_(path) {
        services_ = test::startHelperFor(path, helper_, folder_);
        QSettings settings(settingsPath(), QSettings::IniFormat);
        settings.setValue(AppRuntime::modeKey, QStringLiteral("performance"));
        // As after an earlier launch of this build: a database put in place
        // before the first launch here stays.
        settings.setValue(AppBuildInfo::resetMarkerKey, AppBuildInfo::resetBuild);
    }

    bool ready() const { return !bus_.address().isEmpty() && !display_.name().isEmpty(); }
    QString settingsPath() const {
        return QString::fromStdString((folder_ / "config" / "Ordax" / "Ordax.conf").string());
    }
    fs::path dataFolder() const { return folder_ / "data" / AppBuildInfo::applicationFolderName; }
    fs::path profilesFolder() const { return dataFolder() / "profiles"; }
    QDBusConnection bus() const { return bus_.connection(); }
    PrivateDisplay& display() { return display_; }
    QProcess& program() { return program_; }
    SMCFanService& observer() { return observer_; }

    // Starts the program; fails unless it comes to hold every fan.
    ::testing::AssertionResult startHolding() {
        QProcessEnvironment environment = test::ordaxProgramEnvironment(folder_, bus_.address());
        environment.insert("ORDAX_HWSIM_SOCKET", QString::fromStdString(machine_.socketPath()));
        environment.insert("ORDAX_XPC_DIR", QString::fromStdString(services_.string()));
        environment.insert("DISPLAY", display_.name());
        environment.remove("WAYLAND_DISPLAY");
        environment.remove(AppBuildInfo::repositoryRootVariable);
        program_.setProcessEnvironment(environment);
        test::giveDefaultSignals(program_);
        // No "Docs" folder here: the exports go beside the database.
        program_.setWorkingDirectory(QString::fromStdString(folder_.path().string()));
        program_.start(test::ordaxProgram(), {QString::fromLatin1(flagOf(path_))});
        if (!program_.waitForStarted(10'000)) {
            return ::testing::AssertionFailure() << "the program did not start";
        }
        const bool held = waitUntil(
            [&] { return program_.state() != QProcess::Running || everyFan(observer_, true); },
            120'000);
        if (program_.state() != QProcess::Running) {
            return ::testing::AssertionFailure()
                   << "the program ended early: " << program_.readAllStandardError().toStdString();
        }
        if (!held) {
            return ::testing::AssertionFailure() << "the program never took the fans";
        }
        return ::testing::AssertionSuccess();
    }

    void signal(int number) { ::kill(static_cast<pid_t>(program_.processId()), number); }

    // Runs one of the scripts that act on the program's window, as the user
    // would, with any arguments after the window's title, until the program
    // has ended; false when it keeps running.
    bool actOnWindowUntilEnded(const QString& script, const QStringList& arguments = {}) {
        QElapsedTimer sinceLast;
        return waitUntil(
            [&] {
                if (program_.state() == QProcess::NotRunning) {
                    return true;
                }
                // Again now and then: the window may not be mapped or focused yet.
                if (!sinceLast.isValid() || sinceLast.elapsed() > 2000) {
                    display_.runScript(script, QStringList{QStringLiteral("Ordax")} + arguments);
                    sinceLast.start();
                }
                return false;
            },
            120'000);
    }

    // Waits for the end of a program that was asked to end.
    ::testing::AssertionResult endedCleanly() {
        if (program_.state() != QProcess::NotRunning && !program_.waitForFinished(120'000)) {
            return ::testing::AssertionFailure() << "still running";
        }
        if (program_.exitStatus() != QProcess::NormalExit || program_.exitCode() != 0) {
            return ::testing::AssertionFailure()
                   << "ended with status " << program_.exitCode()
                   << (program_.exitStatus() == QProcess::CrashExit ? " (crashed)" : "") << ": "
                   << program_.readAllStandardError().toStdString();
        }
        return ::testing::AssertionSuccess();
    }

  private:
    test::SimulatedHardware machine_;
    test::TemporaryDirectory folder_;
    FanPath path_;
    std::optional<test::FanControlHelperProcess> helper_;
    fs::path services_;
    test::PrivateSessionBus bus_;
    PrivateDisplay display_;
    QProcess program_;
    SMCFanService observer_{std::make_shared<SMCBridge>()};
};

QString script(const char* relativePath) {
    return test::repositoryFile(relativePath);
}

TEST(OrdaxWindowExitTest, ClosingTheWindowWhereNoTrayExistsQuitsAndEveryFanGoesBack) {
    OrdaxRun run(FanPath::localOnly);
    if (!run.ready()) {
        GTEST_SKIP() << "needs dbus-daemon and Xvfb";
    }
    ASSERT_TRUE(run.startHolding());

    // Before, the window hid and the program held the fans with nothing left to reach it by.
    ASSERT_TRUE(run.actOnWindowUntilEnded(script("scripts/close-window")))
        << "closing the window left the program running";
    EXPECT_TRUE(run.endedCleanly());
    EXPECT_TRUE(everyFan(run.observer(), false)) << "a fan is still under manual control";
    EXPECT_EQ(QSettings(run.settingsPath(), QSettings::IniFormat).value(AppRuntime::modeKey),
              QStringLiteral("performance"))
        << "the mode is kept for the next launch";
}

TEST(OrdaxWindowExitTest, TheQuitShortcutInTheWindowQuitsWhereATrayHoldsTheIcon) {
    OrdaxRun run(FanPath::localOnly);
    if (!run.ready()) {
        GTEST_SKIP() << "needs dbus-daemon and Xvfb";
    }
    StatusNotifierWatcher tray;
    QDBusConnection bus = run.bus();
    ASSERT_TRUE(bus.registerVirtualObject(StatusNotifierWatcher::objectPath, &tray));
    ASSERT_TRUE(bus.registerService(StatusNotifierWatcher::serviceName));
    ASSERT_TRUE(run.startHolding());
    ASSERT_TRUE(waitUntil([&] { return tray.registrations() > 0; }))
        << "the program never put its icon in the tray";

    ASSERT_TRUE(run.actOnWindowUntilEnded(script("tests/app/press-keys"), {"ctrl+q"}))
        << "Ctrl+Q in the window left the program running";
    EXPECT_TRUE(run.endedCleanly());
    EXPECT_TRUE(everyFan(run.observer(), false)) << "a fan is still under manual control";
    bus.unregisterService(StatusNotifierWatcher::serviceName);
    bus.unregisterObject(StatusNotifierWatcher::objectPath);
}

// --- A stop during a long export ---------------------------------------------

constexpr std::int64_t kLongCaptureRows = 300'000;

// An ended capture run of `rows` samples a quarter of a second apart, written
// straight into the capture database in one statement, and the journal entry
// that a stop for export leaves: the next launch exports and packs it.
std::int64_t seedStoppedCapture(const fs::path& dataFolder, std::int64_t rows) {
    const fs::path database = dataFolder / AppBuildInfo::databaseFileName;
    std::int64_t runID = 0;
    {
        const SQLiteStore schema(database);
        ProfilingService service(std::make_shared<EventRing>(160, 300), database);
        runID = service.startRun(ProfilingScenario::realWorkflowCapture, ControlMode::performance,
                                 "long capture");
        service.endRun(runID);
    }
    const double startedAt = unixSeconds(SystemClock().now()) - 2.0 * rows;
    SQLiteConnection db(database);
    SQLiteStatement window =
        db.prepareChecked("UPDATE profiling_runs SET started_at = ?, ended_at = ? WHERE id = ?");
    window.bindDouble(1, startedAt);
    window.bindDouble(2, startedAt + 0.25 * static_cast<double>(rows));
    window.bindInt64(3, runID);
    EXPECT_EQ(window.step(), SQLiteStatement::Step::done);
    SQLiteStatement samples = db.prepareChecked(
        "INSERT INTO samples(ts, mode, control_authority, cpu_temp, gpu_temp, soc_temp, cpu_util, "
        "gpu_util, cpu_w, gpu_w, total_w, e_freq, p_freq, gpu_freq, gpu_max_freq, fan0_rpm, "
        "fan1_rpm, fan0_target, fan1_target, fan0_max_rpm, fan1_max_rpm) "
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
        "SELECT ? + i * 0.25, 'performance', 'ordax', 60 + i % 20, 55 + i % 15, 58, 40 + i % 50, "
        "30, 12, 8, 25, 2000, 3200 - i % 300, 1200, 1400, 2000, 2100, 2200, 2300, 6000, 6000 "
        "FROM n");
    samples.bindInt64(1, rows);
    samples.bindDouble(2, startedAt + 0.125);
    EXPECT_EQ(samples.step(), SQLiteStatement::Step::done);
    CaptureExportJournal(dataFolder / "PendingCaptureExports")
        .record({runID, true, std::nullopt, {}});
    return runID;
}

bool hidden(const fs::path& item) {
    return item.filename().string().starts_with('.');
}

// An export being written: its hidden staging folder beside the final one.
bool exportUnderWay(const fs::path& profiles) {
    std::error_code error;
    for (const auto& item : fs::directory_iterator(profiles, error)) {
        if (hidden(item.path()) && item.path().string().ends_with(".export-partial")) {
            return true;
        }
    }
    return false;
}

std::vector<fs::path> visibleItems(const fs::path& profiles) {
    std::vector<fs::path> items;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(profiles, error)) {
        if (!hidden(item.path())) {
            items.push_back(item.path());
        }
    }
    return items;
}

std::int64_t lineCount(const fs::path& file) {
    std::ifstream in(file);
    std::int64_t lines = 0;
    for (std::string line; std::getline(in, line);) {
        ++lines;
    }
    return lines;
}

TEST(OrdaxExportExitTest, AStopDuringALongExportHandsTheFansBackFirstAndTheNextLaunchFinishesIt) {
    OrdaxRun run(FanPath::localOnly);
    if (!run.ready()) {
        GTEST_SKIP() << "needs dbus-daemon and Xvfb";
    }
    const std::int64_t runID = seedStoppedCapture(run.dataFolder(), kLongCaptureRows);
    const fs::path journalEntry =
        run.dataFolder() / "PendingCaptureExports" / ("run-" + std::to_string(runID) + ".json");
    ASSERT_TRUE(fs::exists(journalEntry));

    ASSERT_TRUE(run.startHolding());
    // Under ThreadSanitizer, beside other tests on two cores, the launch took longer than a minute
    // to resume it.
    ASSERT_TRUE(waitUntil([&] { return exportUnderWay(run.profilesFolder()); }, 300'000))
        << "the launch never resumed the export";
    ASSERT_TRUE(visibleItems(run.profilesFolder()).empty()) << "the export ended too soon";

    // A second stop request lands while the first is being handled.
    QElapsedTimer sinceSignal;
    sinceSignal.start();
    run.signal(SIGTERM);
    QThread::msleep(20);
    run.signal(SIGTERM);
    // Before, the fans stayed manual until the export and its archive were done.
    const bool handedBack = waitUntil([&] { return everyFan(run.observer(), false); }, 120'000);
    const qint64 handBackMs = sinceSignal.elapsed();
    ::testing::Test::RecordProperty("handBackMs", static_cast<int>(handBackMs));
    EXPECT_TRUE(handedBack) << "a fan is still under manual control";
    EXPECT_TRUE(run.endedCleanly());
    EXPECT_TRUE(visibleItems(run.profilesFolder()).empty())
        << "the program waited for the export before it ended";
    EXPECT_TRUE(fs::exists(journalEntry)) << "the export cut short is forgotten";

    // The next launch finishes the export from the journal: one complete folder
    // and its archive, whatever the first launch left half-written.
    QProcess& second = run.program();
    second.close();
    ASSERT_TRUE(run.startHolding());
    ASSERT_TRUE(waitUntil([&] { return !fs::exists(journalEntry); }, 300'000))
        << "the next launch never finished the export";
    run.signal(SIGTERM);
    EXPECT_TRUE(run.endedCleanly());
    std::vector<fs::path> items = visibleItems(run.profilesFolder());
    std::sort(items.begin(), items.end());
    ASSERT_EQ(items.size(), 2u) << "one export folder and its archive";
    EXPECT_TRUE(fs::is_directory(items[0]));
    EXPECT_EQ(items[1], fs::path(items[0].string() + ".zip"));
    EXPECT_EQ(lineCount(items[0] / "samples.csv"), kLongCaptureRows + 1)
        << "a header and every row";
    EXPECT_FALSE(exportUnderWay(run.profilesFolder())) << "a half-written export is left behind";
}

// --- A lost display ------------------------------------------------------------

struct LostDisplayCase {
    const char* name;
    FanPath path;
    // The program is being stopped as the display goes (a session that ends).
    bool stoppedAtOnce;
    int rounds;
};

class OrdaxLostDisplayTest : public ::testing::TestWithParam<LostDisplayCase> {};

// Before, the display layer ended the process with exit(), which destroyed the
// SMC handle table under the loop thread still writing the fans (a use after
// free; now and then a crash) and left every fan manual.
TEST_P(OrdaxLostDisplayTest, TheFansGoBackAndTheProgramEndsWithoutACrash) {
    const LostDisplayCase& c = GetParam();
    for (int round = 0; round < c.rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        OrdaxRun run(c.path);
        if (!run.ready()) {
            GTEST_SKIP() << "needs dbus-daemon and Xvfb";
        }
        ASSERT_TRUE(run.startHolding());
        if (c.stoppedAtOnce) {
            run.signal(SIGTERM);
        }
        run.display().kill();
        QProcess& program = run.program();
        ASSERT_TRUE(program.waitForFinished(120'000)) << "still running without its display";
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit)
            << program.readAllStandardError().toStdString();
        // Alone, a lost display is a failure; with a stop under way, whichever
        // the program noticed first decides.
        if (c.stoppedAtOnce) {
            EXPECT_TRUE(program.exitCode() == 0 || program.exitCode() == 1)
                << program.readAllStandardError().toStdString();
        } else {
            EXPECT_EQ(program.exitCode(), 1) << program.readAllStandardError().toStdString();
        }
        EXPECT_TRUE(everyFan(run.observer(), false)) << "a fan is still under manual control";
    }
}

INSTANTIATE_TEST_SUITE_P(
    OnEveryFanPath, OrdaxLostDisplayTest,
    ::testing::Values(LostDisplayCase{"LocalOnly", FanPath::localOnly, false, 3},
                      LostDisplayCase{"LocalOnlyWhileStopping", FanPath::localOnly, true, 3},
                      LostDisplayCase{"HybridLocalFallback", FanPath::hybridLocalFallback, false,
                                      1},
                      LostDisplayCase{"Helper", FanPath::helper, false, 1}),
    [](const ::testing::TestParamInfo<LostDisplayCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace
}  // namespace ordax
