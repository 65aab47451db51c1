/*
 * Checks that one SingleInstance at a time can own a name on the session bus, and that a later one
 * can ask that owner to show its dashboard. The fixture tests play both processes inside one
 * program: each side gets a bus connection of its own, and claim() must come first, since its
 * result decides whether there is anyone else to ask. The last test starts the real program twice
 * on a private bus instead. Tests skip themselves where the bus, the display or the bus daemon
 * they need is absent.
 */
#include "app/SingleInstance.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QSignalSpy>
#include <atomic>
#include <memory>

#include "AppRuntimeHarness.hpp"
#include "BuildPaths.hpp"
#include "OrdaxProgram.hpp"
#include "QtTestApplication.hpp"
#include "app/AppLifecycleController.hpp"
#include "app/AppRuntime.hpp"
#include "app/DashboardWindow.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

// Each test claims a name of its own: test programs share one session bus.
QString uniqueServiceName() {
    // The process id keeps programs that run at the same time apart, the counter keeps the tests
    // of one program apart: in process 4711 the first name ends in p4711.n0 and the next in
    // p4711.n1.
    static std::atomic<int> counter{0};
    return QStringLiteral("io.ordax.velquist.OrdaxTest.p%1.n%2")
        .arg(QCoreApplication::applicationPid())
        .arg(counter++);
}

// A second connection to the session bus stands for a second process.
QDBusConnection separateConnection() {
    static std::atomic<int> counter{0};
    // Qt files connections by name and hands back the existing one when a name is reused, so each
    // call needs a fresh name to get a really separate client of the bus.
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                         QStringLiteral("ordax-second-%1").arg(counter++));
}

// How long a launch that expects an answer waits for it. The owner answers
// from its event loop once it has shown its window; on a loaded machine under
// the sanitizers that has taken longer than the program's own five seconds.
constexpr int patientAnswerMilliseconds = 60'000;

// Skipping in SetUp keeps the test body from running at all, so the tests below may take a
// connected session bus for granted. OrdaxProgramTest stays outside this fixture because it starts
// a bus of its own.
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
    // Claiming again is harmless for the owner: it gets the same answer, not "taken" by itself.
    EXPECT_EQ(first.claim(), SingleInstance::Claim::owner);

    SingleInstance second(separateConnection(), name);
    EXPECT_EQ(second.claim(), SingleInstance::Claim::taken);
    EXPECT_TRUE(second.askOwnerToShowDashboard(patientAnswerMilliseconds));
    // The spy was attached before the ask, so the request is counted even if it is emitted before
    // the answer arrives; waiting covers the case where it comes later.
    EXPECT_TRUE(test::waitUntil([&] { return requests.count() == 1; }));
}

TEST_F(SingleInstanceTest, TheNameIsFreeAgainOnceTheOwnerIsGone) {
    const QString name = uniqueServiceName();
    auto first = std::make_unique<SingleInstance>(QDBusConnection::sessionBus(), name);
    ASSERT_EQ(first->claim(), SingleInstance::Claim::owner);
    // The process-wide session connection stays open here, so the name has to be released by the
    // destruction of the object and not by a connection closing.
    first.reset();
    SingleInstance next(separateConnection(), name);
    EXPECT_EQ(next.claim(), SingleInstance::Claim::owner);
}

TEST_F(SingleInstanceTest, AskingWhenNobodyOwnsTheNameFailsAndWithoutABusNothingIsClaimed) {
    SingleInstance lonely(separateConnection(), uniqueServiceName());
    EXPECT_FALSE(lonely.askOwnerToShowDashboard(1000));

    // This constructor only looks up a connection by name and opens nothing, so the object is
    // disconnected. The claim must then read "unavailable", which a caller can tell apart from
    // "taken", where an owner exists.
    SingleInstance nowhere(QDBusConnection(QStringLiteral("ordax-never-connected")),
                           uniqueServiceName());
    EXPECT_EQ(nowhere.claim(), SingleInstance::Claim::unavailable);
    EXPECT_FALSE(nowhere.askOwnerToShowDashboard());
}

// Owns a name on a connection of its own and takes every call without ever
// answering, as a stuck owner would.
class SilentOwner final : public QDBusVirtualObject {
  public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage&, const QDBusConnection&) override {
        ++calls;
        // True tells QtDBus that the message was dealt with, so it sends no error reply of its
        // own. With false the caller would get an error at once and the deadline would never be
        // reached.
        return true;
    }
    int calls = 0;
};

TEST_F(SingleInstanceTest, AnOwnerThatNeverAnswersEndsTheAskAtItsDeadline) {
    const QString name = uniqueServiceName();
    QDBusConnection ownerBus = separateConnection();
    SilentOwner owner;
    ASSERT_TRUE(ownerBus.registerService(name));
    ASSERT_TRUE(ownerBus.registerVirtualObject(SingleInstance::objectPath, &owner));

    SingleInstance second(separateConnection(), name);
    ASSERT_EQ(second.claim(), SingleInstance::Claim::taken);
    EXPECT_FALSE(second.askOwnerToShowDashboard(500));
    // One call in total: claim() sent nothing to the owner's object, and the ask was not repeated
    // after the deadline ran out.
    EXPECT_EQ(owner.calls, 1);
    // A named connection stays open after its handle goes out of scope, so the path and the name
    // are given back by hand while the owner object still exists.
    ownerBus.unregisterObject(SingleInstance::objectPath);
    ownerBus.unregisterService(name);
}

TEST_F(SingleInstanceTest, ASecondLaunchBringsBackTheHiddenDashboardWindow) {
    if (!test::hasRealDisplay()) {
        GTEST_SKIP() << "needs a display that shows windows";
    }
    test::RuntimeFixture fixture;
    auto runtime = fixture.start();
    {
        // The inner scope destroys both instances and the controller first, so the runtime they
        // work on is still there when it is settled below.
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
        // Closing must only hide the window: the pointer is used again below, and the last check
        // wants the same window back, not a newly made one.
        window->close();
        ASSERT_FALSE(window->isVisible());

        SingleInstance second(separateConnection(), name);
        ASSERT_EQ(second.claim(), SingleInstance::Claim::taken);
        EXPECT_TRUE(second.askOwnerToShowDashboard(patientAnswerMilliseconds));
        EXPECT_TRUE(test::waitUntil([&] { return window->isVisible(); }));
        EXPECT_EQ(lifecycle.dashboardWindow(), window);
    }
    test::settle(*runtime);
}

// The program itself, twice, on a bus of its own: the second launch finds the
// first and leaves with status 0 while the first keeps running.
TEST(OrdaxProgramTest, ASecondLaunchExitsWithStatusZeroAndTheFirstKeepsRunning) {
    test::TemporaryDirectory folder;
    test::PrivateSessionBus bus;
    const QString& address = bus.address();
    if (address.isEmpty()) {
        GTEST_SKIP() << "needs dbus-daemon";
    }
    QProcessEnvironment environment = test::ordaxProgramEnvironment(folder, address);
    // Both launches share this environment, and with it the bus address, which is how the second
    // can find the first. The offscreen platform lets them run without a display.
    environment.insert("QT_QPA_PLATFORM", "offscreen");

    const QStringList arguments{"--harness-simulated-fans"};
    QProcess first;
    first.setProcessEnvironment(environment);
    first.start(test::ordaxProgram(), arguments);
    ASSERT_TRUE(first.waitForStarted(10'000));

    // The first owns the name once its bus connection is up.
    QDBusConnection probe = QDBusConnection::connectToBus(address, "ordax-program-probe");
    ASSERT_TRUE(probe.isConnected());
    // The wait also ends when the first launch dies, so an early exit is reported at once instead
    // of after two minutes. That is why the state is asserted before the registration: its message
    // carries the program's error output.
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
    second.start(test::ordaxProgram(), arguments);
    ASSERT_TRUE(second.waitForFinished(120'000))
        << "the second launch is still running: " << second.readAllStandardError().toStdString();
    // An exit code means something only after a normal exit, so a crash is ruled out separately.
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);

    test::PrivateSessionBus::stop(first);
    QDBusConnection::disconnectFromBus("ordax-program-probe");
}

}  // namespace
}  // namespace ordax
