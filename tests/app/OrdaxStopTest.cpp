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
#include <QStandardPaths>
#include <QTimer>
#include <QVariantMap>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppRuntimeHarness.hpp"
#include "ScopedEnvironmentValue.hpp"
#include "app/AppLifecycleController.hpp"
#include "app/DashboardWindow.hpp"
#include "app/ExternalControlListener.hpp"
#include "app/SingleInstance.hpp"
#include "support/FanControlHelperProcess.hpp"
#include "support/SimulatedHardware.hpp"
#include "support/TemporaryDirectory.hpp"
#include "telemetry_bridge/SMCBridge.hpp"
#include "telemetry_bridge/SMCFanService.hpp"

namespace ordax {
namespace {

using test::waitUntil;

// The ways the application may write the fans: through the helper, or itself,
// as the hybrid controller does once the helper fails its requests (with
// --hybrid-fans), or as the local controller always does.
enum class FanPath { helper, hybridLocalFallback, localOnly };
// How the application comes to hold the fans.
enum class Hold { performanceMode, cooldown };

const char* flagOf(FanPath path) {
    switch (path) {
        case FanPath::helper:
            return "--xpc-only-fans";
        case FanPath::hybridLocalFallback:
            return "--hybrid-fans";
        case FanPath::localOnly:
            return "--local-only-fans";
    }
    return "";
}

bool everyFan(SMCFanService& machine, bool manual) {
    const std::vector<FanLimits> fans = machine.readFans();
    for (const FanLimits& fan : fans) {
        if (fan.supportsManual != manual) {
            return false;
        }
    }
    return !fans.empty();
}

// Starts the helper the path needs, if any, and gives the service folder to
// point the application at. On the hybrid path the helper answers but reaches
// no machine: each of its fan requests fails, and the hybrid controller reads
// and writes the fans itself.
std::filesystem::path startHelperFor(FanPath path,
                                     std::optional<test::FanControlHelperProcess>& helper,
                                     const test::TemporaryDirectory& folder) {
    if (path == FanPath::localOnly) {
        return folder / "no-helper";
    }
    std::optional<test::ScopedHwsimSocket> nowhere;
    if (path == FanPath::hybridLocalFallback) {
        nowhere.emplace((folder / "no-machine.sock").string());
    }
    helper.emplace();
    return helper->directory().path;
}

QDBusMessage cooldownOn() {
    QDBusMessage signal = QDBusMessage::createSignal(ExternalControlListener::conventionalPath,
                                                     ExternalControlListener::interfaceName,
                                                     ExternalControlListener::memberName);
    signal << QStringLiteral("io.ordax.velquist.set-cooldown")
           << QVariantMap{{QStringLiteral("enabled"), true}};
    return signal;
}

// A dbus-daemon of the test's own, so that the program's single-instance name
// and its external control meet no other test.
class PrivateSessionBus {
  public:
    PrivateSessionBus() {
        daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        // Generous: it prints its address at once, unless the computer is crowded.
        if (daemon_.waitForStarted(60'000) && daemon_.waitForReadyRead(60'000)) {
            address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        }
    }
    ~PrivateSessionBus() {
        QDBusConnection::disconnectFromBus(probeName);
        daemon_.terminate();
        if (!daemon_.waitForFinished(5000)) {
            daemon_.kill();
            daemon_.waitForFinished(5000);
        }
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    const QString& address() const { return address_; }
    QDBusConnection connection() const {
        return QDBusConnection::connectToBus(address_, probeName);
    }

  private:
    static constexpr const char* probeName = "ordax-stop-probe";
    QProcess daemon_;
    QString address_;
};

struct StopCase {
    const char* name;
    FanPath path;
    Hold hold;
    int signal;
};

class OrdaxProgramStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(OrdaxProgramStopTest, AStopSignalHandsEveryFanBackAndTheProgramExitsWithStatusZero) {
    const StopCase& c = GetParam();
    test::SimulatedHardware machine;
    test::TemporaryDirectory folder;
    std::optional<test::FanControlHelperProcess> helper;
    const std::filesystem::path services = startHelperFor(c.path, helper, folder);
    PrivateSessionBus bus;
    if (bus.address().isEmpty()) {
        GTEST_SKIP() << "needs dbus-daemon";
    }

    const QString settingsPath =
        QString::fromStdString((folder / "config" / "Ordax" / "Ordax.conf").string());
    if (c.hold == Hold::performanceMode) {
        QSettings settings(settingsPath, QSettings::IniFormat);
        settings.setValue(AppRuntime::modeKey, QStringLiteral("performance"));
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
    environment.insert("HOME", QString::fromStdString(folder.path().string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((folder / "config").string()));
    environment.insert("XDG_DATA_HOME", QString::fromStdString((folder / "data").string()));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(folder.path().string()));
    environment.insert("ORDAX_HWSIM_SOCKET", QString::fromStdString(machine.socketPath()));
    environment.insert("ORDAX_XPC_DIR", QString::fromStdString(services.string()));
    // A fresh font cache would be built first, which alone outlasts a launch on a busy machine.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (!cache.isEmpty()) {
        environment.insert("XDG_CACHE_HOME", cache);
    }
    // Mesa's libraries are unloaded with the last GL context and leave what
    // they allocated unreachable, under an address the leak checker can no
    // longer name; the exit status here is the program's own. Its objects are
    // checked for leaks by the tests that build them in this process.
    const QString sanitizerOptions = environment.value("ASAN_OPTIONS");
    environment.insert("ASAN_OPTIONS", sanitizerOptions.isEmpty()
                                           ? QStringLiteral("detect_leaks=0")
                                           : sanitizerOptions + QStringLiteral(":detect_leaks=0"));
    QStringList arguments{QString::fromLatin1(flagOf(c.path))};
    if (c.hold == Hold::cooldown) {
        arguments << QStringLiteral("--allow-external-control");
    }

    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(ORDAX_APP_PROGRAM), arguments);
    ASSERT_TRUE(program.waitForStarted(10'000));

    // Held: every fan manual on the machine. The cooldown request is repeated
    // until it is heard, as the program starts listening some time after it starts.
    SMCFanService observer(std::make_shared<SMCBridge>());
    QDBusConnection sender = bus.connection();
    QElapsedTimer sinceRequest;
    const bool held = waitUntil(
        [&] {
            if (program.state() != QProcess::Running) {
                return true;
            }
            if (c.hold == Hold::cooldown &&
                (!sinceRequest.isValid() || sinceRequest.elapsed() > 500)) {
                sender.send(cooldownOn());
                sinceRequest.start();
            }
            return everyFan(observer, true);
        },
        120'000);
    ASSERT_EQ(program.state(), QProcess::Running)
        << "the program ended early: " << program.readAllStandardError().toStdString();
    ASSERT_TRUE(held) << "the program never took the fans";

    ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), c.signal), 0);
    ASSERT_TRUE(program.waitForFinished(60'000)) << "still running after the signal";
    if (c.signal == SIGKILL) {
        // Nothing runs in a killed program: the helper hands the fans back once
        // the connection drops.
        EXPECT_EQ(program.exitStatus(), QProcess::CrashExit);
        EXPECT_TRUE(waitUntil([&] { return everyFan(observer, false); }, 30'000))
            << "a fan is still under manual control";
        return;
    }
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    // Read at once: no helper hand-back on a dropped connection is waited for.
    EXPECT_TRUE(everyFan(observer, false)) << "a fan is still under manual control";
    if (c.hold == Hold::performanceMode) {
        EXPECT_EQ(QSettings(settingsPath, QSettings::IniFormat).value(AppRuntime::modeKey),
                  QStringLiteral("performance"))
            << "the mode is kept for the next launch";
    }
}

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
    const test::ScopedEnvironmentValue serviceDirectory("ORDAX_XPC_DIR", services.string());
    AppRuntime::persistMode(settings_, ControlMode::performance);
    auto runtime = start({"Ordax", flagOf(c.path)}, QDBusConnection::sessionBus(), QString(),
                         std::make_shared<ProductCoreFactory>());
    AppLifecycleController lifecycle(settings_);
    lifecycle.configure(*runtime);

    SMCFanService observer(std::make_shared<SMCBridge>());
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
    ASSERT_NE(quit, nullptr);
    EXPECT_EQ(lifecycle.statusMenu().actions().back(), quit) << "Quit is the menu's last entry";
    QTimer::singleShot(0, quit, &QAction::trigger);
    EXPECT_EQ(QCoreApplication::exec(), 0);

    // As the program leaves its event loop: its objects go.
    runtime.reset();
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
