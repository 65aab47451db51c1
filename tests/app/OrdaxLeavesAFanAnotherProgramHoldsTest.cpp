// Another program holds a fan while Ordax is to leave the fans to the system, against the real
// programs: Ordax in System, or in Quiet Hybrid on a calm machine (no takeover due), with a capture
// running; the other program (this process) puts fan 0 manual at 3000 rpm by writing the machine's
// SMC keys itself, and puts it back whenever it finds it otherwise, as such programs do. Ordax took
// the fan for its own: it handed it back within a second, over and over, a minute long, and the
// captured rows said that Ordax held the fans.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QThread>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AppRuntimeHarness.hpp"
#include "BuildPaths.hpp"
#include "CaptureStartKeys.hpp"
#include "CapturedRows.hpp"
#include "OrdaxProgram.hpp"
#include "OtherFanProgram.hpp"
#include "PrivateDisplay.hpp"
#include "app/AppBuildInfo.hpp"
#include "app/AppRuntime.hpp"
#include "app/dashboard/AppPresentationStore.hpp"
#include "support/SimulatedHardware.hpp"
#include "telemetry_bridge/SMCBridge.hpp"
#include "telemetry_bridge/SMCFanService.hpp"

namespace ordax {
namespace {

namespace fs = std::filesystem;
using test::CapturedRow;
using test::capturedRows;
using test::captureRunning;
using test::HeldFanReading;
using test::OtherFanProgram;
using test::othersWrites;
using test::text;
using test::total;
using test::unixNow;
using test::waitUntil;
using test::WriteCounts;

// How long the other program holds the fan, how often the fans are read meanwhile, and how often
// the other program looks at its fan.
constexpr qint64 kWatchedMs = 60'000;
constexpr unsigned long kReadEveryMs = 250;
constexpr qint64 kCheckEveryMs = 1000;

struct OtherProgramCase {
    const char* name;
    // The mode Ordax is launched in; both leave the fans to the system on a calm machine.
    const char* mode;
    // The fan path's flag; none is the path a user's launch takes.
    const char* fanFlag;
};

const OtherProgramCase kCases[] = {
    {"System", "systemAuto", nullptr},
    {"QuietHybridWithNoTakeoverDue", "quietHybrid", nullptr},
    {"SystemWithLocalFallback", "systemAuto", "--hybrid-fans"},
};

// One case's programs: a simulated machine, the helper, a session bus, a display, Ordax with a
// capture, and the other program.
class OtherProgramRun {
  public:
    explicit OtherProgramRun(const OtherProgramCase& c)
        : case_(c), started_(test::FanPath::helper), other_(started_.machine) {}
    ~OtherProgramRun() { test::PrivateSessionBus::stop(program_); }
    OtherProgramRun(const OtherProgramRun&) = delete;
    OtherProgramRun& operator=(const OtherProgramRun&) = delete;

    bool canRun() const { return started_.hasBus() && !display_.name().isEmpty(); }
    const char* name() const { return case_.name; }
    bool running() const { return program_.state() == QProcess::Running; }
    std::string output() { return program_.readAllStandardError().toStdString(); }
    fs::path database() const {
        return started_.folder / "data" / AppBuildInfo::applicationFolderName /
               AppBuildInfo::databaseFileName;
    }

    bool launch() {
        {
            QSettings settings(QString::fromStdString(
                                   (started_.folder / "config" / "Ordax" / "Ordax.conf").string()),
                               QSettings::IniFormat);
            settings.setValue(AppRuntime::modeKey, QString::fromLatin1(case_.mode));
            settings.setValue(AppPresentationStore::surfaceSelectionKey, QStringLiteral("capture"));
        }
        QProcessEnvironment environment = started_.environment;
        environment.insert("QT_QPA_PLATFORM", "xcb");
        environment.insert("DISPLAY", display_.name());
        program_.setProcessEnvironment(environment);
        program_.setWorkingDirectory(QString::fromStdString(started_.folder.path().string()));
        QStringList flags;
        if (case_.fanFlag != nullptr) {
            flags << QString::fromLatin1(case_.fanFlag);
        }
        program_.start(test::ordaxProgram(), flags);
        return program_.waitForStarted(10'000);
    }

    bool capturing() { return startKeys_.capturing(display_, captureRunning(database())); }

    // The other program's first write; from here on every write but its own is Ordax's.
    void startHolding() {
        before_ = started_.machine.requestCounts().writes;
        heldFrom_ = unixNow();
        other_.holdTheFan();
        sinceHeld_.start();
        sinceCheck_.start();
    }
    bool watching() const { return sinceHeld_.elapsed() <= kWatchedMs; }

    // One read, and the other program's look when its second has come.
    void watch() {
        const std::optional<HeldFanReading> now = other_.read();
        reads += 1;
        if (now && last_ && now->manual != last_->manual) {
            flips += 1;
        }
        if (!now || !now->asSet()) {
            if (readsNotAsSet++ == 0) {
                firstNotAsSet = std::to_string(sinceHeld_.elapsed()) +
                                " ms after its first write: " + (now ? now->text() : "unreadable");
            }
        }
        last_ = now;
        if (sinceCheck_.elapsed() >= kCheckEveryMs) {
            rewrites += other_.holdTheFan() ? 1 : 0;
            sinceCheck_.start();
        }
    }

    // Once the watch is over.
    void finish() {
        ordaxWrites = othersWrites(before_, started_.machine.requestCounts().writes, other_.own);
        for (const CapturedRow& row : capturedRows(database())) {
            if (row.ts >= heldFrom_) {
                rowsByAuthority[row.authority] += 1;
            }
        }
    }
    std::int64_t rowsSince() const {
        std::int64_t rows = 0;
        for (const CapturedRow& row : capturedRows(database())) {
            rows += row.ts >= heldFrom_ ? 1 : 0;
        }
        return rows;
    }

    std::string figures() const {
        return std::string(name()) + ": Ordax's writes " + std::to_string(total(ordaxWrites)) +
               " (" + text(ordaxWrites) + "); the other program's " +
               std::to_string(total(other_.own)) + " (" + text(other_.own) + "), " +
               std::to_string(rewrites) + " of its looks found the fan taken from it; fan 0 " +
               "flipped " + std::to_string(flips) + " times in " + std::to_string(reads) +
               " reads, " + std::to_string(readsNotAsSet) +
               " not manual at 3000 rpm; rows by authority " + text(rowsByAuthority);
    }

    int reads = 0;
    int flips = 0;
    int rewrites = 0;
    int readsNotAsSet = 0;
    std::string firstNotAsSet;
    WriteCounts ordaxWrites;
    // The captured rows from the other program's first write on, by the authority they name.
    std::map<std::string, std::int64_t> rowsByAuthority;

  private:
    OtherProgramCase case_;
    test::ProgramOnTheMachine started_;
    test::PrivateDisplay display_;
    OtherFanProgram other_;
    QProcess program_;
    test::CaptureStartKeys startKeys_;
    QElapsedTimer sinceHeld_;
    QElapsedTimer sinceCheck_;
    WriteCounts before_;
    double heldFrom_ = 0;
    std::optional<HeldFanReading> last_;
};

// Ends the runs last to first: each machine points this process at itself while it lives, and
// gives the place back that it found.
struct OtherProgramRuns {
    std::vector<std::unique_ptr<OtherProgramRun>> all;
    ~OtherProgramRuns() {
        while (!all.empty()) {
            all.pop_back();
        }
    }
};

// The cases at once, each with programs of its own, so that the minute of watching is spent once.
TEST(OrdaxLeavesAFanAnotherProgramHoldsTest, NoWriteNoFlipAndNoRowSaysOrdaxForAMinute) {
    OtherProgramRuns runs;
    for (const OtherProgramCase& c : kCases) {
        runs.all.push_back(std::make_unique<OtherProgramRun>(c));
        if (!runs.all.back()->canRun()) {
            GTEST_SKIP() << "needs dbus-daemon and Xvfb";
        }
    }
    for (auto& run : runs.all) {
        ASSERT_TRUE(run->launch()) << run->name();
    }

    // Every capture started, and storing rows, before the other program comes.
    const bool started = waitUntil(
        [&] {
            bool all = true;
            for (auto& run : runs.all) {
                all = (!run->running() || run->capturing()) && all;
            }
            QThread::msleep(100);
            return all;
        },
        180'000);
    for (auto& run : runs.all) {
        SCOPED_TRACE(run->name());
        ASSERT_TRUE(run->running()) << "the program ended: " << run->output();
        ASSERT_TRUE(started) << "no capture started from the window";
        ASSERT_TRUE(waitUntil([&] { return capturedRows(run->database()).size() >= 8; }, 120'000))
            << "the capture stores no rows";
    }

    for (auto& run : runs.all) {
        run->startHolding();
    }
    waitUntil(
        [&] {
            bool watching = false;
            for (auto& run : runs.all) {
                if (run->watching()) {
                    run->watch();
                    watching = true;
                }
            }
            QThread::msleep(kReadEveryMs);
            return !watching;
        },
        3 * kWatchedMs);

    for (auto& run : runs.all) {
        SCOPED_TRACE(run->name());
        EXPECT_TRUE(run->running()) << "the program ended: " << run->output();
        // The rows of the minute reach the database in batches.
        EXPECT_TRUE(waitUntil([&] { return run->rowsSince() >= 8; }, 60'000))
            << "the capture stored no rows while the other program held the fan";
        run->finish();
        std::cout << "[ figures  ] " << run->figures() << std::endl;
        EXPECT_EQ(total(run->ordaxWrites), 0)
            << "Ordax wrote the fans of another program: " << text(run->ordaxWrites);
        ASSERT_GE(run->reads, 2) << "the fan was not read";
        EXPECT_EQ(run->readsNotAsSet, 0)
            << run->readsNotAsSet << " of " << run->reads
            << " reads show fan 0 not as the other program set it, the first " << run->firstNotAsSet
            << "; it flipped " << run->flips << " times";
        EXPECT_EQ(run->rowsByAuthority["ordax"], 0)
            << "captured rows say Ordax held the fans another program held: " << run->figures();
    }
}

}  // namespace
}  // namespace ordax
