// Another program keeps a fan manual through a fan write of Ordax's that the machine holds,
// against the real programs. The other program (this process) keeps fan 1 manual: it looks at it
// about every second and sets it again whenever it finds it automatic, leaving its speed to
// whoever sets one. Ordax then takes the fans: its first fan-mode write reads the forced-mode mask
// with fan 1's bit set and writes it whole, and the machine holds that write past the link's limit
// (the helper's call gives up after 5 s) and carries it out 30 s after it came. Ordax is told to
// leave the fans meanwhile. The fans are watched until a minute after the landing, past the end of
// the helper's watch of the write and of Ordax's window for it. Each lane has programs of its own,
// and takes and leaves the fans one of two ways:
//  - Ordax in System, another program's cooldown takes the fans and its end leaves them (a mode
//    chosen while the cooldown holds leaves it holding);
//  - Ordax in Quiet Hybrid on a calm machine (no takeover due), the user chooses Quiet, which
//    takes the fans, then System;
// on the path a user's launch takes, through the helper only, or through the helper only with the
// helper killed as soon as the write is held and started again at once (as its service manager
// does): nobody watches the write for Ordax then, and nobody is told of its landing.
//
// Fan 1 was never Ordax's to hand back but for the write that carried its bit. While the other
// program keeps it, the given-up write may reset it twice: once while the write is watched (by
// the helper) or in doubt (for Ordax), and once at its told landing or at the one last look when
// the watch or the window ends. On top of that, once for the hand-back the user or the cooldown's
// end asked for, and with the helper killed once for the new helper's hand-back at its start. No
// more; every fan Ordax took is automatic from shortly after the landing on.
//
// In the lanes where the other program lets go, it sets fan 1 automatic 10 s into the hold and
// stops looking: the landing then sets fan 1 manual again with nobody holding it, and the write's
// hand-back is to cover it as much as Ordax's own fan. Every fan reads automatic from 2 s after
// the landing until a minute after it.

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
#include <span>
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
// watched: past the helper's watch of the write (a minute from when its call gave up) and Ordax's
// window for it (a minute from when it was sent), so that their last looks fall inside.
constexpr qint64 kHeldMs = 30'000;
constexpr qint64 kWatchedFromTheLandingMs = 60'000;
// From this long after the landing on, every fan Ordax took must read automatic; and, where the
// other program let fan 1 go, fan 1 too.
constexpr qint64 kRecoveryBoundMs = 5'000;
constexpr qint64 kLetGoRecoveryBoundMs = 2'000;
// How often the other program looks at its fan, and when it lets it go in the lanes where it does.
constexpr qint64 kLookEveryMs = 1000;
constexpr qint64 kLetGoIntoTheHoldMs = 10'000;
// The resets of the other program's fan that one given-up write may cost: one while it is watched
// or in doubt, one at its told landing or its last look.
constexpr int kResetsForTheHeldWrite = 2;
// The hand-backs asked for while the write is held: the cooldown's end, or the user's System.
constexpr int kHandBacksAsked = 1;

QDBusMessage externalControl(const char* name, const QVariantMap& values) {
    QDBusMessage signal = QDBusMessage::createSignal(ExternalControlListener::conventionalPath,
                                                     ExternalControlListener::interfaceName,
                                                     ExternalControlListener::memberName);
    signal << QString::fromLatin1(name) << values;
    return signal;
}

enum class Taking { cooldownInSystem, quietThenSystem };

// What the other program does with fan 1 while the write is held: keeps it, taking it again at the
// look that finds it automatic; or lets it go 10 s into the hold, and until then takes it again
// only at the look after the one that found it automatic. That program is slower to take its fan
// back so that the fans are read with fan 1 automatic before the helper's watch finds it taken
// again and resets it once: that reset is no reason to leave fan 1 out of the landing's hand-back.
enum class Keeper { keepsItsFan, letsGoDuringTheHold };

struct KeptFanCase {
    const char* name;
    Taking taking;
    // The fan path's flag; none is the path a user's launch takes.
    const char* fanFlag;
    bool killsTheHelper;
    Keeper keeper;

    // The resets of fan 1 allowed while the other program keeps it, as the header says.
    int mostResets() const {
        return kResetsForTheHeldWrite + kHandBacksAsked + (killsTheHelper ? 1 : 0);
    }
    bool letsGo() const { return keeper == Keeper::letsGoDuringTheHold; }
};

const KeptFanCase kKeptFanCases[] = {
    {"CooldownOnThenOffInSystem", Taking::cooldownInSystem, nullptr, false, Keeper::keepsItsFan},
    {"QuietThenSystem", Taking::quietThenSystem, nullptr, false, Keeper::keepsItsFan},
    {"QuietThenSystemWithTheHelperKilled", Taking::quietThenSystem, "--xpc-only-fans", true,
     Keeper::keepsItsFan},
};

// The helper is told of the landing on the first two paths, and nobody is on the third.
const KeptFanCase kLetGoCases[] = {
    {"CooldownLetGo", Taking::cooldownInSystem, nullptr, false, Keeper::letsGoDuringTheHold},
    {"CooldownLetGoThroughTheHelperOnly", Taking::cooldownInSystem, "--xpc-only-fans", false,
     Keeper::letsGoDuringTheHold},
    {"CooldownLetGoWithTheHelperKilled", Taking::cooldownInSystem, "--xpc-only-fans", true,
     Keeper::letsGoDuringTheHold},
};

// What the run has come to; each step of the run moves it on when its condition is met.
enum class Stage { waitingForTheHold, leaving, landed, over };

// The programs: a simulated machine, the helper, a session bus, Ordax listening to other programs
// on a display of its own, and the other program.
class KeptFanRun final : public test::HeldWriteRun {
  public:
    explicit KeptFanRun(const KeptFanCase& c)
        : HeldWriteRun(c.name, argumentsOf(c), boundOf(c)),
          mostResets(c.mostResets()),
          letsGo(c.letsGo()),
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
        // The watch's last read is a minute after the landing or later.
        const bool lastRead = stage_ == Stage::landed && sinceRelease() >= kWatchedFromTheLandingMs;
        readTheFans();
        if (lastRead) {
            stage_ = Stage::over;
        }
        if (letsGo && stage_ == Stage::leaving && !letGo_ && sinceHold() >= kLetGoIntoTheHoldMs) {
            letGoAtMs_ = sinceTaken_.elapsed();
            letGo_ = true;
            letGoWentThrough = other_.letGo();
        }
        if (!letGo_ && sinceLook_.elapsed() >= kLookEveryMs) {
            // The other program's look sees fan 1 too: a reset and the take that follows it fall
            // between two reads of the fans on a slow machine, never between a look and its take.
            const std::optional<test::HeldFanReading> seen = other_.read();
            if (seen) {
                noteTheKeptFan(seen->manual);
            }
            const bool foundAutomatic = seen && !seen->manual;
            const bool waits = letsGo && foundAutomatic && !foundAutomaticBefore_;
            const bool took = !waits && other_.holdTheFan();
            if (took) {
                rewrites += 1;
                noteTheKeptFan(true);
            }
            foundAutomaticBefore_ = foundAutomatic && !took;
            sinceLook_.start();
        }
        if (stage_ == Stage::leaving && sinceHold() >= kHeldMs) {
            stillHeldAtTheRelease = machine().isHoldingWrite();
            letGoWhileHeld = letGo_;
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
               std::to_string(landedAtMs_) + " ms" +
               (letGo_ ? "; the other program let fan 1 go at " + std::to_string(letGoAtMs_) + " ms"
                       : std::string()) +
               ")";
    }
    std::string resetTimes() const {
        std::string text;
        for (const qint64 at : resetsAtMs) {
            text += (text.empty() ? "" : ", ") + std::to_string(at) + " ms";
        }
        return text.empty() ? "none" : text;
    }

    // What the reads showed: fan 1 going from manual to automatic while the other program kept
    // it, when (ms after the other program took it), the reads while the write was held and after
    // it landed, and the reads of Ordax's fans (and of fan 1 once the other program let it go)
    // from the bound after the landing on, with those not automatic.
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
    // Whether the other program let fan 1 go while the write was held, and its write went through.
    bool letGoWhileHeld = false;
    bool letGoWentThrough = false;
    const int mostResets;
    const bool letsGo;

  private:
    static qint64 boundOf(const KeptFanCase& c) {
        return c.letsGo() ? kLetGoRecoveryBoundMs : kRecoveryBoundMs;
    }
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
    // automatic, is a reset, while the other program keeps it.
    void noteTheKeptFan(bool manual) {
        if (letGo_) {
            return;
        }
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
        if (sinceRelease() < watch.boundMs) {
            return;
        }
        readsOfOrdaxsFans += 1;
        lastReadOfOrdaxsFansAutomatic = !now.manual.empty();
        for (std::size_t fan = 0; fan < now.manual.size(); ++fan) {
            const bool othersFan = fan == kKeptFanIndex && !letGo_;
            lastReadOfOrdaxsFansAutomatic =
                lastReadOfOrdaxsFansAutomatic && (othersFan || !now.manual[fan]);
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
    bool letGo_ = false;
    qint64 letGoAtMs_ = 0;
    test::FanModes lastRead_;
    bool keptFanLastSeenManual_ = false;
    bool foundAutomaticBefore_ = false;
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

// The lanes at once, each with programs of its own, so that the minutes of watching are spent once.
void watchTheLanes(std::span<const KeptFanCase> lanes) {
    KeptFanRuns runs;
    for (const KeptFanCase& c : lanes) {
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
    // every second), the hold and the minute of the watch.
    waitSampling(
        [&] {
            bool stepping = false;
            for (auto& run : runs.all) {
                stepping = (run->running() && run->step()) || stepping;
            }
            return !stepping;
        },
        static_cast<int>(3 * (kHeldMs + kWatchedFromTheLandingMs) + 120'000));

    for (auto& run : runs.all) {
        SCOPED_TRACE(run->name());
        ASSERT_TRUE(run->running()) << "the program ended: " << run->output();
        ASSERT_EQ(run->stage(), Stage::over)
            << "Ordax's fan write never came, or Ordax never took System; the fans read:"
            << run->timeline();
        const test::WriteCounts others = run->othersWrites();
        std::cout << "[ figures  ] " << run->name() << ": fan 1 reset " << run->resetsAtMs.size()
                  << " times while the other program kept it (" << run->resetTimes()
                  << " after it took it); " << run->readsWhileHeld
                  << " reads while the write was held, " << run->readsAfterTheLanding
                  << " after it landed, " << run->readsOfOrdaxsFans
                  << " of them from the bound on checked, " << run->readsOfOrdaxsFansNotAutomatic
                  << " with a fan manual; the other program took fan 1 again " << run->rewrites
                  << " times; writes of Ordax and the helper " << test::text(others)
                  << "; the fans read:" << run->timeline() << std::endl;

        // The held write is the one this test is about: it read the mask with fan 1's bit set.
        ASSERT_TRUE(run->keptFanManualAtTheHold) << "fan 1 was not manual when the write was held";
        ASSERT_EQ(run->masksWrittenBeforeTheHold, 0)
            << "Ordax or the helper wrote the forced-mode mask before the held write";
        ASSERT_TRUE(run->toldWhileHeld)
            << "Ordax was not told to leave the fans while the write was held";
        ASSERT_TRUE(run->stillHeldAtTheRelease) << "the machine no longer held the write";
        ASSERT_TRUE(run->helperDied) << "the helper did not die";
        if (run->letsGo) {
            ASSERT_TRUE(run->letGoWhileHeld)
                << "the other program did not let fan 1 go while the write was held";
            ASSERT_TRUE(run->letGoWentThrough) << "the other program's let-go failed";
        }

        EXPECT_LE(static_cast<int>(run->resetsAtMs.size()), run->mostResets)
            << "fan 1, the other program's, was reset at " << run->resetTimes()
            << "; what the fans read:" << run->timeline() << "\nOrdax said:\n"
            << run->output();
        const std::string which =
            run->letsGo ? "every fan, fan 1 too, which nobody held since the other program let "
                          "it go,"
                        : "every fan Ordax took";
        ASSERT_GE(run->readsOfOrdaxsFans, 2) << "the machine was not read after the bound";
        EXPECT_EQ(run->readsOfOrdaxsFansNotAutomatic, 0)
            << run->readsOfOrdaxsFansNotAutomatic << " of " << run->readsOfOrdaxsFans
            << " reads from " << run->watch.boundMs << " ms after the landing on show a fan manual "
            << "(" << which << " is to read automatic), the first "
            << run->firstOfOrdaxsFansNotAutomatic << "; Ordax's mode is "
            << run->savedMode().toStdString() << "; what the fans read:" << run->timeline()
            << "\nOrdax said:\n"
            << run->output();
        EXPECT_TRUE(run->lastReadOfOrdaxsFansAutomatic)
            << "a minute after the landing, not " << which << " reads automatic";
    }
}

TEST(OrdaxFanKeptThroughAHeldWriteTest, TheKeptFanIsResetTwiceForTheWriteAndOnceForEachHandBack) {
    watchTheLanes(kKeptFanCases);
}

TEST(OrdaxFanKeptThroughAHeldWriteTest, AFanLetGoDuringTheHoldIsAutomaticFromTheLandingOn) {
    watchTheLanes(kLetGoCases);
}

}  // namespace
}  // namespace ordax
