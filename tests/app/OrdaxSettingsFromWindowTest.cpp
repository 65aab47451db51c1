// The program itself on a desktop without a tray: its settings and the update
// check must still be within reach, from the dashboard window's own menu and
// from the Settings shortcut.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <QThread>
#include <filesystem>
#include <optional>
#include <vector>

#include "AppRuntimeHarness.hpp"
#include "BuildPaths.hpp"
#include "OrdaxProgram.hpp"
#include "QtTestApplication.hpp"
#include "support/SimulatedHardware.hpp"

namespace ordax {
namespace {

constexpr const char* kSettingsTitle = "Ordax Settings";

QString sourceFile(const char* relativePath) {
    return test::repositoryFile(relativePath);
}

// Runs one of the scripts that act on a window as the user would, on this
// process's display.
bool act(const char* script, const QStringList& arguments) {
    QProcess process;
    process.start("python3", QStringList{sourceFile(script)} + arguments);
    return process.waitForFinished(30'000) && process.exitCode() == 0;
}

// Before, both lived only in the tray's menu, and Ctrl+, was bound to nothing
// on Linux desktops: with no tray the settings could not be opened at all.
TEST(OrdaxSettingsFromWindowTest, WithoutATrayTheWindowsMenuAndCtrlCommaOpenTheSettings) {
    if (!test::hasRealDisplay()) {
        GTEST_SKIP() << "needs an X display (Xvfb)";
    }
    if (!test::canFindWindows()) {
        GTEST_SKIP() << "needs xwininfo to find the windows";
    }
    test::TemporaryDirectory folder;
    // No status-notifier watcher on this bus and no tray on the display: the
    // program finds no tray.
    test::PrivateSessionBus bus;
    if (bus.address().isEmpty()) {
        GTEST_SKIP() << "needs dbus-daemon";
    }
    test::SimulatedHardware machine({}, test::SimulatedHardware::Time::real);
    QProcess program;
    // Stopped however the test ends.
    const struct Stop {
        QProcess& process;
        ~Stop() { test::PrivateSessionBus::stop(process); }
    } stopAtEnd{program};
    program.setProcessEnvironment(test::ordaxProgramOnThisDisplay(folder, bus.address(), machine));
    program.start(test::ordaxProgram(), {"--harness-simulated-fans"});
    ASSERT_TRUE(program.waitForStarted(10'000));
    const bool shown = test::waitUntil(
        [&] {
            return program.state() != QProcess::Running ||
                   test::shownWindowNamed(QStringLiteral("Ordax")).has_value();
        },
        120'000);
    ASSERT_EQ(program.state(), QProcess::Running)
        << "the program ended: " << program.readAllStandardError().toStdString();
    ASSERT_TRUE(shown);

    struct Way {
        const char* name;
        // Keys pressed in the dashboard window, in order.
        QStringList keys;
        const char* screenshot;
    };
    const std::vector<Way> ways = {
        // The menu "Ordax" opens on its mnemonic with its first entry chosen,
        // "Check for Updates…"; "Settings…" is the next.
        {"the window's Ordax menu", {"alt+o", "Down", "Return"}, "settings-from-window-menu"},
        {"Ctrl+,", {"ctrl+comma"}, "settings-from-shortcut"},
    };
    for (const Way& way : ways) {
        std::optional<test::ShownWindow> settings;
        QElapsedTimer sinceLast;
        const bool opened = test::waitUntil(
            [&] {
                // Each look starts xwininfo: a few a second are enough.
                QThread::msleep(200);
                settings = test::shownWindowNamed(kSettingsTitle);
                if (settings || program.state() != QProcess::Running) {
                    return true;
                }
                // Again now and then: the window may not be focused yet.
                if (!sinceLast.isValid() || sinceLast.elapsed() > 3000) {
                    act("tests/app/press-keys", QStringList{"Ordax"} + way.keys);
                    sinceLast.start();
                }
                return false;
            },
            60'000);
        ASSERT_EQ(program.state(), QProcess::Running)
            << way.name << ": " << program.readAllStandardError().toStdString();
        ASSERT_TRUE(opened && settings) << way.name << " showed no settings window";
        EXPECT_GT(settings->width, 300) << way.name;
        EXPECT_TRUE(test::saveWindowScreenshot(settings->id, way.screenshot)) << way.name;

        // Closed again, so that the next way has to open it anew.
        ASSERT_TRUE(test::waitUntil(
            [&] {
                act("scripts/close-window", {kSettingsTitle});
                QThread::msleep(200);
                return !test::shownWindowNamed(kSettingsTitle);
            },
            60'000))
            << way.name << ": the settings window did not close";
    }
}

}  // namespace
}  // namespace ordax
