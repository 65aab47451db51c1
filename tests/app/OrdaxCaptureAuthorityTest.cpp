// Who a capture says held the fans, against the Ordax program itself as a new user starts it:
// performance mode, before the helper's service runs, a capture started from the dashboard's
// capture card. The loop never reached the helper and never wrote a fan, yet every captured row
// said that Ordax held them; the run summary and the learning took those rows for Ordax's.

#include <gtest/gtest.h>
#include <signal.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QStringList>
#include <QThread>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppRuntimeHarness.hpp"
#include "BuildPaths.hpp"
#include "CapturedRows.hpp"
#include "OrdaxProgram.hpp"
#include "QtTestApplication.hpp"
#include "app/AppBuildInfo.hpp"
#include "app/AppRuntime.hpp"
#include "app/dashboard/AppPresentationStore.hpp"
#include "support/FanControlHelperProcess.hpp"
#include "support/SimulatedHardware.hpp"
#include "support/TemporaryDirectory.hpp"
#include "telemetry_bridge/SMCBridge.hpp"
#include "telemetry_bridge/SMCFanService.hpp"

namespace ordax {
namespace {

namespace fs = std::filesystem;
using test::CapturedRow;
using test::capturedRows;
using test::captureRunning;
using test::everyFan;
using test::unixNow;
using test::waitUntil;

// How many of the rows in [from, to) say `authority`, and how many there are.
struct RowCount {
    std::int64_t saying = 0;
    std::int64_t all = 0;
};
RowCount rowsSaying(const std::vector<CapturedRow>& rows, double from, double to,
                    const std::string& authority) {
    RowCount count;
    for (const CapturedRow& row : rows) {
        if (row.ts >= from && row.ts < to) {
            count.all += 1;
            count.saying += row.authority == authority ? 1 : 0;
        }
    }
    return count;
}

QString sourceFile(const char* relativePath) {
    return test::repositoryFile(relativePath);
}

TEST(OrdaxCaptureAuthorityTest, RowsSayTheSystemUntilOrdaxDrivesTheFansThroughTheHelper) {
    if (!test::hasRealDisplay()) {
        GTEST_SKIP() << "needs an X display (Xvfb)";
    }
    if (!test::canFindWindows()) {
        GTEST_SKIP() << "needs xwininfo to find the window";
    }
    test::SimulatedHardware machine;
    test::TemporaryDirectory folder;
    // The helper's service folder, with no helper listening in it until the test starts one.
    test::FanControlHelperProcess helper;
    ASSERT_TRUE(helper.signalAndWait(SIGKILL).has_value());
    fs::remove(helper.socketPath());
    test::PrivateSessionBus bus;
    if (bus.address().isEmpty()) {
        GTEST_SKIP() << "needs dbus-daemon";
    }
    {
        QSettings settings(
            QString::fromStdString((folder / "config" / "Ordax" / "Ordax.conf").string()),
            QSettings::IniFormat);
        settings.setValue(AppRuntime::modeKey, QStringLiteral("performance"));
        settings.setValue(AppPresentationStore::surfaceSelectionKey, QStringLiteral("capture"));
    }
    const fs::path database =
        folder / "data" / AppBuildInfo::applicationFolderName / AppBuildInfo::databaseFileName;

    QProcess program;
    const struct Stop {
        QProcess& process;
        ~Stop() { test::PrivateSessionBus::stop(process); }
    } stopAtEnd{program};
    QProcessEnvironment environment =
        test::ordaxProgramOnThisDisplay(folder, bus.address(), machine);
    environment.insert("ORDAX_XPC_DIR", QString::fromStdString(helper.directory().path.string()));
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(QString::fromStdString(folder.path().string()));
    // No fan flag: the path a user's launch takes.
    program.start(test::ordaxProgram(), QStringList{});
    ASSERT_TRUE(program.waitForStarted(10'000));
    const auto output = [&] { return program.readAllStandardError().toStdString(); };

    // The capture card's Start button, from the keyboard: the focus moves from widget to widget
    // until Return lands on it, the card's default button; every other button ignores Return.
    QElapsedTimer sinceKeys;
    const bool started = waitUntil(
        [&] {
            if (program.state() != QProcess::Running || captureRunning(database)) {
                return true;
            }
            if (!sinceKeys.isValid() || sinceKeys.elapsed() > 1000) {
                QProcess keys;
                keys.start("python3",
                           {sourceFile("tests/app/press-keys"), "Ordax", "Tab", "Return"});
                keys.waitForFinished(30'000);
                sinceKeys.start();
            }
            QThread::msleep(100);
            return false;
        },
        180'000);
    ASSERT_EQ(program.state(), QProcess::Running) << "the program ended: " << output();
    ASSERT_TRUE(started) << "no capture started from the window";
    const std::optional<test::ShownWindow> window = test::shownWindowNamed("Ordax");

    // The loop asks the missing helper again every few seconds meanwhile; no fan is written.
    SMCFanService observer(std::make_shared<SMCBridge>());
    ASSERT_TRUE(waitUntil([&] { return capturedRows(database).size() >= 12; }, 120'000))
        << "the capture stores no rows";
    EXPECT_TRUE(everyFan(observer, false)) << "a fan is manual although no helper ever ran";
    if (window) {
        EXPECT_TRUE(test::saveWindowScreenshot(window->id, "capture-authority-without-helper"));
    }

    // The helper's service starts: once the fans are Ordax's on the machine, so are the rows.
    const double helperStartedAt = unixNow();
    helper.start();
    ASSERT_TRUE(waitUntil([&] { return everyFan(observer, true); }, 120'000))
        << "Ordax never drove the fans through the helper that came: " << output();
    const double drivenAt = unixNow();
    ASSERT_TRUE(waitUntil(
        [&] { return rowsSaying(capturedRows(database), drivenAt, 1e12, "").all >= 8; }, 120'000))
        << "the capture stores no rows after the fans were taken";
    if (window) {
        EXPECT_TRUE(test::saveWindowScreenshot(window->id, "capture-authority-with-helper"));
    }

    const std::vector<CapturedRow> rows = capturedRows(database);
    const RowCount before = rowsSaying(rows, 0, helperStartedAt, "system");
    const RowCount after = rowsSaying(rows, drivenAt, 1e12, "ordax");
    EXPECT_GE(before.all, 12);
    EXPECT_EQ(before.saying, before.all)
        << before.all - before.saying << " of the " << before.all
        << " rows captured before any helper ran do not say the system held the fans";
    EXPECT_EQ(after.saying, after.all) << after.all - after.saying << " of the " << after.all
                                       << " rows captured while Ordax drove the fans do not say so";
}

}  // namespace
}  // namespace ordax
