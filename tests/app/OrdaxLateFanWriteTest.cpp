// A fan write that Ordax gave up on, landing after Ordax handed the fans back, against the real
// programs: Ordax with --hybrid-fans drives the fans in Quiet through the helper; the helper is
// caught inside one of its writes (a write stuck in the simulated machine); the user hands the
// fans back meanwhile. The helper's hand-back waits behind the stuck write, times out, and the
// fans are handed back on the local side. When the machine lets the write go, it lands: a fan is
// manual again while Ordax says the system holds them, and it must not stay so.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AppRuntimeHarness.hpp"
#include "BuildPaths.hpp"
#include "MachineFanModes.hpp"
#include "OrdaxProgram.hpp"
#include "app/AppRuntime.hpp"
#include "app/ExternalControlListener.hpp"
#include "support/SimulatedHardware.hpp"
#include "telemetry_bridge/SMCBridge.hpp"
#include "telemetry_bridge/SMCFanService.hpp"

namespace ordax {
namespace {

using test::FanModes;
using test::fanModesOf;
using test::waitSampling;

// How soon every fan must be automatic again once the stuck write has landed, and how long after
// that it must stay so.
constexpr qint64 kRecoveryBoundMs = 5'000;
constexpr qint64 kWatchedMs = 60'000;

struct LateWriteCase {
    const char* name;
    // What the user chooses while the helper is stuck: both hand the fans to the system.
    const char* chosenMode;
};

// System, and Quiet Hybrid on a calm machine (stepped time stands still, so no takeover is due).
const LateWriteCase kCases[] = {
    {"System", "systemAuto"},
    {"QuietHybridWithNoTakeoverDue", "quietHybrid"},
};

QDBusMessage setMode(const QString& mode) {
    QDBusMessage signal = QDBusMessage::createSignal(ExternalControlListener::conventionalPath,
                                                     ExternalControlListener::interfaceName,
                                                     ExternalControlListener::memberName);
    signal << QStringLiteral("io.ordax.velquist.set-mode")
           << QVariantMap{{QStringLiteral("mode"), mode}};
    return signal;
}

// One case's programs: a simulated machine, the helper that reaches it, a session bus and Ordax
// on the hybrid path, launched in Quiet and listening to other programs.
class LateWriteRun {
  public:
    explicit LateWriteRun(const LateWriteCase& c) : case_(c), started_(test::FanPath::helper) {}
    ~LateWriteRun() {
        // A write still held would keep the helper, and with it Ordax's way out, waiting.
        try {
            if (started_.machine.isHoldingWrite()) {
                started_.machine.releaseHeldWrite();
            }
        } catch (const std::exception&) {
        }
        test::PrivateSessionBus::stop(program_);
    }
    LateWriteRun(const LateWriteRun&) = delete;
    LateWriteRun& operator=(const LateWriteRun&) = delete;

    bool hasBus() const { return started_.hasBus(); }
    const char* name() const { return case_.name; }
    test::SimulatedHardware& machine() { return started_.machine; }
    FanModes modes() { return fanModesOf(started_.machine); }
    bool running() const { return program_.state() == QProcess::Running; }
    std::string output() { return program_.readAllStandardError().toStdString(); }

    bool launchInQuiet() {
        QSettings(settingsPath(), QSettings::IniFormat)
            .setValue(AppRuntime::modeKey, QStringLiteral("quiet"));
        program_.setProcessEnvironment(started_.environment);
        program_.start(test::ordaxProgram(), {QStringLiteral("--hybrid-fans"),
                                              QStringLiteral("--allow-external-control")});
        return program_.waitForStarted(10'000);
    }

    QString savedMode() const {
        return QSettings(settingsPath(), QSettings::IniFormat)
            .value(AppRuntime::modeKey)
            .toString();
    }

    // Asks for the case's mode, again every second until the program has taken it (it starts
    // listening some time after it starts; asking for the mode it has changes nothing).
    void chooseModeUntilTaken() {
        const QString mode = QString::fromLatin1(case_.chosenMode);
        if (savedMode() == mode) {
            return;
        }
        if (!sinceAsked_.isValid() || sinceAsked_.elapsed() > 1000) {
            started_.bus.connection().send(setMode(mode));
            sinceAsked_.start();
        }
    }
    bool tookTheMode() const { return savedMode() == QString::fromLatin1(case_.chosenMode); }

    void release() {
        started_.machine.releaseHeldWrite();
        sinceRelease_.start();
    }
    bool released() const { return sinceRelease_.isValid(); }
    qint64 sinceRelease() const { return sinceRelease_.elapsed(); }

    // What the reads after the release showed.
    test::AutomaticFansWatch watch{kRecoveryBoundMs};
    // Whether every fan read automatic before the stuck write was let go.
    bool handedBackWhileStuck = false;

    void read() { watch.read(sinceRelease(), modes()); }

  private:
    QString settingsPath() const {
        return QString::fromStdString(
            (started_.folder / "config" / "Ordax" / "Ordax.conf").string());
    }

    LateWriteCase case_;
    test::ProgramOnTheMachine started_;
    QProcess program_;
    QElapsedTimer sinceAsked_;
    QElapsedTimer sinceRelease_;
};

// Ends the runs last to first: each machine points this process at itself while it lives, and
// gives the place back that it found.
struct LateWriteRuns {
    std::vector<std::unique_ptr<LateWriteRun>> all;
    ~LateWriteRuns() {
        while (!all.empty()) {
            all.pop_back();
        }
    }
};

// Both cases at once, each with programs of its own, so that the minute of watching is spent once.
TEST(OrdaxLateFanWriteTest, AWriteThatLandsAfterTheHandBackLeavesNoFanManual) {
    LateWriteRuns runs;
    for (const LateWriteCase& c : kCases) {
        runs.all.push_back(std::make_unique<LateWriteRun>(c));
        if (!runs.all.back()->hasBus()) {
            GTEST_SKIP() << "needs dbus-daemon";
        }
    }

    for (auto& run : runs.all) {
        ASSERT_TRUE(run->launchInQuiet()) << run->name();
    }
    for (auto& run : runs.all) {
        SCOPED_TRACE(run->name());
        const bool driven =
            waitSampling([&] { return !run->running() || run->modes().every(true); }, 120'000);
        ASSERT_TRUE(run->running()) << "the program ended early: " << run->output();
        ASSERT_TRUE(driven) << "Ordax never drove the fans in Quiet: " << run->modes().text();
    }

    for (auto& run : runs.all) {
        SCOPED_TRACE(run->name());
        // The helper's next switch of a fan to manual sticks in the machine.
        run->machine().holdNextWrite("FS! ");
        ASSERT_TRUE(waitSampling([&] { return run->machine().isHoldingWrite(); }, 60'000))
            << "the helper wrote no fan mode while Ordax drove the fans";
        // Chosen while the helper is stuck: its hand-back waits behind the stuck write and times
        // out. The write is let go once the fans were handed back on the local side, so that it
        // lands after that hand-back; a product that keeps the hand-back for the helper instead
        // is given long enough to have tried.
        const bool taken = waitSampling(
            [&] {
                run->chooseModeUntilTaken();
                return !run->running() || run->tookTheMode();
            },
            60'000);
        ASSERT_TRUE(run->running()) << "the program ended: " << run->output();
        ASSERT_TRUE(taken) << "the mode is " << run->savedMode().toStdString();
        run->handedBackWhileStuck = waitSampling([&] { return run->modes().every(false); }, 20'000);
        ASSERT_TRUE(run->machine().isHoldingWrite());
        run->release();
        // What the landed write did, before the next case takes its turn.
        run->read();
    }

    // Every fan automatic within the bound, and still a minute later.
    waitSampling(
        [&] {
            bool watching = false;
            for (auto& run : runs.all) {
                if (run->sinceRelease() <= kRecoveryBoundMs + kWatchedMs) {
                    run->read();
                    watching = true;
                }
            }
            return !watching;
        },
        3 * (kRecoveryBoundMs + kWatchedMs));
    for (auto& run : runs.all) {
        SCOPED_TRACE(run->name());
        EXPECT_TRUE(run->running()) << "the program ended: " << run->output();
        ASSERT_GE(run->watch.watchedReads, 2) << "the machine was not read after the bound";
        EXPECT_EQ(run->watch.readsNotAutomatic, 0)
            << run->watch.readsNotAutomatic << " of " << run->watch.watchedReads
            << " reads from 5 s to 65 s after the stuck write landed show a fan manual, the first "
            << run->watch.firstNotAutomatic.atMs << " ms after it ("
            << run->watch.firstNotAutomatic.modes.text() << "); Ordax took "
            << run->savedMode().toStdString() << " and had "
            << (run->handedBackWhileStuck ? "" : "not ")
            << "handed every fan back before the write landed; what the fans read:"
            << run->watch.timeline("the release");
        EXPECT_TRUE(run->watch.lastReadAutomatic) << "a fan is manual at the end of the watch";
    }
}

}  // namespace
}  // namespace ordax
