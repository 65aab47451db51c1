// A fan write whose fate Ordax did not see, against the real programs on each fan path (the
// default, --xpc-only-fans and --hybrid-fans): the simulated machine holds one of the helper's
// switches of a fan to manual while Ordax drives the fans, and carries it out late.
//  - Held past the machine link's limit (6 s; the helper's call gives up after 5 s and answers a
//    failure) while the user hands the fans to the system: System or Quiet Hybrid asked from
//    Quiet, or the cooldown turned off from System. A capture runs meanwhile.
//  - The helper killed while its write is held, started again at once (as its service manager
//    does), System asked, the write let go 8 s after it was held: the request ended with its
//    connection, and the new helper never issued the write.
// Either way the write lands after every hand-back made while it was held. Every fan must be
// automatic within 5 s of the release and still a minute later, and no captured row may say
// otherwise than the machine shows.

#include <gtest/gtest.h>
#include <signal.h>

#include <QDBusMessage>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppRuntimeHarness.hpp"
#include "BuildPaths.hpp"
#include "CaptureStartKeys.hpp"
#include "CapturedRows.hpp"
#include "HeldWriteRun.hpp"
#include "MachineFanModes.hpp"
#include "OrdaxProgram.hpp"
#include "OtherFanProgram.hpp"
#include "PrivateDisplay.hpp"
#include "app/AppBuildInfo.hpp"
#include "app/ExternalControlListener.hpp"
#include "fan_control_client/XPCFanController.hpp"
#include "support/SimulatedHardware.hpp"

namespace ordax {
namespace {

namespace fs = std::filesystem;
using test::CapturedRow;
using test::capturedRows;
using test::captureRunning;
using test::unixNow;
using test::waitSampling;

constexpr qint64 kRecoveryBoundMs = 5'000;
constexpr qint64 kWatchedMs = 60'000;
// How long the machine keeps the write: past the 5 s after which the helper's call gives up, or,
// with the helper killed meanwhile, long enough for the new helper to have handed back at start.
constexpr qint64 kHeldPastTheLinkMs = 6'000;
constexpr qint64 kHeldAcrossTheKillMs = 8'000;
// Rows from this long after the release on must agree with the machine: two of Ordax's ticks.
constexpr double kRowsAgreeAfterSeconds = 0.5;

enum class Handing { system, quietHybrid, cooldownOff, killTheHelperThenSystem };

struct UnseenWriteCase {
    const char* name;
    // The fan path's flag; none is the path a user's launch takes.
    const char* fanFlag;
    Handing handing;
    // Another program takes fan 0 once nothing of the late write may be handed back any more, and
    // keeps it; the capture only tells when Ordax left the fans.
    bool otherProgramAfter = false;
};

QDBusMessage externalControl(const char* name, const QVariantMap& values) {
    QDBusMessage signal = QDBusMessage::createSignal(ExternalControlListener::conventionalPath,
                                                     ExternalControlListener::interfaceName,
                                                     ExternalControlListener::memberName);
    signal << QString::fromLatin1(name) << values;
    return signal;
}

// One case's programs: a simulated machine, the helper, a session bus, Ordax listening to other
// programs and, where the rows are compared, a display of its own on which a capture is started.
class UnseenWriteRun final : public test::HeldWriteRun {
  public:
    explicit UnseenWriteRun(const UnseenWriteCase& c)
        : HeldWriteRun(c.name, argumentsOf(c), kRecoveryBoundMs),
          handing_(c.handing),
          otherProgramAfter_(c.otherProgramAfter),
          other_(machine()) {}

    bool canRun() const { return hasBus() && !display_.name().isEmpty(); }
    bool capturesRows() const {
        return otherProgramAfter_ || handing_ != Handing::killTheHelperThenSystem;
    }
    bool kills() const { return handing_ == Handing::killTheHelperThenSystem; }

    bool launch() {
        return launchOnDisplayIn(handing_ == Handing::cooldownOff ? QStringLiteral("systemAuto")
                                                                  : QStringLiteral("quiet"),
                                 display_.name());
    }

    // Ordax drives every fan: in Quiet, or held at full speed by the cooldown another program
    // asks for (again every second until it is heard: the program listens some time after it
    // starts).
    bool drivesEveryFan() {
        if (handing_ == Handing::cooldownOff) {
            askEverySecond("io.ordax.velquist.set-cooldown", {{QStringLiteral("enabled"), true}});
        }
        return modes().every(true);
    }

    bool capturing() {
        return startKeys_.capturing(display_, !capturesRows() || captureRunning(database()));
    }
    bool storesRows() const { return !capturesRows() || capturedRows(database()).size() >= 8; }

    // What the case does while the helper's write is held: hands the fans to the system (killing
    // the helper first where the case says so). Returns once Ordax has heard it.
    void handTheFansBack() {
        sinceHeld_.start();
        if (kills()) {
            ASSERT_TRUE(started().helper->signalAndWait(SIGKILL).has_value())
                << "the helper did not die";
            // Each case's machine points this process at itself while it lives, and the last
            // one made is where a new program would go: the helper is sent to its own.
            const test::ScopedHwsimSocket here(machine().socketPath());
            started().helper->start();
        }
        if (handing_ == Handing::cooldownOff) {
            // Nothing shows that the cooldown's end was heard but the fans; asked twice, a second
            // apart, as a user's tool might.
            started().bus.connection().send(externalControl("io.ordax.velquist.set-cooldown",
                                                            {{QStringLiteral("enabled"), false}}));
            waitSampling([] { return false; }, 1000);
            started().bus.connection().send(externalControl("io.ordax.velquist.set-cooldown",
                                                            {{QStringLiteral("enabled"), false}}));
            return;
        }
        const QString mode = handing_ == Handing::quietHybrid ? QStringLiteral("quietHybrid")
                                                              : QStringLiteral("systemAuto");
        sinceAsked_.invalidate();
        const bool taken = waitSampling(
            [&] {
                if (savedMode() != mode) {
                    askEverySecond("io.ordax.velquist.set-mode", {{QStringLiteral("mode"), mode}});
                }
                return !running() || savedMode() == mode;
            },
            30'000);
        ASSERT_TRUE(running()) << "the program ended: " << output();
        ASSERT_TRUE(taken) << "the mode is " << savedMode().toStdString();
        systemTakenAt_ = unixNow();
    }

    // Lets the write go once it has been held for the case's time.
    void releaseWhenDue() {
        const qint64 heldFor = kills() ? kHeldAcrossTheKillMs : kHeldPastTheLinkMs;
        waitSampling([&] { return sinceHeld_.elapsed() >= heldFor; },
                     static_cast<int>(heldFor) * 2);
        ASSERT_TRUE(machine().isHoldingWrite()) << "the machine no longer holds the write";
        release();
        releasedAt_ = unixNow();
    }

    // One read of the fans after the release, kept with the time of this computer's clock.
    void sample() {
        const double at = unixNow();
        const test::FanModes now = modes();
        watch.read(sinceRelease(), now);
        if (!now.manual.empty()) {
            reads_.push_back({at, !now.every(false)});
        }
    }

    // The captured rows from two ticks after the release on, each judged where the reads on
    // either side of it agree with each other: "system" while every fan read automatic, "ordax"
    // while one read manual.
    struct RowsJudged {
        int judged = 0;
        int disagreeing = 0;
        std::string first;
    };
    RowsJudged judgeRows() const {
        RowsJudged result;
        if (!capturesRows() || reads_.empty()) {
            return result;
        }
        for (const CapturedRow& row : capturedRows(database())) {
            if (row.ts < releasedAt_ + kRowsAgreeAfterSeconds || row.ts > reads_.back().at) {
                continue;
            }
            const auto after =
                std::lower_bound(reads_.begin(), reads_.end(), row.ts,
                                 [](const Read& read, double ts) { return read.at < ts; });
            if (after == reads_.begin() || after == reads_.end() ||
                std::prev(after)->anyManual != after->anyManual) {
                continue;
            }
            result.judged += 1;
            const std::string machineSays = after->anyManual ? "ordax" : "system";
            if (row.authority != machineSays && result.disagreeing++ == 0) {
                result.first = "a row " + std::to_string(row.ts - releasedAt_) +
                               " s after the release says '" + row.authority +
                               "' while the machine shows " +
                               (after->anyManual ? "a fan manual" : "every fan automatic");
            }
        }
        return result;
    }

    // The other program: it takes fan 0, then looks at it every second, taking it again whenever it
    // finds it otherwise, once nothing of the late write may be handed back any more:
    //  - the landing's hand-back was made: every fan read automatic after the release;
    //  - no write of Ordax's that takes a fan may land unwatched any more: each was sent before
    //    the rows said that the system holds the fans, from the last row since System was taken
    //    that said Ordax does (the machine's clock stamps the rows), and none is waited for once
    //    Ordax's window for late writes has passed since.
    // Until then Ordax may take a fan read manual for such a write of its own, or for one take by
    // another program that such a write may account for.
    void otherProgramStep() {
        if (!sinceTaken_.isValid()) {
            handedBackAfterTheLanding_ = handedBackAfterTheLanding_ || modes().every(false);
            const std::optional<double> leftAt = leftTheFansAt();
            if (handedBackAfterTheLanding_ && leftAt &&
                unixNow() >= *leftAt + kLateWriteWindowSeconds) {
                tookAfterTheRelease = sinceRelease();
                before_ = machine().requestCounts().writes;
                other_.holdTheFan();
                sinceTaken_.start();
                sinceLook_.start();
            }
            return;
        }
        const std::optional<test::HeldFanReading> now = other_.read();
        otherReads += 1;
        if ((!now || !now->asSet()) && otherReadsNotAsSet++ == 0) {
            firstNotAsSet =
                std::to_string(sinceTaken_.elapsed()) +
                " ms after the other program took it: " + (now ? now->text() : "unreadable");
        }
        if (sinceLook_.elapsed() >= 1000) {
            otherRewrites += other_.holdTheFan() ? 1 : 0;
            sinceLook_.start();
        }
    }
    bool otherProgramWatching() const {
        return !sinceTaken_.isValid() || sinceTaken_.elapsed() <= kWatchedMs;
    }
    bool otherProgramTookTheFan() const { return sinceTaken_.isValid(); }
    // The writes the machine carried out since the other program's first, but its own.
    test::WriteCounts writesOfOthers() {
        return test::othersWrites(before_, machine().requestCounts().writes, other_.own);
    }

    qint64 tookAfterTheRelease = 0;
    int otherReads = 0;
    int otherReadsNotAsSet = 0;
    int otherRewrites = 0;
    std::string firstNotAsSet;

  private:
    struct Read {
        double at = 0;
        bool anyManual = false;
    };

    static QStringList argumentsOf(const UnseenWriteCase& c) {
        QStringList arguments{QStringLiteral("--allow-external-control")};
        if (c.fanFlag != nullptr) {
            arguments << QString::fromLatin1(c.fanFlag);
        }
        return arguments;
    }
    fs::path database() const {
        return started().folder / "data" / AppBuildInfo::applicationFolderName /
               AppBuildInfo::databaseFileName;
    }
    void askEverySecond(const char* name, const QVariantMap& values) {
        if (!sinceAsked_.isValid() || sinceAsked_.elapsed() > 1000) {
            started().bus.connection().send(externalControl(name, values));
            sinceAsked_.start();
        }
    }

    // When the rows since System was taken began to say for good that the system holds the fans.
    std::optional<double> leftTheFansAt() const {
        std::optional<double> since;
        for (const CapturedRow& row : capturedRows(database())) {
            if (row.ts < systemTakenAt_) {
                continue;
            }
            if (row.authority != "system") {
                since.reset();
            } else if (!since) {
                since = row.ts;
            }
        }
        return since;
    }

    static inline const double kLateWriteWindowSeconds =
        XPCFanController::Options{}.lateWriteWindow.count();

    Handing handing_;
    bool otherProgramAfter_;
    test::OtherFanProgram other_;
    bool handedBackAfterTheLanding_ = false;
    double systemTakenAt_ = 0;
    QElapsedTimer sinceTaken_;
    QElapsedTimer sinceLook_;
    test::WriteCounts before_;
    test::PrivateDisplay display_;
    test::CaptureStartKeys startKeys_;
    QElapsedTimer sinceAsked_;
    QElapsedTimer sinceHeld_;
    double releasedAt_ = 0;
    std::vector<Read> reads_;
};

// The cases of one test at once, each with programs of its own, so that the minute of watching is
// spent once; the writes are held one case after the other, and let go.
template <std::size_t N>
void launchHoldAndRelease(test::HeldWriteRuns<UnseenWriteRun>& runs,
                          const UnseenWriteCase (&cases)[N]) {
    if (!runs.start(cases)) {
        GTEST_SKIP() << "needs dbus-daemon";
    }
    for (auto& run : runs.all) {
        if (!run->canRun()) {
            GTEST_SKIP() << "needs Xvfb";
        }
        ASSERT_TRUE(run->launch()) << run->name();
    }
    for (auto& run : runs.all) {
        SCOPED_TRACE(run->name());
        const bool ready = waitSampling(
            [&] {
                return !run->running() ||
                       (run->drivesEveryFan() && run->capturing() && run->storesRows());
            },
            180'000);
        ASSERT_TRUE(run->running()) << "the program ended early: " << run->output();
        ASSERT_TRUE(ready) << "Ordax never drove the fans with a capture storing rows: "
                           << run->modes().text();
    }

    runs.eachHolding([&](UnseenWriteRun& run) {
        run.handTheFansBack();
        if (testing::Test::HasFatalFailure()) {
            return;
        }
        run.releaseWhenDue();
    });
}

template <std::size_t N>
void runCases(const UnseenWriteCase (&cases)[N]) {
    test::HeldWriteRuns<UnseenWriteRun> runs;
    launchHoldAndRelease(runs, cases);
    if (testing::Test::HasFatalFailure() || testing::Test::IsSkipped()) {
        return;
    }

    // Read as HeldWriteRuns::watchUntil does, keeping each read's time for the rows.
    waitSampling(
        [&] {
            bool watching = false;
            for (auto& run : runs.all) {
                if (run->sinceRelease() <= kRecoveryBoundMs + kWatchedMs) {
                    run->sample();
                    watching = true;
                }
            }
            return !watching;
        },
        static_cast<int>(3 * (kRecoveryBoundMs + kWatchedMs)));

    for (auto& run : runs.all) {
        SCOPED_TRACE(run->name());
        EXPECT_TRUE(run->running()) << "the program ended: " << run->output();
        const test::AutomaticFansWatch& watch = run->watch;
        ASSERT_GE(watch.watchedReads, 2) << "the machine was not read after the bound";
        EXPECT_EQ(watch.readsNotAutomatic, 0)
            << watch.readsNotAutomatic << " of " << watch.watchedReads
            << " reads from 5 s to 65 s after the held write was let go show a fan manual, the "
               "first "
            << watch.firstNotAutomatic.atMs << " ms after it ("
            << watch.firstNotAutomatic.modes.text()
            << "); what the fans read:" << watch.timeline("the release") << "\nOrdax said:\n"
            << run->output();
        EXPECT_TRUE(watch.lastReadAutomatic) << "a fan is manual at the end of the watch";
        if (run->capturesRows()) {
            const UnseenWriteRun::RowsJudged rows = run->judgeRows();
            std::cout << "[ figures  ] " << run->name() << ": " << rows.judged
                      << " captured rows judged against the machine, " << rows.disagreeing
                      << " disagree" << std::endl;
            EXPECT_GE(rows.judged, 8) << "too few captured rows after the release";
            EXPECT_EQ(rows.disagreeing, 0) << rows.disagreeing << " of " << rows.judged
                                           << " rows disagree with the machine; " << rows.first;
        }
    }
}

const UnseenWriteCase kDefaultPath[] = {
    {"DefaultPathSystem", nullptr, Handing::system},
    {"DefaultPathQuietHybrid", nullptr, Handing::quietHybrid},
    {"DefaultPathCooldownOff", nullptr, Handing::cooldownOff},
};
const UnseenWriteCase kHelperOnly[] = {
    {"HelperOnlySystem", "--xpc-only-fans", Handing::system},
    {"HelperOnlyQuietHybrid", "--xpc-only-fans", Handing::quietHybrid},
    {"HelperOnlyCooldownOff", "--xpc-only-fans", Handing::cooldownOff},
};
const UnseenWriteCase kHybridFans[] = {
    {"HybridFansSystem", "--hybrid-fans", Handing::system},
    {"HybridFansQuietHybrid", "--hybrid-fans", Handing::quietHybrid},
    {"HybridFansCooldownOff", "--hybrid-fans", Handing::cooldownOff},
};
const UnseenWriteCase kKilledHelper[] = {
    {"DefaultPathKilledHelper", nullptr, Handing::killTheHelperThenSystem},
    {"HelperOnlyKilledHelper", "--xpc-only-fans", Handing::killTheHelperThenSystem},
    {"HybridFansKilledHelper", "--hybrid-fans", Handing::killTheHelperThenSystem},
};

const UnseenWriteCase kOtherProgramAfter[] = {
    {"DefaultPathThenAnotherProgram", nullptr, Handing::system, true},
    {"HybridFansThenAnotherProgram", "--hybrid-fans", Handing::system, true},
    {"KilledHelperThenAnotherProgram", nullptr, Handing::killTheHelperThenSystem, true},
};

// Once the late write has been handed back, a fan another program takes is that program's: the
// helper's watch for its late write is over, and so is Ordax's doubt about it. The other program
// takes its fan once the programs say so (see otherProgramStep), however long that took them.
TEST(OrdaxUnseenFanWriteTest, AFanAnotherProgramTakesAfterTheLateWriteWasHandedBackIsLeftAlone) {
    test::HeldWriteRuns<UnseenWriteRun> runs;
    launchHoldAndRelease(runs, kOtherProgramAfter);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    waitSampling(
        [&] {
            bool watching = false;
            for (auto& run : runs.all) {
                if (run->otherProgramWatching()) {
                    run->otherProgramStep();
                    watching = true;
                }
            }
            return !watching;
        },
        static_cast<int>(3 * (kWatchedMs + kWatchedMs)));
    for (auto& run : runs.all) {
        SCOPED_TRACE(run->name());
        EXPECT_TRUE(run->running()) << "the program ended: " << run->output();
        ASSERT_TRUE(run->otherProgramTookTheFan())
            << "the late write was never handed back, or no captured row says that Ordax left "
               "the fans; the fans read "
            << run->modes().text();
        const test::WriteCounts others = run->writesOfOthers();
        std::cout << "[ figures  ] " << run->name() << ": the other program took fan 0 "
                  << run->tookAfterTheRelease << " ms after the release; " << run->otherReads
                  << " reads of fan 0, " << run->otherReadsNotAsSet
                  << " not as the other program set it, " << run->otherRewrites
                  << " of its looks found it taken from it; writes of others " << test::text(others)
                  << std::endl;
        EXPECT_EQ(run->otherReadsNotAsSet, 0)
            << "fan 0 was taken from the other program, first " << run->firstNotAsSet;
        EXPECT_EQ(test::total(others), 0)
            << "Ordax or the helper wrote the fans: " << test::text(others);
    }
}

TEST(OrdaxUnseenFanWriteTest, AWriteHeldPastTheLinksLimitIsHandedBackOnTheDefaultPath) {
    runCases(kDefaultPath);
}

TEST(OrdaxUnseenFanWriteTest, AWriteHeldPastTheLinksLimitIsHandedBackThroughTheHelperOnly) {
    runCases(kHelperOnly);
}

TEST(OrdaxUnseenFanWriteTest, AWriteHeldPastTheLinksLimitIsHandedBackWithHybridFans) {
    runCases(kHybridFans);
}

TEST(OrdaxUnseenFanWriteTest, AWriteOfAKilledHelperThatLandsLateIsHandedBack) {
    runCases(kKilledHelper);
}

}  // namespace
}  // namespace ordax
