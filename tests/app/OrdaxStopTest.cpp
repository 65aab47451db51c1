// Every way out of the application while it holds the fans: the program itself
// stopped by each stop signal, and "Quit Ordax" from the tray menu. Whichever
// controller wrote the fans, they are the system's again once it has gone; a
// program killed outright leaves that to the helper, as before.

#include <gtest/gtest.h>
#include <signal.h>

#include <QAction>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QMenu>
#include <QProcess>
#include <QSettings>
#include <QTimer>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppRuntimeHarness.hpp"
#include "BuildPaths.hpp"
#include "HeldFans.hpp"
#include "OrdaxProgram.hpp"
#include "app/AppLifecycleController.hpp"
#include "app/DashboardWindow.hpp"
#include "app/SingleInstance.hpp"
#include "support/FanControlHelperProcess.hpp"
#include "support/ScopedEnvironmentValue.hpp"
#include "support/SimulatedHardware.hpp"
#include "support/TemporaryDirectory.hpp"
#include "telemetry_bridge/SMCBridge.hpp"
#include "telemetry_bridge/SMCFanService.hpp"

namespace ordax {
namespace {

using test::everyFan;
using test::FanPath;
using test::flagOf;
using test::startHelperFor;
using test::waitUntil;

// How the application comes to hold the fans.
enum class Hold { performanceMode, cooldown };

// One run of the program: the flag it starts with, how it is brought to take the fans, and the
// signal that ends it. The signal also picks the expectations, since SIGKILL is judged differently
// from the others.
struct StopCase {
    const char* name;
    FanPath path;
    Hold hold;
    int signal;
};

class OrdaxProgramStopTest : public ::testing::TestWithParam<StopCase> {};

// Brings the program to hold the fans, sends the signal, waits for the process to end and then
// reads the machine through a separate fan service in this process, so the verdict does not rest
// on what the program says about itself.
TEST_P(OrdaxProgramStopTest, AStopSignalHandsEveryFanBackAndTheProgramExitsWithStatusZero) {
    const StopCase& c = GetParam();
    // Declared before the QProcess, so the machine, helper and bus are still there when the
    // program's object is destroyed, also when an assertion returns early.
    test::ProgramOnTheMachine started(c.path);
    if (!started.hasBus()) {
        GTEST_SKIP() << "needs dbus-daemon";
    }

    // Must lie under the "config" folder that ordaxProgramEnvironment() sets as XDG_CONFIG_HOME;
    // otherwise the program would not read the mode written here.
    const QString settingsPath =
        QString::fromStdString((started.folder / "config" / "Ordax" / "Ordax.conf").string());
    // The inner scope matters: the QSettings destructor writes the file out before the program is
    // launched and reads it.
    if (c.hold == Hold::performanceMode) {
        QSettings settings(settingsPath, QSettings::IniFormat);
        settings.setValue(AppRuntime::modeKey, QStringLiteral("performance"));
    }
    QStringList arguments{QString::fromLatin1(flagOf(c.path))};
    // Cooldown is asked for over the bus, and the program hears that only with this flag.
    // Performance cases need no outside request, as the mode is already in the settings file.
    if (c.hold == Hold::cooldown) {
        arguments << QStringLiteral("--allow-external-control");
    }

    QProcess program;
    program.setProcessEnvironment(started.environment);
    test::giveDefaultSignals(program);
    program.start(test::ordaxProgram(), arguments);
    ASSERT_TRUE(program.waitForStarted(10'000));

    // Held: every fan manual on the machine.
    SMCFanService observer(std::make_shared<SMCBridge>());
    const QDBusConnection sender = started.bus.connection();
    const bool held = test::waitUntilProgramHoldsTheFans(
        program, observer, c.hold == Hold::cooldown ? &sender : nullptr);
    // Checked before the result of the wait, so that a program that died early is reported with
    // its error output and not as one that never took the fans.
    ASSERT_EQ(program.state(), QProcess::Running)
        << "the program ended early: " << program.readAllStandardError().toStdString();
    ASSERT_TRUE(held) << "the program never took the fans";

    // Relies on the check above that the program is running: processId() is 0 for a process that
    // is not, and kill() with 0 signals the caller's whole process group, this test included.
    ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), c.signal), 0);
    ASSERT_TRUE(program.waitForFinished(60'000)) << "still running after the signal";
    if (c.signal == SIGKILL) {
        // Nothing runs in a killed program: the helper hands the fans back once
        // the connection drops.
        EXPECT_EQ(program.exitStatus(), QProcess::CrashExit);
        // Polled, because the hand-back is done by another process and may come after the
        // program's end has been seen.
        EXPECT_TRUE(waitUntil([&] { return everyFan(observer, false); }, 30'000))
            << "a fan is still under manual control";
        return;
    }
    // Shows that the program handled the signal: the default action of SIGTERM, SIGINT or SIGHUP
    // would end it as a CrashExit.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    // Read at once: no helper hand-back on a dropped connection is waited for.
    EXPECT_TRUE(everyFan(observer, false)) << "a fan is still under manual control";
    // Stopping gives the fans back to the system but must not store that as the chosen mode.
    // Cooldown cases wrote no mode, so there is nothing to compare.
    if (c.hold == Hold::performanceMode) {
        EXPECT_EQ(QSettings(settingsPath, QSettings::IniFormat).value(AppRuntime::modeKey),
                  QStringLiteral("performance"))
            << "the mode is kept for the next launch";
    }
}

// SIGKILL is paired with the helper path alone, because on the other two no helper would hand the
// fans back. HelperSigint, for example, starts with --xpc-only-fans and --allow-external-control,
// is held by cooldown and must exit with 0.
INSTANTIATE_TEST_SUITE_P(
    EveryStopSignalOnEveryFanPath, OrdaxProgramStopTest,
    ::testing::Values(
        StopCase{"HelperSigterm", FanPath::helper, Hold::performanceMode, SIGTERM},
        StopCase{"HelperSigint", FanPath::helper, Hold::cooldown, SIGINT},
        StopCase{"HelperSighup", FanPath::helper, Hold::performanceMode, SIGHUP},
        StopCase{"HelperSigkill", FanPath::helper, Hold::performanceMode, SIGKILL},
        StopCase{"HybridLocalFallbackSigterm", FanPath::hybridLocalFallback, Hold::cooldown,
                 SIGTERM},
        StopCase{"HybridLocalFallbackSigint", FanPath::hybridLocalFallback, Hold::performanceMode,
                 SIGINT},
        StopCase{"HybridLocalFallbackSighup", FanPath::hybridLocalFallback, Hold::cooldown, SIGHUP},
        StopCase{"LocalOnlySigterm", FanPath::localOnly, Hold::performanceMode, SIGTERM},
        StopCase{"LocalOnlySigint", FanPath::localOnly, Hold::performanceMode, SIGINT},
        StopCase{"LocalOnlySighup", FanPath::localOnly, Hold::cooldown, SIGHUP}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

struct QuitCase {
    const char* name;
    FanPath path;
};

class QuitOrdaxTest : public ::testing::TestWithParam<QuitCase>, protected test::RuntimeFixture {};

// The tray menu cannot be opened in another process from here: the runtime and
// the lifecycle controller the program builds, in this process, and the menu's
// own action.
TEST_P(QuitOrdaxTest, QuitOrdaxFromTheTrayMenuEndsTheEventLoopAndEveryFanGoesBack) {
    const QuitCase& c = GetParam();
    test::SimulatedHardware machine;
    std::optional<test::FanControlHelperProcess> helper;
    const std::filesystem::path services = startHelperFor(c.path, helper, folder_);
    // The runtime lives in this process, so the service folder goes into this process's own
    // environment, before start() and until the test ends.
    const test::ScopedEnvironmentValue serviceDirectory("ORDAX_XPC_DIR", services.string());
    // Stored before start(), so that the runtime comes up in performance mode and takes the fans
    // without further input.
    AppRuntime::persistMode(settings_, ControlMode::performance);
    auto runtime = start({"Ordax", flagOf(c.path)}, QDBusConnection::sessionBus(), QString(),
                         std::make_shared<ProductCoreFactory>());
    AppLifecycleController lifecycle(settings_);
    lifecycle.configure(*runtime);

    SMCFanService observer(std::make_shared<SMCBridge>());
    // The runtime has no error output of its own to quote here, so a timeout reports its recorded
    // events.
    if (!waitUntil([&] { return everyFan(observer, true); }, 60'000)) {
        std::string events;
        for (const RuntimeEvent& event : runtime->eventRing().snapshot()) {
            events += event.message + "\n";
        }
        FAIL() << "the runtime never took the fans; events:\n" << events;
    }

    QAction* quit = nullptr;
    for (QAction* action : lifecycle.statusMenu().actions()) {
        if (action->text() == QStringLiteral("Quit Ordax")) {
            quit = action;
        }
    }
    // Also guards the next line: once an entry was found the list is not empty, and back() is
    // valid.
    ASSERT_NE(quit, nullptr);
    EXPECT_EQ(lifecycle.statusMenu().actions().back(), quit) << "Quit is the menu's last entry";
    // Queued so that it fires inside exec(): a quit requested before the event loop runs has no
    // effect, and exec() would then not return.
    QTimer::singleShot(0, quit, &QAction::trigger);
    EXPECT_EQ(QCoreApplication::exec(), 0);

    // As the program leaves its event loop: its objects go.
    runtime.reset();
    // Read once without waiting, so the hand-back has to be complete by the time the runtime's
    // destructor returns.
    EXPECT_TRUE(everyFan(observer, false)) << "a fan is still under manual control";
    EXPECT_EQ(AppRuntime::restoredMode(settings_), ControlMode::performance);
}

INSTANTIATE_TEST_SUITE_P(
    OnEveryFanPath, QuitOrdaxTest,
    ::testing::Values(QuitCase{"Helper", FanPath::helper},
                      QuitCase{"HybridLocalFallback", FanPath::hybridLocalFallback},
                      QuitCase{"LocalOnly", FanPath::localOnly}),
    [](const ::testing::TestParamInfo<QuitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ordax
