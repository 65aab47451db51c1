// A program killed outright while it writes the fans itself runs nothing on its
// way out, and on these paths no helper hands the fans back for it: the next
// launch does, whatever mode it starts in, and also when the helper is down by
// then.

#include <gtest/gtest.h>
#include <signal.h>

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "AppRuntimeHarness.hpp"
#include "BuildPaths.hpp"
#include "HeldFans.hpp"
#include "OrdaxProgram.hpp"
#include "support/FanControlHelperProcess.hpp"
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

struct RelaunchCase {
    const char* name;
    FanPath path;
    int signal;
    // The helper is killed too before the next launch: its hand-back then meets no helper.
    bool helperGone = false;
};

class OrdaxRelaunchTest : public ::testing::TestWithParam<RelaunchCase> {};

TEST_P(OrdaxRelaunchTest, ALaunchInSystemModeHandsBackEveryFanAKilledProgramLeftManual) {
    const RelaunchCase& c = GetParam();
    test::ProgramOnTheMachine started(c.path);
    if (!started.hasBus()) {
        GTEST_SKIP() << "needs dbus-daemon";
    }
    const QProcessEnvironment& environment = started.environment;
    SMCFanService observer(std::make_shared<SMCBridge>());

    // The first run holds every fan at its maximum for another program.
    QProcess killed;
    killed.setProcessEnvironment(environment);
    test::giveDefaultSignals(killed);
    killed.start(test::ordaxProgram(),
                 {QString::fromLatin1(flagOf(c.path)), QStringLiteral("--allow-external-control")});
    ASSERT_TRUE(killed.waitForStarted(10'000));
    const QDBusConnection sender = started.bus.connection();
    const bool held = test::waitUntilProgramHoldsTheFans(killed, observer, &sender);
    ASSERT_EQ(killed.state(), QProcess::Running)
        << "the program ended early: " << killed.readAllStandardError().toStdString();
    ASSERT_TRUE(held) << "the program never took the fans";

    ASSERT_EQ(::kill(static_cast<pid_t>(killed.processId()), c.signal), 0);
    ASSERT_TRUE(killed.waitForFinished(60'000)) << "still running after the signal";
    EXPECT_EQ(killed.exitStatus(), QProcess::CrashExit);
    ASSERT_TRUE(everyFan(observer, true)) << "something else handed the fans back";
    if (c.helperGone) {
        ASSERT_TRUE(started.helper);
        ASSERT_TRUE(started.helper->signalAndWait(SIGKILL));
    }

    // The next launch, in the mode a fresh settings file gives: System.
    QProcess next;
    next.setProcessEnvironment(environment);
    test::giveDefaultSignals(next);
    QElapsedTimer sinceLaunch;
    sinceLaunch.start();
    next.start(test::ordaxProgram(), {QString::fromLatin1(flagOf(c.path))});
    ASSERT_TRUE(next.waitForStarted(10'000));
    const bool handedBack = waitUntil(
        [&] { return next.state() != QProcess::Running || everyFan(observer, false); }, 60'000);
    const qint64 elapsed = sinceLaunch.elapsed();
    ASSERT_EQ(next.state(), QProcess::Running)
        << "the new launch ended early: " << next.readAllStandardError().toStdString();
    EXPECT_TRUE(handedBack) << "a fan is still under manual control " << elapsed
                            << " ms after the new launch";
    test::PrivateSessionBus::stop(next);
}

INSTANTIATE_TEST_SUITE_P(
    KilledWhileWritingTheFansItself, OrdaxRelaunchTest,
    ::testing::Values(
        RelaunchCase{"LocalOnlySigkill", FanPath::localOnly, SIGKILL},
        RelaunchCase{"LocalOnlySigquit", FanPath::localOnly, SIGQUIT},
        RelaunchCase{"HybridLocalFallbackSigkill", FanPath::hybridLocalFallback, SIGKILL},
        RelaunchCase{"HybridLocalFallbackSigquit", FanPath::hybridLocalFallback, SIGQUIT},
        RelaunchCase{"HybridLocalFallbackSigkillWithTheHelperGone", FanPath::hybridLocalFallback,
                     SIGKILL, true}),
    [](const ::testing::TestParamInfo<RelaunchCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace
}  // namespace ordax
