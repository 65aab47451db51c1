#include "app/SingleInstance.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <atomic>
#include <memory>

#include "AppRuntimeHarness.hpp"
#include "QtTestApplication.hpp"
#include "app/AppLifecycleController.hpp"
#include "app/AppRuntime.hpp"
#include "app/DashboardWindow.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

// Each test claims a name of its own: test programs share one session bus.
QString uniqueServiceName() {
    static std::atomic<int> counter{0};
    return QStringLiteral("io.ordax.velquist.OrdaxTest.p%1.n%2")
        .arg(QCoreApplication::applicationPid())
        .arg(counter++);
}

// A second connection to the session bus stands for a second process.
QDBusConnection separateConnection() {
    static std::atomic<int> counter{0};
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                         QStringLiteral("ordax-second-%1").arg(counter++));
}

class SingleInstanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!QDBusConnection::sessionBus().isConnected()) {
            GTEST_SKIP() << "needs a session bus (run under dbus-run-session)";
        }
    }
};

TEST_F(SingleInstanceTest, TheFirstLaunchOwnsTheNameAndALaterOneAsksItToShowItsDashboard) {
    const QString name = uniqueServiceName();
    SingleInstance first(QDBusConnection::sessionBus(), name);
    QSignalSpy requests(&first, &SingleInstance::showDashboardRequested);
    ASSERT_EQ(first.claim(), SingleInstance::Claim::owner);
    EXPECT_EQ(first.claim(), SingleInstance::Claim::owner);

    SingleInstance second(separateConnection(), name);
    EXPECT_EQ(second.claim(), SingleInstance::Claim::taken);
    EXPECT_TRUE(second.askOwnerToShowDashboard());
    EXPECT_TRUE(test::waitUntil([&] { return requests.count() == 1; }));
}

TEST_F(SingleInstanceTest, TheNameIsFreeAgainOnceTheOwnerIsGone) {
    const QString name = uniqueServiceName();
    auto first = std::make_unique<SingleInstance>(QDBusConnection::sessionBus(), name);
    ASSERT_EQ(first->claim(), SingleInstance::Claim::owner);
    first.reset();
    SingleInstance next(separateConnection(), name);
    EXPECT_EQ(next.claim(), SingleInstance::Claim::owner);
}

TEST_F(SingleInstanceTest, AskingWhenNobodyOwnsTheNameFailsAndWithoutABusNothingIsClaimed) {
    SingleInstance lonely(separateConnection(), uniqueServiceName());
    EXPECT_FALSE(lonely.askOwnerToShowDashboard(1000));

    SingleInstance nowhere(QDBusConnection(QStringLiteral("ordax-never-connected")),
                           uniqueServiceName());
    EXPECT_EQ(nowhere.claim(), SingleInstance::Claim::unavailable);
    EXPECT_FALSE(nowhere.askOwnerToShowDashboard());
}

TEST_F(SingleInstanceTest, ASecondLaunchBringsBackTheHiddenDashboardWindow) {
    if (!test::hasRealDisplay()) {
        GTEST_SKIP() << "needs a display that shows windows";
    }
    test::RuntimeFixture fixture;
    auto runtime = fixture.start();
    {
        AppLifecycleController lifecycle(fixture.settings_);
        lifecycle.configure(*runtime);
        const QString name = uniqueServiceName();
        SingleInstance first(QDBusConnection::sessionBus(), name);
        ASSERT_EQ(first.claim(), SingleInstance::Claim::owner);
        QObject::connect(&first, &SingleInstance::showDashboardRequested, &lifecycle,
                         &AppLifecycleController::showDashboardWindow);
        lifecycle.showDashboardWindow();
        DashboardWindow* window = lifecycle.dashboardWindow();
        ASSERT_TRUE(test::waitUntil([&] { return window->isVisible(); }));
        window->close();
        ASSERT_FALSE(window->isVisible());

        SingleInstance second(separateConnection(), name);
        ASSERT_EQ(second.claim(), SingleInstance::Claim::taken);
        EXPECT_TRUE(second.askOwnerToShowDashboard());
        EXPECT_TRUE(test::waitUntil([&] { return window->isVisible(); }));
        EXPECT_EQ(lifecycle.dashboardWindow(), window);
    }
    test::settle(*runtime);
}

// The program itself, twice, on a bus of its own: the second launch finds the
// first and leaves with status 0 while the first keeps running.
TEST(OrdaxProgramTest, ASecondLaunchExitsWithStatusZeroAndTheFirstKeepsRunning) {
    test::TemporaryDirectory folder;
    QProcess bus;
    bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (!bus.waitForStarted(5000)) {
        GTEST_SKIP() << "needs dbus-daemon";
    }
    ASSERT_TRUE(bus.waitForReadyRead(5000));
    const QString address = QString::fromUtf8(bus.readLine()).trimmed();
    ASSERT_FALSE(address.isEmpty());

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DBUS_SESSION_BUS_ADDRESS", address);
    environment.insert("HOME", QString::fromStdString(folder.path().string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((folder / "config").string()));
    environment.insert("XDG_DATA_HOME", QString::fromStdString((folder / "data").string()));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(folder.path().string()));
    environment.insert("ORDAX_HWSIM_SOCKET",
                       QString::fromStdString((folder / "none.sock").string()));
    environment.insert("ORDAX_XPC_DIR", QString::fromStdString((folder / "xpc").string()));
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    // The font cache stays where it is: a fresh one would be built first, and
    // on a busy machine that alone takes longer than the launch.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (!cache.isEmpty()) {
        environment.insert("XDG_CACHE_HOME", cache);
    }

    const QStringList arguments{"--harness-simulated-fans"};
    QProcess first;
    first.setProcessEnvironment(environment);
    first.start(QStringLiteral(ORDAX_APP_PROGRAM), arguments);
    ASSERT_TRUE(first.waitForStarted(10'000));

    // The first owns the name once its bus connection is up.
    QDBusConnection probe = QDBusConnection::connectToBus(address, "ordax-program-probe");
    ASSERT_TRUE(probe.isConnected());
    const bool registered = test::waitUntil(
        [&] {
            return first.state() != QProcess::Running ||
                   probe.interface()
                       ->isServiceRegistered(SingleInstance::defaultServiceName)
                       .value();
        },
        120'000);
    ASSERT_EQ(first.state(), QProcess::Running)
        << "the first launch ended early: " << first.readAllStandardError().toStdString();
    ASSERT_TRUE(registered);

    QProcess second;
    second.setProcessEnvironment(environment);
    second.start(QStringLiteral(ORDAX_APP_PROGRAM), arguments);
    ASSERT_TRUE(second.waitForFinished(120'000))
        << "the second launch is still running: " << second.readAllStandardError().toStdString();
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);

    first.terminate();
    if (!first.waitForFinished(10'000)) {
        first.kill();
        first.waitForFinished(5000);
    }
    QDBusConnection::disconnectFromBus("ordax-program-probe");
    bus.terminate();
    if (!bus.waitForFinished(5000)) {
        bus.kill();
        bus.waitForFinished(5000);
    }
}

}  // namespace
}  // namespace ordax
