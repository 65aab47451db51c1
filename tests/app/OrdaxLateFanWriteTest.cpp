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
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <memory>
#include <string>
#include <vector>

#include "AppRuntimeHarness.hpp"
#include "HeldWriteRun.hpp"
#include "MachineFanModes.hpp"
#include "OrdaxProgram.hpp"
#include "app/ExternalControlListener.hpp"
#include "support/SimulatedHardware.hpp"

namespace ordax {
namespace {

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

// One case's programs, Ordax on the hybrid path and listening to other programs.
class LateWriteRun final : public test::HeldWriteRun {
  public:
    explicit LateWriteRun(const LateWriteCase& c)
        : HeldWriteRun(
              c.name, {QStringLiteral("--hybrid-fans"), QStringLiteral("--allow-external-control")},
              kRecoveryBoundMs),
          chosenMode_(QString::fromLatin1(c.chosenMode)) {}

    // Asks for the case's mode, again every second until the program has taken it (it starts
    // listening some time after it starts; asking for the mode it has changes nothing).
    void chooseModeUntilTaken() {
        if (savedMode() == chosenMode_) {
            return;
        }
        if (!sinceAsked_.isValid() || sinceAsked_.elapsed() > 1000) {
            started().bus.connection().send(setMode(chosenMode_));
            sinceAsked_.start();
        }
    }
    bool tookTheMode() const { return savedMode() == chosenMode_; }

  private:
    QString chosenMode_;
    QElapsedTimer sinceAsked_;
};

// Both cases at once, each with programs of its own, so that the minute of watching is spent once.
TEST(OrdaxLateFanWriteTest, AWriteThatLandsAfterTheHandBackLeavesNoFanManual) {
    test::HeldWriteRuns<LateWriteRun> runs;
    if (!runs.start(kCases)) {
        GTEST_SKIP() << "needs dbus-daemon";
    }
    runs.launchUntilDriving();
    if (HasFatalFailure()) {
        return;
    }

    runs.eachHolding([&](LateWriteRun& run) {
        // Chosen while the helper is stuck: its hand-back waits behind the stuck write and times
        // out. The write is let go once the fans were handed back on the local side, so that it
        // lands after that hand-back; a product that keeps the hand-back for the helper instead
        // is given long enough to have tried.
        const bool taken = waitSampling(
            [&] {
                run.chooseModeUntilTaken();
                return !run.running() || run.tookTheMode();
            },
            60'000);
        ASSERT_TRUE(run.running()) << "the program ended: " << run.output();
        ASSERT_TRUE(taken) << "the mode is " << run.savedMode().toStdString();
        run.handedBackWhileStuck = waitSampling([&] { return run.modes().every(false); }, 20'000);
        ASSERT_TRUE(run.machine().isHoldingWrite());
        run.release();
    });

    // Every fan automatic within the bound, and still a minute later.
    runs.watchUntil(kRecoveryBoundMs + kWatchedMs);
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
