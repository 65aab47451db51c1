// Another program keeps a fan manual through a fan write of Ordax's that the machine holds,
// against the real programs. The other program (this process) keeps fan 1 manual: it looks at it
// about every second and sets it again whenever it finds it automatic, leaving its speed to
// whoever sets one. Ordax then takes the fans: its first fan-mode write reads the forced-mode mask
// with fan 1's bit set and writes it whole, and the machine holds that write past the link's limit
// (the helper's call gives up after 5 s) and carries it out 30 s after it came. Ordax is told to
// leave the fans meanwhile. Three ways, each with programs of its own:
//  - Ordax in System, another program's cooldown takes the fans and its end leaves them (a mode
//    chosen while the cooldown holds leaves it holding);
//  - Ordax in Quiet Hybrid on a calm machine (no takeover due), the user chooses Quiet, which
//    takes the fans, then System;
//  - the same through the helper only, with the helper killed as soon as the write is held and
//    started again at once (as its service manager does): nobody watches the write for Ordax
//    then, and nobody is told of its landing.
//
// Fan 1 was never Ordax's to hand back but for the write that carried its bit: over the 70 s from
// the hold it may be reset by the hand-back the user or the cooldown's end asked for (and by the
// new helper's hand-back at its start), and for the given-up write once by whoever watches it: the
// helper, or Ordax for a take its write in doubt may account for, and once more at the write's
// landing, which resets every fan. No more; every fan Ordax took is automatic once it has left
// them.

#include <gtest/gtest.h>
#include <signal.h>

#include <QDBusMessage>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppRuntimeHarness.hpp"
#include "CaptureStartKeys.hpp"
#include "CapturedRows.hpp"
#include "HeldWriteRun.hpp"
#include "MachineFanModes.hpp"
#include "OrdaxProgram.hpp"
#include "OtherFanProgram.hpp"
#include "PrivateDisplay.hpp"
#include "app/AppBuildInfo.hpp"
#include "app/ExternalControlListener.hpp"
#include "support/SimulatedHardware.hpp"

namespace ordax {
namespace {

namespace fs = std::filesystem;
using test::waitSampling;

// The other program's fan; the machine has two.
constexpr std::int64_t kKeptFan = 1;
// Where fan 1 is in a read of the fans.
constexpr std::size_t kKeptFanIndex = static_cast<std::size_t>(kKeptFan);
// How long after it came the held write is carried out, and how long from then the fans are
// watched; from kRecoveryBoundMs after the landing on, every fan Ordax took must read automatic.
constexpr qint64 kHeldMs = 30'000;
constexpr qint64 kWatchedFromTheHoldMs = 70'000;
constexpr qint64 kRecoveryBoundMs = 5'000;
// How often the other program looks at its fan.
constexpr qint64 kLookEveryMs = 1000;

QDBusMessage externalControl(const char* name, const QVariantMap& values) {
    QDBusMessage signal = QDBusMessage::createSignal(ExternalControlListener::conventionalPath,
                                                     ExternalControlListener::interfaceName,
                                                     ExternalControlListener::memberName);
    signal << QString::fromLatin1(name) << values;
    return signal;
}

enum class Taking { cooldownInSystem, quietThenSystem };

struct KeptFanCase {
    const char* name;
    Taking taking;
    // The fan path's flag; none is the path a user's launch takes.
    const char* fanFlag;
    bool killsTheHelper;
    // The resets of fan 1 allowed over the watch, as the header says.
    int mostResets;
};

const KeptFanCase kKeptFanCases[] = {
    // The cooldown's end or System, and the write: the helper's watch, or its told landing.
    {"CooldownOnThenOffInSystem", Taking::cooldownInSystem, nullptr, false, 2},
    {"QuietThenSystem", Taking::quietThenSystem, nullptr, false, 2},
    // The new helper's start, System, and Ordax's write in doubt: one take, and its landing.
    {"QuietThenSystemWithTheHelperKilled", Taking::quietThenSystem, "--xpc-only-fans", true, 4},
};

// What the run has come to; each step of the run moves it on when its condition is met.
enum class Stage { waitingForTheHold, leaving, landed, over };

// The programs: a simulated machine, the helper, a session bus, Ordax listening to other programs
// on a display of its own, and the other program.
class KeptFanRun final : public test::HeldWriteRun {
  public:
    explicit KeptFanRun(const KeptFanCase& c)
        : HeldWriteRun(c.name, argumentsOf(c), kRecoveryBoundMs),
          mostResets(c.mostResets),
          taking_(c.taking),
          killsTheHelper_(c.killsTheHelper),
          other_(machine(), kKeptFan, test::Keeping::manual) {}

    bool canRun() const { return hasBus() && !display_.name().isEmpty(); }

    bool launch() {
        return launchOnDisplayIn(taking_ == Taking::cooldownInSystem
                                     ? QStringLiteral("systemAuto")
                                     : QStringLiteral("quietHybrid"),
                                 display_.name());
    }
    // A capture storing rows: Ordax is up, and done with whatever it writes as it starts.
    bool settled() {
        return startKeys_.capturing(display_, test::captureRunning(database())) &&
               test::capturedRows(database()).size() >= 8;
    }

    // The other program takes its fan; from here on every other write the machine counts is Ordax's
    // or the helper's. Then the next write of the forced-mode mask is to be held.
    void otherProgramTakesItsFan() {
        before_ = machine().requestCounts().writes;
        other_.holdTheFan();
        sinceTaken_.start();
        sinceLook_.start();
        machine().holdNextWrite("FS! ");
    }

    // One read of the fans, the other program's look when its second has come, and the run's
    // next stage when its condition is met. False once the watch is over.
    bool step() {
        readTheFans();
        if (sinceLook_.elapsed() >= kLookEveryMs) {
            // The other program's look sees fan 1 too: a reset and the take that follows it fall
            // between two reads of the fans on a slow machine, never between a look and its take.
            if (const std::optional<test::HeldFanReading> seen = other_.read()) {
                noteTheKeptFan(seen->manual);
            }
            if (other_.holdTheFan()) {
                rewrites += 1;
                noteTheKeptFan(true);
            }
            sinceLook_.start();
        }
        if (stage_ == Stage::leaving && sinceHold() >= kHeldMs) {
            stillHeldAtTheRelease = machine().isHoldingWrite();
            release();
            landedAtMs_ = sinceTaken_.elapsed();
            stage_ = Stage::landed;
        }
        switch (stage_) {
            case Stage::waitingForTheHold:
                take();
                if (machine().isHoldingWrite()) {
                    holdCameAtMs_ = sinceTaken_.elapsed();
                    keptFanManualAtTheHold = keptFanManual(lastRead_);
                    masksWrittenBeforeTheHold = othersWrites()["FS! "];
                    if (killsTheHelper_) {
                        killTheHelperAndStartItAgain();
                    }
                    sinceAsked_.invalidate();
                    stage_ = Stage::leaving;
                }
                break;
            case Stage::leaving:
                leave();
                break;
            case Stage::landed:
                if (sinceHold() >= kWatchedFromTheHoldMs) {
                    stage_ = Stage::over;
                }
                break;
            case Stage::over:
                break;
        }
        return stage_ != Stage::over;
    }

    Stage stage() const { return stage_; }
    // The writes the machine carried out since the other program's first, but its own.
    test::WriteCounts othersWrites() {
        return test::othersWrites(before_, machine().requestCounts().writes, other_.own);
    }

    std::string timeline() const {
        std::string text;
        for (const test::AutomaticFansWatch::Reading& reading : changes_) {
            text += "\n  " + std::to_string(reading.atMs) + " ms: " + reading.modes.text();
        }
        return text + "\n  (ms after the other program took fan 1; the write was held from " +
               std::to_string(holdCameAtMs_) + " ms, carried out at " +
               std::to_string(landedAtMs_) + " ms)";
    }
    std::string resetTimes() const {
        std::string text;
        for (const qint64 at : resetsAtMs) {
            text += (text.empty() ? "" : ", ") + std::to_string(at) + " ms";
        }
        return text.empty() ? "none" : text;
    }

    // What the reads showed: fan 1 going from manual to automatic, when (ms after the other
    // program took it), the reads while the write was held and after it landed, and the reads
    // of Ordax's fans from the bound after the landing on, with those not automatic.
    std::vector<qint64> resetsAtMs;
    int readsWhileHeld = 0;
    int readsAfterTheLanding = 0;
    int readsOfOrdaxsFans = 0;
    int readsOfOrdaxsFansNotAutomatic = 0;
    std::string firstOfOrdaxsFansNotAutomatic;
    bool lastReadOfOrdaxsFansAutomatic = false;
    int rewrites = 0;
    bool keptFanManualAtTheHold = false;
    std::int64_t masksWrittenBeforeTheHold = 0;
    bool stillHeldAtTheRelease = false;
    // Whether Ordax was seen to take what it was told while the write was held: the mode the user
    // chose (the cooldown's end shows in nothing but the fans).
    bool toldWhileHeld = false;
    bool helperDied = true;
    const int mostResets;

  private:
    static QStringList argumentsOf(const KeptFanCase& c) {
        QStringList arguments{QStringLiteral("--allow-external-control")};
        if (c.fanFlag != nullptr) {
            arguments << QString::fromLatin1(c.fanFlag);
        }
        return arguments;
    }
    void killTheHelperAndStartItAgain() {
        helperDied = started().helper->signalAndWait(SIGKILL).has_value();
        // Each machine points this process at itself while it lives, and the last one made is
        // where a new program would go: the helper is sent to its own.
        const test::ScopedHwsimSocket here(machine().socketPath());
        started().helper->start();
    }
    static bool keptFanManual(const test::FanModes& modes) {
        return modes.manual.size() > kKeptFanIndex && modes.manual[kKeptFanIndex];
    }
    fs::path database() const {
        return started().folder / "data" / AppBuildInfo::applicationFolderName /
               AppBuildInfo::databaseFileName;
    }
    qint64 sinceHold() const { return sinceTaken_.elapsed() - holdCameAtMs_; }

    // What asks Ordax to take the fans, again every second until its write is held: Ordax listens
    // some time after it starts.
    void take() {
        if (taking_ == Taking::cooldownInSystem) {
            askEverySecond("io.ordax.velquist.set-cooldown", {{QStringLiteral("enabled"), true}});
        } else if (savedMode() != QStringLiteral("quiet")) {
            askEverySecond("io.ordax.velquist.set-mode",
                           {{QStringLiteral("mode"), QStringLiteral("quiet")}});
        }
    }
    // What asks Ordax to leave them, while the write is held: again every second, as a user's tool
    // might, the cooldown's end (asking again changes nothing), or System until it is taken.
    void leave() {
        if (taking_ == Taking::cooldownInSystem) {
            askEverySecond("io.ordax.velquist.set-cooldown", {{QStringLiteral("enabled"), false}});
            toldWhileHeld = true;
        } else if (savedMode() == QStringLiteral("systemAuto")) {
            toldWhileHeld = true;
        } else {
            askEverySecond("io.ordax.velquist.set-mode",
                           {{QStringLiteral("mode"), QStringLiteral("systemAuto")}});
        }
    }

    // One sight of fan 1, by a read of the fans or the other program's look: manual, then
    // automatic, is a reset.
    void noteTheKeptFan(bool manual) {
        if (keptFanLastSeenManual_ && !manual) {
            resetsAtMs.push_back(sinceTaken_.elapsed());
        }
        keptFanLastSeenManual_ = manual;
    }

    void readTheFans() {
        const test::FanModes now = modes();
        const qint64 at = sinceTaken_.elapsed();
        if (changes_.empty() || changes_.back().modes != now) {
            changes_.push_back({at, now});
        }
        if (now.manual.size() > kKeptFanIndex) {
            noteTheKeptFan(now.manual[kKeptFanIndex]);
        }
        if (!now.manual.empty()) {
            lastRead_ = now;
        }
        if (stage_ == Stage::leaving) {
            readsWhileHeld += 1;
        }
        if (stage_ != Stage::landed) {
            return;
        }
        readsAfterTheLanding += 1;
        if (sinceRelease() < kRecoveryBoundMs) {
            return;
        }
        readsOfOrdaxsFans += 1;
        lastReadOfOrdaxsFansAutomatic = !now.manual.empty();
        for (std::size_t fan = 0; fan < now.manual.size(); ++fan) {
            lastReadOfOrdaxsFansAutomatic =
                lastReadOfOrdaxsFansAutomatic && (fan == kKeptFanIndex || !now.manual[fan]);
        }
        if (!lastReadOfOrdaxsFansAutomatic && readsOfOrdaxsFansNotAutomatic++ == 0) {
            firstOfOrdaxsFansNotAutomatic =
                std::to_string(sinceRelease()) + " ms after the landing: " + now.text();
        }
    }

    void askEverySecond(const char* name, const QVariantMap& values) {
        if (!sinceAsked_.isValid() || sinceAsked_.elapsed() > 1000) {
            started().bus.connection().send(externalControl(name, values));
            sinceAsked_.start();
        }
    }

    Taking taking_;
    bool killsTheHelper_;
    test::OtherFanProgram other_;
    test::PrivateDisplay display_;
    test::CaptureStartKeys startKeys_;
    Stage stage_ = Stage::waitingForTheHold;
    test::WriteCounts before_;
    QElapsedTimer sinceTaken_;
    QElapsedTimer sinceLook_;
    QElapsedTimer sinceAsked_;
    qint64 holdCameAtMs_ = 0;
    qint64 landedAtMs_ = 0;
    test::FanModes lastRead_;
    bool keptFanLastSeenManual_ = false;
    std::vector<test::AutomaticFansWatch::Reading> changes_;
};

// Every run, ended last to first: each machine points this process at itself while it lives, and
// gives the place back that it found.
struct KeptFanRuns {
    std::vector<std::unique_ptr<KeptFanRun>> all;
    ~KeptFanRuns() {
        while (!all.empty()) {
            all.pop_back();
        }
    }
};

// The cases at once, each with programs of its own, so that the 70 s of watching are spent once.
TEST(OrdaxFanKeptThroughAHeldWriteTest, TheKeptFanIsResetOnceForTheHandBackAndOnceForTheWrite) {
    KeptFanRuns runs;
    for (const KeptFanCase& c : kKeptFanCases) {
        runs.all.push_back(std::make_unique<KeptFanRun>(c));
        if (!runs.all.back()->hasBus()) {
            GTEST_SKIP() << "needs dbus-daemon";
        }
        if (!runs.all.back()->canRun()) {
            GTEST_SKIP() << "needs Xvfb";
        }
    }
    for (auto& run : runs.all) {
        ASSERT_TRUE(run->launch()) << run->name();
    }
    for (auto& run : runs.all) {
        SCOPED_TRACE(run->name());
        const bool settled =
            waitSampling([&] { return !run->running() || run->settled(); }, 180'000);
        ASSERT_TRUE(run->running()) << "the program ended early: " << run->output();
        ASSERT_TRUE(settled) << "Ordax never ran a capture storing rows";
        ASSERT_TRUE(run->modes().every(false))
            << "Ordax took a fan before it was asked to: " << run->modes().text();
    }

    for (auto& run : runs.all) {
        run->otherProgramTakesItsFan();
    }
    // Each stage moves on by itself; none waits longer than Ordax's first fan write (asked for
    // every second) and the 70 s of the watch.
    waitSampling(
        [&] {
            bool stepping = false;
            for (auto& run : runs.all) {
                stepping = (run->running() && run->step()) || stepping;
            }
            return !stepping;
        },
        static_cast<int>(3 * kWatchedFromTheHoldMs + 120'000));

    for (auto& run : runs.all) {
        SCOPED_TRACE(run->name());
        ASSERT_TRUE(run->running()) << "the program ended: " << run->output();
        ASSERT_EQ(run->stage(), Stage::over)
            << "Ordax's fan write never came, or Ordax never took System; the fans read:"
            << run->timeline();
        const test::WriteCounts others = run->othersWrites();
        std::cout << "[ figures  ] " << run->name() << ": fan 1 reset " << run->resetsAtMs.size()
                  << " times (" << run->resetTimes() << " after the other program took it); "
                  << run->readsWhileHeld << " reads while the write was held, "
                  << run->readsAfterTheLanding << " after it landed, " << run->readsOfOrdaxsFans
                  << " of them from the bound on checked for Ordax's fans, "
                  << run->readsOfOrdaxsFansNotAutomatic << " with one manual; " << run->rewrites
                  << " of the other program's looks found fan 1 automatic; writes of Ordax and "
                     "the helper "
                  << test::text(others) << std::endl;

        // The held write is the one this test is about: it read the mask with fan 1's bit set.
        ASSERT_TRUE(run->keptFanManualAtTheHold) << "fan 1 was not manual when the write was held";
        ASSERT_EQ(run->masksWrittenBeforeTheHold, 0)
            << "Ordax or the helper wrote the forced-mode mask before the held write";
        ASSERT_TRUE(run->toldWhileHeld)
            << "Ordax was not told to leave the fans while the write was held";
        ASSERT_TRUE(run->stillHeldAtTheRelease) << "the machine no longer held the write";
        ASSERT_TRUE(run->helperDied) << "the helper did not die";

        EXPECT_LE(static_cast<int>(run->resetsAtMs.size()), run->mostResets)
            << "fan 1, the other program's, was reset at " << run->resetTimes()
            << "; what the fans read:" << run->timeline() << "\nOrdax said:\n"
            << run->output();
        ASSERT_GE(run->readsOfOrdaxsFans, 2) << "the machine was not read after the bound";
        EXPECT_EQ(run->readsOfOrdaxsFansNotAutomatic, 0)
            << run->readsOfOrdaxsFansNotAutomatic << " of " << run->readsOfOrdaxsFans
            << " reads from 5 s after the landing on show a fan of Ordax's manual, the first "
            << run->firstOfOrdaxsFansNotAutomatic << "; Ordax's mode is "
            << run->savedMode().toStdString() << "; what the fans read:" << run->timeline()
            << "\nOrdax said:\n"
            << run->output();
        EXPECT_TRUE(run->lastReadOfOrdaxsFansAutomatic)
            << "a fan Ordax took is manual at the end of the watch";
    }
}

}  // namespace
}  // namespace ordax
