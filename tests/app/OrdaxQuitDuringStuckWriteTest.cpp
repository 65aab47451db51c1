// Ordax told to stop while the helper is caught inside one of its fan writes, against the real
// programs: Ordax drives the fans in Quiet through the helper; the simulated machine holds the
// helper's next write; Ordax gets SIGTERM meanwhile and ends. The helper's call gives up on the
// stuck write, the connection's end hands the fans back, and only then does the machine let the
// write go: it lands on fans that nobody holds any more, and they must not stay manual.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <memory>
#include <string>
#include <vector>

#include "AppRuntimeHarness.hpp"
#include "BuildPaths.hpp"
#include "MachineFanModes.hpp"
#include "OrdaxProgram.hpp"
#include "app/AppRuntime.hpp"
#include "support/SimulatedHardware.hpp"

namespace ordax {
namespace {

using test::FanModes;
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

// One case's programs: a simulated machine, the helper that reaches it, a session bus and Ordax
// launched in Quiet.
class StuckWriteRun {
  public:
    explicit StuckWriteRun(const StuckWriteCase& c) : case_(c), started_(test::FanPath::helper) {
        test::giveDefaultSignals(program_);
    }
    ~StuckWriteRun() {
        // A write still held would keep the helper waiting.
        try {
            if (started_.machine.isHoldingWrite()) {
                started_.machine.releaseHeldWrite();
            }
        } catch (const std::exception&) {
        }
        test::PrivateSessionBus::stop(program_);
    }
    StuckWriteRun(const StuckWriteRun&) = delete;
    StuckWriteRun& operator=(const StuckWriteRun&) = delete;

    bool hasBus() const { return started_.hasBus(); }
    const char* name() const { return case_.name; }
    test::SimulatedHardware& machine() { return started_.machine; }
    FanModes modes() { return test::fanModesOf(started_.machine); }
    bool running() const { return program_.state() == QProcess::Running; }
    std::string output() { return program_.readAllStandardError().toStdString(); }

    bool launchInQuiet() {
        QSettings(
            QString::fromStdString((started_.folder / "config" / "Ordax" / "Ordax.conf").string()),
            QSettings::IniFormat)
            .setValue(AppRuntime::modeKey, QStringLiteral("quiet"));
        program_.setProcessEnvironment(started_.environment);
        QStringList arguments;
        if (case_.flag != nullptr) {
            arguments << QString::fromLatin1(case_.flag);
        }
        program_.start(test::ordaxProgram(), arguments);
        return program_.waitForStarted(10'000);
    }

    // Sends SIGTERM and waits for the program to end; false when it did not.
    bool stop() {
        program_.terminate();
        return program_.waitForFinished(60'000);
    }
    bool exitedNormally() const { return program_.exitStatus() == QProcess::NormalExit; }
    int exitCode() const { return program_.exitCode(); }

    void release() {
        started_.machine.releaseHeldWrite();
        sinceRelease_.start();
    }
    qint64 sinceRelease() const { return sinceRelease_.elapsed(); }

    // What the reads after the release showed.
    test::AutomaticFansWatch watch{kRecoveryBoundMs};
    // Whether the helper asked the machine anything after Ordax ended, and whether every fan read
    // automatic, before the stuck write was let go.
    bool helperGaveUp = false;
    bool handedBackWhileStuck = false;

    void read() { watch.read(sinceRelease(), modes()); }

  private:
    StuckWriteCase case_;
    test::ProgramOnTheMachine started_;
    QProcess program_;
    QElapsedTimer sinceRelease_;
};

// Ends the runs last to first: each machine points this process at itself while it lives, and
// gives the place back that it found.
struct StuckWriteRuns {
    std::vector<std::unique_ptr<StuckWriteRun>> all;
    ~StuckWriteRuns() {
        while (!all.empty()) {
            all.pop_back();
        }
    }
};

// Both cases at once, each with programs of its own, so that the minute of watching is spent once.
TEST(OrdaxQuitDuringStuckWriteTest, AWriteThatLandsAfterOrdaxQuitLeavesNoFanManual) {
    StuckWriteRuns runs;
    for (const StuckWriteCase& c : kCases) {
        runs.all.push_back(std::make_unique<StuckWriteRun>(c));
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
        ASSERT_TRUE(run->stop()) << "Ordax did not end after SIGTERM: " << run->output();
        EXPECT_TRUE(run->exitedNormally()) << run->output();
        EXPECT_EQ(run->exitCode(), 0) << run->output();
        // The write is let go once the helper has given up on it, so that it lands after the
        // hand-back of the ended connection. Ordax is gone and this test reads nothing meanwhile,
        // so any request that reaches the machine now is the helper's, and every one of them
        // waits for the stuck call to return. A helper that asks nothing more is given long
        // enough to have given up (its call to the machine does after 5 s).
        const std::int64_t asked = run->machine().requestCounts().received;
        run->helperGaveUp =
            waitSampling([&] { return run->machine().requestCounts().received > asked; }, 30'000);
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
        const test::AutomaticFansWatch& watch = run->watch;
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
