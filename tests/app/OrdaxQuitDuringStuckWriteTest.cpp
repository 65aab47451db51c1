// Ordax told to stop while the helper is caught inside one of its fan writes, against the real
// programs: Ordax drives the fans in Quiet through the helper; the simulated machine holds the
// helper's next write; Ordax gets SIGTERM meanwhile and ends. The helper's call gives up on the
// stuck write, the connection's end hands the fans back, and only then does the machine let the
// write go: it lands on fans that nobody holds any more, and they must not stay manual.

#include <gtest/gtest.h>

#include <QProcess>
#include <QString>
#include <QStringList>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "AppRuntimeHarness.hpp"
#include "HeldWriteRun.hpp"
#include "MachineFanModes.hpp"
#include "OrdaxProgram.hpp"
#include "support/SimulatedHardware.hpp"

namespace ordax {
namespace {

using test::waitSampling;

// The helper's promise: every fan automatic within this long of the write landing, then for a
// minute on.
constexpr qint64 kRecoveryBoundMs = 12'000;
constexpr qint64 kWatchedMs = 60'000;

struct StuckWriteCase {
    const char* name;
    // The fan path's flag, if any.
    const char* flag;
};

// Through the helper alone, and with the local side free to write when the helper fails.
const StuckWriteCase kCases[] = {
    {"DefaultFanPath", nullptr},
    {"HybridFans", "--hybrid-fans"},
};

// One case's programs, Ordax on the case's fan path.
class StuckWriteRun final : public test::HeldWriteRun {
  public:
    explicit StuckWriteRun(const StuckWriteCase& c)
        : HeldWriteRun(c.name, argumentsOf(c), kRecoveryBoundMs) {}

    // Sends SIGTERM and waits for the program to end; false when it did not.
    bool stop() {
        program().terminate();
        return program().waitForFinished(60'000);
    }
    bool exitedNormally() { return program().exitStatus() == QProcess::NormalExit; }
    int exitCode() { return program().exitCode(); }

    // Whether the helper asked the machine anything after Ordax ended, before the stuck write was
    // let go.
    bool helperGaveUp = false;

  private:
    static QStringList argumentsOf(const StuckWriteCase& c) {
        QStringList arguments;
        if (c.flag != nullptr) {
            arguments << QString::fromLatin1(c.flag);
        }
        return arguments;
    }
};

// Both cases at once, each with programs of its own, so that the minute of watching is spent once.
TEST(OrdaxQuitDuringStuckWriteTest, AWriteThatLandsAfterOrdaxQuitLeavesNoFanManual) {
    test::HeldWriteRuns<StuckWriteRun> runs;
    if (!runs.start(kCases)) {
        GTEST_SKIP() << "needs dbus-daemon";
    }
    runs.launchUntilDriving();
    if (HasFatalFailure()) {
        return;
    }

    runs.eachHolding([&](StuckWriteRun& run) {
        ASSERT_TRUE(run.stop()) << "Ordax did not end after SIGTERM: " << run.output();
        EXPECT_TRUE(run.exitedNormally()) << run.output();
        EXPECT_EQ(run.exitCode(), 0) << run.output();
        // The write is let go once the helper has given up on it, so that it lands after the
        // hand-back of the ended connection. Ordax is gone and this test reads nothing meanwhile,
        // so any request that reaches the machine now is the helper's, and every one of them
        // waits for the stuck call to return. A helper that asks nothing more is given long
        // enough to have given up (its call to the machine does after 5 s).
        const std::int64_t asked = run.machine().requestCounts().received;
        run.helperGaveUp =
            waitSampling([&] { return run.machine().requestCounts().received > asked; }, 30'000);
        run.handedBackWhileStuck = waitSampling([&] { return run.modes().every(false); }, 20'000);
        ASSERT_TRUE(run.machine().isHoldingWrite());
        run.release();
    });

    // Every fan automatic within the bound, and still a minute later.
    runs.watchUntil(kRecoveryBoundMs + kWatchedMs);
    for (auto& run : runs.all) {
        SCOPED_TRACE(run->name());
        const test::AutomaticFansWatch& watch = run->watch;
        std::cout << run->name() << ", what the fans read:" << watch.timeline("the release")
                  << std::endl;
        ASSERT_GE(watch.watchedReads, 2) << "the machine was not read after the bound";
        EXPECT_EQ(watch.readsNotAutomatic, 0)
            << watch.readsNotAutomatic << " of " << watch.watchedReads
            << " reads from 12 s to 72 s after the stuck write landed show a fan manual, the "
               "first "
            << watch.firstNotAutomatic.atMs << " ms after it ("
            << watch.firstNotAutomatic.modes.text() << "); the helper had "
            << (run->helperGaveUp ? "" : "not ") << "given up on the write and every fan had "
            << (run->handedBackWhileStuck ? "" : "not ")
            << "read automatic before the write landed; what the fans read:"
            << watch.timeline("the release");
        EXPECT_TRUE(watch.lastReadAutomatic) << "a fan is manual at the end of the watch";
    }
}

}  // namespace
}  // namespace ordax
