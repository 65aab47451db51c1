/*
 * Runs a real runtime on the session bus and checks both directions of its traffic: control
 * signals coming in and desktop notifications going out. For the first, a test posts signals from
 * separate connections to this process, and a witness on the same signal counts arrivals, so that
 * "nothing changed" is judged after delivery. For the second, the process itself plays the
 * notification service and records what the runtime shows. Delivery on the bus is asynchronous, so
 * state is read after a wait and, where the control loop is involved, after settling the runtime.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QAction>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QStringList>
#include <QVariantMap>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AppRuntimeHarness.hpp"
#include "app/AppRuntime.hpp"
#include "app/ExternalControlListener.hpp"
#include "control_loop/ControlLoopFailure.hpp"
#include "shared/ExternalControl.hpp"
#include "support/FanControlHelperProcess.hpp"
#include "support/ScopedEnvironmentValue.hpp"
#include "support/SimulatedHardware.hpp"
#include "telemetry_bridge/SMCBridge.hpp"
#include "telemetry_bridge/SMCFanService.hpp"

namespace ordax {
namespace {

using test::RuntimeFixture;
using test::settle;
using test::waitUntil;

// Tests of one process share the session bus with every other test process of
// the run: signals are sent to this process's own connection only, and the
// notification service each process plays has a name of its own.
QDBusConnection senderBus() {
    // Qt hands back the existing connection when a name is used twice, so the counter gives each
    // call a new one. D-Bus keeps the order of messages from one sender; a test that relies on
    // order must therefore keep a single connection.
    static int count = 0;
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                         QStringLiteral("sender-%1").arg(++count));
}

// Builds the signal in the shape the listener expects: the request's name, then a map with its
// values. The member can be changed to make a signal that differs in nothing else.
QDBusMessage postSignal(const QString& name, const QVariantMap& userInfo,
                        const char* member = ExternalControlListener::memberName) {
    // Addressed to the unique name of this process's own session connection, so other test
    // processes on the same bus don't receive it.
    QDBusMessage signal = QDBusMessage::createTargetedSignal(
        QDBusConnection::sessionBus().baseService(), ExternalControlListener::conventionalPath,
        ExternalControlListener::interfaceName, QString::fromLatin1(member));
    signal << name << userInfo;
    return signal;
}

void post(const std::string& name, const QVariantMap& userInfo) {
    // A successful send() means the message was queued, not that it arrived; callers wait for
    // delivery themselves. A failed assertion here ends this helper, not the test that called it.
    ASSERT_TRUE(senderBus().send(postSignal(QString::fromStdString(name), userInfo)));
}

QVariantMap entry(const char* key, const QVariant& value) {
    return QVariantMap{{QString::fromLatin1(key), value}};
}

class AppRuntimeBusTest : public ::testing::Test, protected RuntimeFixture {
  protected:
    void SetUp() override {
        // Skipping in SetUp() keeps the test body from running, but a derived SetUp() carries on
        // after this one returns and has to check IsSkipped() itself.
        if (!QDBusConnection::sessionBus().isConnected()) {
            GTEST_SKIP() << "no session bus (run under dbus-run-session)";
        }
    }

    // Every Post signal so far has reached this process once the witness has
    // seen `count` of them, whatever they carry; the runtime's listener sees
    // them at the same time.
    void waitForDelivered(int count) {
        ASSERT_TRUE(waitUntil([&] { return delivered_ >= count; }));
    }

    // The bus calls the action's slot for every Post signal; the slot takes
    // none of the signal's arguments, so none of them is read.
    QAction witness_;
    // Counts from the start of the test and is never reset, so a caller waits for a running total
    // and not for the number of its latest signals.
    int delivered_ = 0;
    // Connects while the fixture is being built, before a test can start a runtime or post. It
    // uses witness_ and delivered_, so it must stay declared after them. The empty service and
    // path match any sender and path, while the interface and member still have to fit.
    const bool witnessListens_ = [this] {
        QObject::connect(&witness_, &QAction::triggered, [this] { ++delivered_; });
        return QDBusConnection::sessionBus().connect(
            QString(), QString(), ExternalControlListener::interfaceName,
            ExternalControlListener::memberName, &witness_, SLOT(trigger()));
    }();
};

TEST_F(AppRuntimeBusTest, WithTheFlagASetModeSignalSwitchesTheLoopTheDashboardAndTheSetting) {
    // The flag is what opens this control path; the same signals sent without it are tested
    // further down.
    const auto runtime = start({"Ordax", "--allow-external-control"});
    ASSERT_TRUE(settle(*runtime));
    ASSERT_TRUE(runtime->observesExternalControl());
    EXPECT_EQ(runtime->eventRing().recent(160)[1].message,
              "External mode control enabled for this launch");

    post("io.ordax.velquist.set-mode", entry("mode", "quietHybrid"));
    // The control loop takes the new mode first; the runtime's own mode and the stored setting are
    // read after settling, since they may follow later.
    ASSERT_TRUE(
        waitUntil([&] { return runtime->controlLoop().mode() == ControlMode::quietHybrid; }));
    ASSERT_TRUE(settle(*runtime));
    EXPECT_EQ(runtime->mode(), ControlMode::quietHybrid);
    EXPECT_EQ(settings_.value(AppRuntime::modeKey).toString(), "quietHybrid");

    // Neither an unknown text, nor a number, nor a missing key, nor a payload of
    // another shape changes anything.
    post("io.ordax.velquist.set-mode", entry("mode", "Performance"));
    post("io.ordax.velquist.set-mode", entry("mode", 2));
    post("io.ordax.velquist.set-mode", entry("other", "performance"));
    // The name must match as a whole: this one merely starts with the name of a valid request.
    post("io.ordax.velquist.set-mode-extra", entry("mode", "performance"));
    QDBusMessage wrongShape = QDBusMessage::createTargetedSignal(
        QDBusConnection::sessionBus().baseService(), ExternalControlListener::conventionalPath,
        ExternalControlListener::interfaceName, ExternalControlListener::memberName);
    // Carries the mode as a bare text where the map belongs.
    wrongShape << QStringLiteral("io.ordax.velquist.set-mode") << QStringLiteral("performance");
    ASSERT_TRUE(senderBus().send(wrongShape));
    waitForDelivered(5);
    ASSERT_TRUE(settle(*runtime));
    EXPECT_EQ(runtime->controlLoop().mode(), ControlMode::quietHybrid);
    EXPECT_EQ(runtime->mode(), ControlMode::quietHybrid);
    EXPECT_EQ(settings_.value(AppRuntime::modeKey).toString(), "quietHybrid");
}

TEST_F(AppRuntimeBusTest, WithTheFlagTheCooldownPayloadSwitchesTheHold) {
    const auto runtime = start({"Ordax", "--allow-external-control"});
    ASSERT_TRUE(settle(*runtime));
    // Reads the hold from the control loop itself, so a case passes when the request got all the
    // way there and not just when it was received.
    const auto cooldown = [&] {
        return runtime->controlLoop().inspect().fans.externalCooldownMaxFansActive;
    };
    struct Case {
        const char* name;
        QVariantMap payload;
        bool expected;
    };
    // The first seven cases switch the hold on and off in turn, so a request that did nothing
    // would fail its case. The last two find it on and must leave it on: a missing value and a
    // value of an unusable kind both mean "enable".
    const std::vector<Case> cases = {
        {"text YES", entry("enabled", "YES"), true},
        {"text no", entry("enabled", "no"), false},
        {"Boolean true", entry("enabled", true), true},
        {"number 0", entry("enabled", 0), false},
        {"text true", entry("enabled", "true"), true},
        {"Boolean false", entry("enabled", false), false},
        {"number 1", entry("enabled", 1), true},
        {"missing key", entry("enable", false), true},
        {"a list", entry("enabled", QStringList{"no"}), true},
    };
    int posted = 0;
    for (const auto& c : cases) {
        post("io.ordax.velquist.set-cooldown", c.payload);
        // Waits for one more arrival per case, so that each payload is judged alone and not
        // together with the next one.
        waitForDelivered(++posted);
        ASSERT_TRUE(settle(*runtime));
        EXPECT_EQ(cooldown(), c.expected) << c.name;
    }
    EXPECT_EQ(runtime->mode(), ControlMode::systemAuto) << "the cooldown is no mode";
    // The hold lasts no longer than the process: it must leave no trace in the stored mode, which
    // would otherwise come back at the next launch.
    EXPECT_FALSE(settings_.contains(AppRuntime::modeKey));
}

TEST_F(AppRuntimeBusTest, WithoutTheFlagNeitherNotificationDoesAnything) {
    const auto runtime = start({"Ordax"});
    ASSERT_TRUE(settle(*runtime));
    EXPECT_FALSE(runtime->observesExternalControl());

    post("io.ordax.velquist.set-mode", entry("mode", "performance"));
    post("io.ordax.velquist.set-cooldown", entry("enabled", true));
    // Proves that both signals reached this process, so the unchanged state below comes from the
    // missing flag and not from signals still on their way.
    waitForDelivered(2);
    ASSERT_TRUE(settle(*runtime));

    EXPECT_EQ(runtime->controlLoop().mode(), ControlMode::systemAuto);
    EXPECT_FALSE(runtime->controlLoop().inspect().fans.externalCooldownMaxFansActive);
    EXPECT_FALSE(settings_.contains(AppRuntime::modeKey));
}

// Each payload crosses the bus, so the listener reads it as it arrives: straight
// from the message, not as a ready-made map.
TEST_F(AppRuntimeBusTest, OnlyTheOneEntryARequestNeedsIsReadAsJsonOfItsKind) {
    // Declared before the listener, whose callback adds to it by reference, so it's still there
    // for as long as the listener can call.
    std::vector<ExternalControlListener::Request> received;
    ExternalControlListener listener(QDBusConnection::sessionBus(),
                                     [&](const std::string& name, const Json& userInfo) {
                                         received.push_back({name, userInfo});
                                     });
    ASSERT_TRUE(listener.listening());
    QVariantMap many;
    // One number fewer than the limit, plus the mode, makes exactly the largest map allowed. The
    // extra "zz" sorts after "mode" in the map, so the wanted entry comes first and the payload
    // must still be refused for its size.
    for (int i = 0; i < ExternalControlListener::maxPayloadEntries - 1; ++i) {
        many.insert(QStringLiteral("k%1").arg(i), i);
    }
    many.insert(QStringLiteral("mode"), QStringLiteral("quiet"));
    QVariantMap tooMany = many;
    tooMany.insert(QStringLiteral("zz"), 0);
    const QString longest(ExternalControlListener::maxTextLength, QLatin1Char('q'));
    const QString setMode = QStringLiteral("io.ordax.velquist.set-mode");
    const QString setCooldown = QStringLiteral("io.ordax.velquist.set-cooldown");
    struct Case {
        const char* name;
        QDBusMessage signal;
        // Empty means the listener must not call back at all. That differs from an empty object,
        // which stands for an accepted request whose entry was missing.
        std::optional<Json> expected;
    };
    // A request keeps the single entry that belongs to its name: "mode" for set-mode, "enabled"
    // for set-cooldown, whatever else is in the map. A list isn't converted; it arrives as an
    // empty object under its key, so the receiver can tell "present but unusable" from "missing".
    // The two limits are tested on both sides, at the largest size allowed and one beyond it.
    const std::vector<Case> cases = {
        {"a text", postSignal(setMode, {{"mode", "quiet"}, {"other", 1}}), Json{{"mode", "quiet"}}},
        {"a Boolean", postSignal(setCooldown, {{"enabled", true}, {"mode", "x"}}),
         Json{{"enabled", true}}},
        {"a number", postSignal(setCooldown, entry("enabled", 3)), Json{{"enabled", 3}}},
        {"a fraction", postSignal(setCooldown, entry("enabled", 0.5)), Json{{"enabled", 0.5}}},
        {"a list", postSignal(setCooldown, entry("enabled", QStringList{"a"})),
         Json{{"enabled", Json::object()}}},
        {"no entry of its key", postSignal(setMode, entry("enabled", true)), Json::object()},
        {"as many entries as allowed", postSignal(setMode, many), Json{{"mode", "quiet"}}},
        {"one entry too many", postSignal(setMode, tooMany), std::nullopt},
        {"as long a text as allowed", postSignal(setMode, entry("mode", longest)),
         Json{{"mode", longest.toStdString()}}},
        {"a text too long", postSignal(setMode, entry("mode", longest + QLatin1Char('q'))),
         std::nullopt},
        {"another name",
         postSignal(QStringLiteral("io.ordax.velquist.set-modes"), entry("mode", "quiet")),
         std::nullopt},
    };
    for (const auto& c : cases) {
        received.clear();
        // The witness counts across all cases, so each one waits for a single arrival beyond the
        // count it started with.
        const int before = delivered_;
        ASSERT_TRUE(QDBusConnection::sessionBus().send(c.signal)) << c.name;
        waitForDelivered(before + 1);
        // A refused signal produces no callback to wait for; the witness's count is what says it
        // has arrived and been passed over.
        if (!c.expected) {
            EXPECT_TRUE(received.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(received.size(), 1u) << c.name;
        EXPECT_EQ(received[0].name, c.signal.arguments()[0].toString().toStdString()) << c.name;
        EXPECT_EQ(received[0].userInfo, *c.expected) << c.name;
    }
}

// Any process of the user may post; what it posts must not hold up the main
// thread, and the last of a flood of requests is what holds.
TEST_F(AppRuntimeBusTest, HugePayloadsAreDroppedAndAFloodEndsWithItsLastRequest) {
    const auto runtime = start({"Ordax", "--allow-external-control"});
    ASSERT_TRUE(settle(*runtime));
    // A single connection for the whole test, because the outcome depends on the requests arriving
    // in the order they were sent.
    QDBusConnection sender = senderBus();
    QVariantMap hundredThousand;
    for (int i = 0; i < 100'000; ++i) {
        hundredThousand.insert(QStringLiteral("key%1").arg(i), i);
    }
    // Each oversized request asks for performance mode, so acting on one of them would show up as
    // a change from the system's automatic mode.
    hundredThousand.insert(QStringLiteral("mode"), QStringLiteral("performance"));
    const QString megabyte(1 << 20, QLatin1Char('q'));
    int sent = 0;
    // A valid request under another member name. The witness doesn't listen for that member
    // either, so this one isn't added to the number of signals waited for.
    ASSERT_TRUE(sender.send(postSignal(QStringLiteral("io.ordax.velquist.set-mode"),
                                       entry("mode", "performance"), "Posted")));
    for (const QDBusMessage& ignored :
         {postSignal(QStringLiteral("io.ordax.velquist.set-mode"), hundredThousand),
          postSignal(QStringLiteral("io.ordax.velquist.set-mode"), entry("mode", megabyte)),
          postSignal(megabyte, entry("mode", "performance"))}) {
        ASSERT_TRUE(sender.send(ignored));
        ++sent;
    }
    waitForDelivered(sent);
    ASSERT_TRUE(settle(*runtime));
    EXPECT_EQ(runtime->controlLoop().mode(), ControlMode::systemAuto);
    EXPECT_FALSE(settings_.contains(AppRuntime::modeKey));

    // 10,000 requests from one sender arrive in order: modes and cooldowns
    // interleaved, ending with performance and the cooldown on.
    const std::vector<ControlMode> modes{ControlMode::quiet, ControlMode::quietHybrid,
                                         ControlMode::systemAuto, ControlMode::performance};
    constexpr int floodSize = 10'000;
    for (int i = 0; i < floodSize; ++i) {
        // Even numbers set a mode, odd ones the cooldown. The last mode comes at i = 9998: 4999 %
        // 4 = 3, which is performance. The last cooldown comes at i = 9999: 4999 is odd, so it's
        // switched on.
        const QDBusMessage signal =
            i % 2 == 0 ? postSignal(QStringLiteral("io.ordax.velquist.set-mode"),
                                    entry("mode",
                                          QString::fromLatin1(toString(modes[(i / 2) % 4]).data())))
                       : postSignal(QStringLiteral("io.ordax.velquist.set-cooldown"),
                                    entry("enabled", (i / 2) % 2 != 0));
        ASSERT_TRUE(sender.send(signal));
    }
    // This state already occurs early in the flood, after i = 6 and i = 7, so reaching it doesn't
    // prove the end was reached. That's why the test then waits for the full count, settles and
    // checks once more.
    ASSERT_TRUE(waitUntil(
        [&] {
            return runtime->controlLoop().mode() == ControlMode::performance &&
                   runtime->controlLoop().inspect().fans.externalCooldownMaxFansActive &&
                   runtime->mode() == ControlMode::performance;
        },
        30'000));
    waitForDelivered(sent + floodSize);
    ASSERT_TRUE(settle(*runtime));
    EXPECT_EQ(runtime->controlLoop().mode(), ControlMode::performance);
    EXPECT_TRUE(runtime->controlLoop().inspect().fans.externalCooldownMaxFansActive);
    EXPECT_EQ(settings_.value(AppRuntime::modeKey).toString(), "performance");
}

// Plays the desktop's notification service on a connection of its own.
class FakeNotificationService final : public QDBusVirtualObject {
  public:
    // What one notification carried, reduced to the fields the tests compare.
    struct Shown {
        QString title;
        QString body;
        bool silent = false;
    };

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Asking for the service's capabilities is the runtime's way of asking for permission to
        // notify, so the tests count these calls.
        if (message.member() == QStringLiteral("GetCapabilities")) {
            ++capabilityQueries;
            connection.send(message.createReply(QVariant(QStringList{"body"})));
            return true;
        }
        if (message.member() == QStringLiteral("Notify")) {
            const QVariantList arguments = message.arguments();
            Shown shown;
            shown.title = arguments.value(3).toString();
            shown.body = arguments.value(4).toString();
            // The hints travel as a nested map that Qt leaves packed in a QDBusArgument, hence the
            // cast. value() gives an empty variant for an index that isn't there, so a short call
            // yields empty fields and doesn't crash.
            const auto hints = qdbus_cast<QVariantMap>(arguments.value(6));
            shown.silent = hints.value(QStringLiteral("suppress-sound")).toBool();
            notifications.push_back(shown);
            // The notification is recorded before the reply and its id is the new count, so the
            // first one gets 1 and no notification gets 0.
            connection.send(message.createReply(QVariant(static_cast<uint>(notifications.size()))));
            return true;
        }
        // Tells Qt that the call wasn't handled here, so that Qt answers the caller with an error.
        return false;
    }

    int capabilityQueries = 0;
    std::vector<Shown> notifications;
};

// This process plays the desktop's notification service under a name of its own.
class NotificationServiceTest : public AppRuntimeBusTest {
  protected:
    void SetUp() override {
        AppRuntimeBusTest::SetUp();
        // The base class may have skipped the test, which ends its SetUp() but not this one;
        // without this check the registrations below would run with no bus.
        if (IsSkipped()) {
            return;
        }
        ASSERT_TRUE(service_.isConnected());
        // The name and the object have to be in place before a runtime starts, since its first
        // notification goes straight to them.
        ASSERT_TRUE(service_.registerService(serviceName_));
        ASSERT_TRUE(
            service_.registerVirtualObject(NotificationCoordinator::notificationsPath, &fake_));
    }

    void TearDown() override {
        // The runtime goes first, while the service it talks to can still answer.
        runtime_.reset();
        // GoogleTest calls TearDown() after a skipped SetUp() too, hence the check. Qt keeps a
        // named connection for the life of the process and gives it to the next test again, so a
        // registration left behind would block the next one and point to a destroyed fake.
        if (service_.isConnected()) {
            service_.unregisterObject(NotificationCoordinator::notificationsPath);
            service_.unregisterService(serviceName_);
        }
    }

    std::size_t shownWithTitle(const QString& title) const {
        return static_cast<std::size_t>(std::count_if(
            fake_.notifications.begin(), fake_.notifications.end(),
            [&](const FakeNotificationService::Shown& shown) { return shown.title == title; }));
    }

    // The process id keeps test processes on one bus from taking each other's name. The letter
    // before it is needed because no part of a D-Bus name may begin with a digit.
    QString serviceName_ = QStringLiteral("io.ordax.test.Notifications.p%1").arg(::getpid());
    QDBusConnection service_ =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("notifications"));
    FakeNotificationService fake_;
    std::unique_ptr<AppRuntime> runtime_;
};

class AlertNotificationTest : public NotificationServiceTest {
  protected:
    void SetUp() override {
        NotificationServiceTest::SetUp();
        // Besides a skip, a failed assertion in the base class also has to stop this function,
        // since that too returns from the base SetUp() alone.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Gives the runtime the fake service's name, so its notices come here and not to the
        // desktop of whoever runs the tests.
        runtime_ = start({"Ordax"}, QDBusConnection::sessionBus(), serviceName_);
        ASSERT_TRUE(settle(*runtime_));
    }

    RuntimeEvent event(const std::string& message) const {
        // Each call makes a new random id, so two events with the same text still count as two. To
        // repeat an event, a test passes the same object again.
        return RuntimeEvent{Uuid::random(), factory_->clock_->now(), message, EventLevel::warning,
                            RuntimeEventType::generic};
    }

    void expectShown(std::size_t count) {
        // Waits for at least this many and then demands exactly this many, so a surplus notice
        // that has already arrived fails the test.
        ASSERT_TRUE(waitUntil([&] { return fake_.notifications.size() >= count; }));
        ASSERT_EQ(fake_.notifications.size(), count);
    }
};

TEST_F(AlertNotificationTest, EachAlertShowsItsTitleAndBodyWithoutSound) {
    runtime_->handleAlerts(
        event("Entering monitor+alert fallback; releasing fan control (helper write failed)"));
    // Waiting after each alert fixes the order of arrival, which the indexes further down rely on.
    expectShown(1);
    runtime_->handleAlerts(
        event("Fan telemetry degraded; using last known fan readings while "
              "retrying helper (read timed out)"));
    expectShown(2);
    runtime_->setMode(ControlMode::quietHybrid);
    ASSERT_TRUE(settle(*runtime_));
    // The text names Performance, but Quiet Hybrid is in force. The notice must take the mode from
    // the runtime and not from the message.
    runtime_->handleAlerts(event("Repeated boundary pressure while in Performance mode"));
    expectShown(3);

    EXPECT_EQ(fake_.notifications[0].title, "Ordax fallback mode");
    EXPECT_EQ(fake_.notifications[0].body,
              "Fan control released to system auto: helper write failed");
    EXPECT_EQ(fake_.notifications[1].title, "Ordax fan telemetry degraded");
    EXPECT_EQ(fake_.notifications[1].body,
              "Continuing with last known fan readings while retrying the helper.");
    EXPECT_EQ(fake_.notifications[2].title, "Ordax boundary warning");
    EXPECT_EQ(fake_.notifications[2].body,
              "Repeated boundary pressure detected while Quiet Hybrid was active.");
    for (const auto& shown : fake_.notifications) {
        EXPECT_TRUE(shown.silent);
    }
    EXPECT_EQ(fake_.capabilityQueries, 1) << "permission is asked once per process";
}

TEST_F(AlertNotificationTest, AnEventIsLookedAtOnceAndOnlyMatchingEventsAskForPermission) {
    const RuntimeEvent quiet = event("Mode changed to Quiet");
    // A message that matches no alert mustn't lead to a permission request; the same goes for a
    // tick without an event.
    runtime_->handleAlerts(quiet);
    runtime_->handleAlerts(std::nullopt);
    EXPECT_FALSE(runtime_->notifications().authorizationRequested());

    // One text that fits two alerts: both are shown, the fallback first. Passing the same event a
    // second time adds nothing, so the count stays at two.
    const RuntimeEvent both =
        event("Fan telemetry degraded while in monitor+alert fallback (no helper)");
    runtime_->handleAlerts(both);
    runtime_->handleAlerts(both);
    expectShown(2);
    EXPECT_EQ(fake_.notifications[0].title, "Ordax fallback mode");
    EXPECT_EQ(fake_.notifications[1].title, "Ordax fan telemetry degraded");

    runtime_->handleAlerts(quiet);  // an older event again is a new one to look at
    // Two notices and several events later there's still a single request for permission.
    ASSERT_TRUE(waitUntil([&] { return fake_.capabilityQueries == 1; }));
    EXPECT_EQ(fake_.notifications.size(), 2u);
    EXPECT_TRUE(runtime_->notifications().authorizationRequested());
}

// The notice names who drives the fans: in quiet hybrid the end of the
// fallback gives them to the system, and no path needs a helper to be there.
TEST_F(AlertNotificationTest, TheEndOfTheFallbackIsToldWithTheModeInForceAndWhoDrivesTheFans) {
    struct Case {
        ControlMode mode;
        std::string_view event;
        const char* body;
    };
    const Case cases[] = {
        {ControlMode::performance, kFanControlResumed,
         "The fans answer again; Ordax controls the fans in Performance mode again."},
        {ControlMode::quietHybrid, kFanControlResumedToSystem,
         "The fans answer again; Ordax is back in Quiet Hybrid mode, with the system driving "
         "the fans."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        runtime_->setMode(c.mode);
        // The notice names the mode in force, so the change has to be complete before the event is
        // handled.
        ASSERT_TRUE(settle(*runtime_));
        // Notices add up over the cases, so each case expects one more than it found.
        const std::size_t before = fake_.notifications.size();
        runtime_->handleAlerts(event(std::string(c.event)));
        expectShown(before + 1);
        EXPECT_EQ(fake_.notifications.back().title, "Ordax fan control resumed");
        EXPECT_EQ(fake_.notifications.back().body, c.body);
        EXPECT_TRUE(fake_.notifications.back().silent);
    }
}

// The service and the desktop session start in either order: a runtime
// started in performance mode before the helper listens falls back, takes the
// fans once the helper is there, and tells the user once of each.
TEST_F(NotificationServiceTest, ARuntimeStartedBeforeTheHelperTakesTheFansOnceItListens) {
    // Declared before the helper and therefore destroyed after it, so the simulated machine is
    // there for as long as something may drive it.
    test::SimulatedHardware machine;
    test::FanControlHelperProcess helper;
    // Leaves the helper's directory in place with nobody answering in it, which is the state of a
    // session that comes up before the service.
    ASSERT_TRUE(helper.signalAndWait(SIGKILL));
    // Set before the runtime starts, so that it looks for the helper in this test's directory; the
    // old value comes back at the end of the test.
    const test::ScopedEnvironmentValue serviceDirectory("ORDAX_XPC_DIR",
                                                        helper.directory().path.string());
    // The runtime goes before the helper and the machine it drives, however the test ends.
    struct EndRuntime {
        std::unique_ptr<AppRuntime>& runtime;
        // runtime_ belongs to the fixture and would otherwise live until TearDown(), after the
        // locals of this test are gone. Declared after them, this guard is destroyed first, even
        // when an assertion ends the test early.
        ~EndRuntime() { runtime.reset(); }
    } endRuntime{runtime_};
    // Stored before the start, so the runtime comes up in performance mode and wants the fans from
    // its first moment.
    AppRuntime::persistMode(settings_, ControlMode::performance);
    runtime_ = start({"Ordax", "--xpc-only-fans"}, QDBusConnection::sessionBus(), serviceName_,
                     std::make_shared<ProductCoreFactory>());
    // Lists the events for a failure message, so that a timeout shows how far the runtime got.
    const auto eventList = [&] {
        std::string list = "events:";
        for (const RuntimeEvent& event : runtime_->eventRing().snapshot()) {
            list += "\n  " + event.message;
        }
        return list;
    };
    const auto eventsStartingWith = [&](std::string_view start) {
        std::size_t count = 0;
        for (const RuntimeEvent& event : runtime_->eventRing().snapshot()) {
            // rfind() with position 0 tries the match at the start of the message and nowhere
            // else, which makes it a test for the prefix.
            count += event.message.rfind(start, 0) == 0 ? 1 : 0;
        }
        return count;
    };
    // The alert step looks only at the newest event of each tick, and the
    // runtime's start-up events come on their own time (the build identity
    // waits for the helper's answer): one of them may hide the fallback from
    // it. The helper starts once they are in, so nothing hides the resume.
    ASSERT_TRUE(waitUntil([&] {
        return eventsStartingWith("Entering monitor+alert fallback") == 1 &&
               eventsStartingWith("Startup build identity: ") == 1 &&
               eventsStartingWith("Adaptive predictor active: ") == 1;
    }));
    EXPECT_LE(shownWithTitle("Ordax fallback mode"), 1u);
    // The runtime wants the fans but has nobody to ask; this status must be seen before the helper
    // starts, or there would be nothing to recover from.
    EXPECT_EQ(runtime_->controlLoop().status(), ControlStatus::helperUnavailable);

    // Has a bridge of its own, so it sees the state of the simulated machine and not what the
    // runtime believes about it.
    SMCFanService observer(std::make_shared<SMCBridge>());
    const auto everyFanManual = [&] {
        const std::vector<FanLimits> fans = observer.readFans();
        // all_of() is true for an empty list, so a failed reading that returns no fans would pass
        // as "every fan manual" without the first check.
        return !fans.empty() && std::all_of(fans.begin(), fans.end(), [](const FanLimits& fan) {
            return fan.supportsManual;
        });
    };
    helper.start();
    // For the printed line alone; no limit is set on this time, since it varies with the load on
    // the machine.
    QElapsedTimer sinceListening;
    sinceListening.start();
    ASSERT_TRUE(waitUntil(everyFanManual)) << "the runtime never took the fans";
    std::printf("fans taken %lld ms after the helper listened\n",
                static_cast<long long>(sinceListening.elapsed()));
    // A trial whose write times out on a crowded machine is a failed retry, told
    // of nowhere: the next waits twice as long, up to a minute.
    constexpr int patienceThroughFailedTrials = 240'000;
    ASSERT_TRUE(waitUntil([&] { return shownWithTitle("Ordax fan control resumed") == 1; },
                          patienceThroughFailedTrials))
        << "status " << static_cast<int>(runtime_->controlLoop().status()) << ", fans "
        << (everyFanManual() ? "manual" : "not all manual") << "; " << eventList();
    // The machine shows a fan manual as soon as the helper wrote it; the loop names itself
    // holder once its write walk has come back, which may be a moment later.
    EXPECT_TRUE(waitUntil([&] {
        return runtime_->controlLoop().controlAuthorityState() == ControlAuthorityState::ordax;
    }));
    EXPECT_EQ(runtime_->controlLoop().status(), ControlStatus::manual);
    EXPECT_LE(shownWithTitle("Ordax fallback mode"), 1u);
    // Taking the fans back is one event, however many retries came before it.
    EXPECT_EQ(eventsStartingWith(kFanControlResumed), 1u) << eventList();

    // Ending the runtime while the helper still runs must give the fans back: none may be left in
    // manual mode. The guard's later reset then finds nothing to do.
    runtime_.reset();
    for (const FanLimits& fan : observer.readFans()) {
        EXPECT_FALSE(fan.supportsManual) << fan.fanID;
    }
}

TEST(FallbackAlertReasonTest, TheReasonIsInsideTheLastPairOfParentheses) {
    // The reason runs from the last "(" to the last ")". In "(a) (b)" that gives "b"; in the
    // nested text the last "(" is the inner one, so the result is "inner) tail". An empty pair
    // gives an empty reason. The general text is used when one of the two is missing or when the
    // last ")" comes before the last "(".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Entering monitor+alert fallback; releasing fan control (helper write failed)",
         "helper write failed"},
        {"Entering monitor+alert fallback (a) (b)", "b"},
        {"Entering monitor+alert fallback ()", ""},
        {"Entering monitor+alert fallback", "fan control path unavailable"},
        {"Entering monitor+alert fallback) (", "fan control path unavailable"},
        {"fallback (unclosed", "fan control path unavailable"},
        {"fallback closed) only", "fan control path unavailable"},
        {"nested (outer (inner) tail)", "inner) tail"},
    };
    for (const auto& [message, reason] : cases) {
        EXPECT_EQ(AppRuntime::fallbackAlertReason(message), reason) << message;
    }
}

}  // namespace
}  // namespace ordax
