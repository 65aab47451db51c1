#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QUrl>

#include "AppRuntimeHarness.hpp"
#include "RunExports.hpp"
#include "Screenshot.hpp"
#include "app/AppBuildInfo.hpp"
#include "app/CaptureCardBinding.hpp"
#include "app/CaptureCoordinator.hpp"
#include "app/FileRevealer.hpp"
#include "app/dashboard/CaptureCard.hpp"
#include "profiling/Iso8601.hpp"
#include "profiling/RunSummary.hpp"
#include "support/ScopedEnvironmentValue.hpp"

namespace ordax {
namespace {

namespace fs = std::filesystem;

// How the card's outcome opens for a capture that was running when Ordax
// ended, and for one stopped before whose export did not finish.
constexpr const char* kRecovered = "Capture recovered from the last session.";
constexpr const char* kStopped = "Capture stopped.";
constexpr const char* kExportFailed =
    " Export failed. Local SQLite capture rows were retained because package export did not "
    "finish.";

// The outcome of an export finished at launch: shown in no file manager, so
// the card names the archive.
std::string packagedAt(const std::string& opening, const fs::path& folder) {
    return opening + " Export packaged at " + folder.string() +
           ".zip. Local SQLite capture rows were cleared after export (";
}

std::string fileText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the next launch finds of a capture that an earlier process left: the
// real runtime over a real capture database, export folder and zip, launched
// again and again on the same folder.
class CaptureExportRecoveryTest : public ::testing::Test, protected test::RuntimeFixture {
  protected:
    void SetUp() override {
        if (::access("/usr/bin/zip", X_OK) != 0 || ::access("/usr/bin/unzip", X_OK) != 0) {
            GTEST_SKIP() << "zip is not installed";
        }
        const QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected() ||
            bus.interface()->isServiceRegistered(FileRevealer::fileManagerService)) {
            GTEST_SKIP() << "needs a session bus without a file manager (run under "
                            "dbus-run-session)";
        }
        // The desktop's opener, which notes every folder it is asked to open
        // and fails as xdg-open fails where no file manager is installed.
        fs::create_directories(folder_ / "bin");
        std::ofstream(opener()) << "#!/bin/sh\necho \"$1\" >> '" << openedList().string()
                                << "'\necho 'xdg-open: no method available' >&2\nexit 3\n";
        fs::permissions(opener(), fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        onPath_.emplace("PATH", (folder_ / "bin").string() + ":" + (path != nullptr ? path : ""));
    }

    fs::path opener() const { return folder_ / "bin" / "xdg-open"; }
    fs::path openedList() const { return folder_ / "opened.txt"; }

    fs::path applicationFolder() const { return folder_ / "data" / "Ordax"; }
    fs::path journalFolder() const { return applicationFolder() / "PendingCaptureExports"; }
    fs::path profiles() const { return applicationFolder() / "profiles"; }
    fs::path entry(std::int64_t runID) const {
        return journalFolder() / ("run-" + std::to_string(runID) + ".json");
    }

    // A beta capture of a few samples that is still running when its process
    // ends, as after Quit, a signal, a crash or a power cut; answers its run.
    std::int64_t captureLeftRunning() {
        auto runtime = start();
        EXPECT_TRUE(test::settle(*runtime));
        runtime->capture().startBetaCapture();
        EXPECT_TRUE(test::settle(*runtime));
        EXPECT_TRUE(runtime->capture().profilingIsRunning());
        const std::int64_t runID = runtime->capture().profilingRunID().value_or(0);
        startedAt = factory_->clock_->now();
        test::tickCaptureSamples(*runtime, *factory_, 8);
        lastSampleAt = factory_->clock_->now();
        EXPECT_TRUE(test::settle(*runtime));
        // The process ends a while after its last sample; each launch names
        // its export folder after its own time.
        factory_->clock_->advance(Seconds(5));
        return runID;
    }

    // A launch, settled: every finalisation it started has ended. Every text
    // the capture card showed is kept in `shown`.
    std::unique_ptr<AppRuntime> launch(std::vector<std::string> arguments = {"Ordax"}) {
        shown.clear();
        auto runtime = start(std::move(arguments));
        QObject::connect(&runtime->capture(), &CaptureCoordinator::profilingMessageChanged,
                         [this, capture = &runtime->capture()] {
                             shown.push_back(capture->profilingMessage());
                         });
        EXPECT_TRUE(test::settle(*runtime));
        return runtime;
    }

    // The folders under the profiles folder that hold an export of the run.
    std::vector<fs::path> exportsOf(std::int64_t runID) const {
        return test::exportsOfRun(profiles(), runID);
    }

    static std::vector<std::string> warnings(AppRuntime& runtime) {
        std::vector<std::string> texts;
        for (const RuntimeEvent& event : runtime.eventRing().snapshot()) {
            if (event.level == EventLevel::warning) {
                texts.push_back(event.message);
            }
        }
        return texts;
    }

    static bool anyMentions(const std::vector<std::string>& texts, const std::string& part) {
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
            return text.find(part) != std::string::npos;
        });
    }

    // The run's export is complete: one folder, its archive beside it, the
    // journal's entry gone and the card telling so, opening as given; nothing
    // opened in a file manager.
    void expectExportedOnce(std::int64_t runID, AppRuntime& runtime, const std::string& context,
                            const std::string& opening = kRecovered) {
        const auto exported = exportsOf(runID);
        ASSERT_EQ(exported.size(), 1U) << context;
        EXPECT_TRUE(fs::is_regular_file(exported[0].string() + ".zip")) << context;
        EXPECT_EQ(runtime.capture().lastExportPath(), exported[0].string()) << context;
        EXPECT_EQ(runtime.capture().profilingMessage().rfind(packagedAt(opening, exported[0]), 0),
                  0U)
            << context << ": " << runtime.capture().profilingMessage();
        EXPECT_FALSE(fs::exists(entry(runID))) << context;
        EXPECT_EQ(fileText(openedList()), "") << context << ": revealed though nobody asked";
    }

    // The capture card over the runtime's coordinator, saved as `name`.
    static std::unique_ptr<CaptureCard> cardOf(AppRuntime& runtime, const std::string& name) {
        auto card = std::make_unique<CaptureCard>();
        bindCaptureCard(*card, runtime.capture());
        card->resize(675, card->sizeHint().height());
        card->show();
        test::saveScreenshot(*card, QString::fromStdString(name));
        return card;
    }

    std::vector<std::string> shown;
    Date startedAt;
    Date lastSampleAt;
    std::optional<test::ScopedEnvironmentValue> onPath_;
};

// A capture that ran when Ordax ended was closed as abandoned at the next start
// and never exported: its rows stayed where the user cannot reach them.
TEST_F(CaptureExportRecoveryTest, ACaptureRunningWhenOrdaxEndedIsExportedAtTheNextStart) {
    const std::int64_t runID = captureLeftRunning();

    auto runtime = launch();

    expectExportedOnce(runID, *runtime, "first launch after");
    EXPECT_EQ(runtime->capture().lastCompletedRunID(), runID);
    const auto recovered =
        std::find(shown.begin(), shown.end(),
                  "Recovered 1 abandoned capture; previous run state was closed.");
    ASSERT_NE(recovered, shown.end()) << "the recovery is told first";
    EXPECT_NE(std::find(recovered, shown.end(), CaptureCoordinator::finalizingMessage),
              shown.end());
    // It ended with its last sample, not at this launch five seconds later.
    EXPECT_EQ(runtime->capture().profilingElapsed(),
              AppBuildInfo::formatDuration((lastSampleAt - startedAt).count()));
    const auto exported = exportsOf(runID);
    ASSERT_EQ(exported.size(), 1U);
    const std::string summary = fileText(exported[0] / "summary.md");
    EXPECT_NE(summary.find("- Ended: " + Iso8601::wholeSeconds(lastSampleAt) + "\n"),
              std::string::npos)
        << summary;
    const auto card = cardOf(*runtime, "capture-recovered-at-next-start");
    EXPECT_EQ(card->statusBadge()->value().toStdString(), runtime->capture().profilingMessage());
    EXPECT_EQ(card->elapsedBadge()->value().toStdString(), "00:02");

    runtime.reset();
    auto again = launch();
    EXPECT_EQ(exportsOf(runID).size(), 1U) << "exported once, not at every launch";
}

// The card said "revealed in Finder" after every stop, also where the desktop's
// opener failed and nothing was shown: it names where the export is instead.
TEST_F(CaptureExportRecoveryTest, AStoppedCaptureTheDesktopCouldNotShowIsNamedByItsPath) {
    auto runtime = launch();
    runtime->capture().startBetaCapture();
    ASSERT_TRUE(test::settle(*runtime));
    test::tickCaptureSamples(*runtime, *factory_, 8);
    ASSERT_TRUE(test::settle(*runtime));

    runtime->capture().beginCaptureStop(true);
    ASSERT_TRUE(test::settle(*runtime));

    const CaptureCoordinator& capture = runtime->capture();
    ASSERT_TRUE(capture.lastExportPath());
    const fs::path folder = *capture.lastExportPath();
    EXPECT_EQ(capture.lastPackagedExportPath(), folder.string() + ".zip");
    EXPECT_EQ(capture.profilingMessage().rfind(packagedAt(kStopped, folder), 0), 0U)
        << capture.profilingMessage();
    EXPECT_EQ(capture.profilingMessage().find("revealed"), std::string::npos);
    EXPECT_EQ(fileText(openedList()),
              QUrl::fromLocalFile(QString::fromStdString(folder.parent_path().string()))
                      .toEncoded()
                      .toStdString() +
                  "\n")
        << "the opener was asked for the archive's folder";
    EXPECT_TRUE(anyMentions(warnings(*runtime),
                            "The export could not be shown in the file "
                            "browser: xdg-open exited with status 3"));
    const auto card = cardOf(*runtime, "capture-export-not-revealed");
    EXPECT_NE(card->statusBadge()->value().toStdString().find(folder.string()), std::string::npos);
}

// With the adaptive refresh the rows of an exported run stay for learning; the
// run must not count as waiting for its export at every later launch.
TEST_F(CaptureExportRecoveryTest, ARunKeptForTheAdaptiveRefreshIsExportedOnlyOnce) {
    const std::int64_t runID = captureLeftRunning();
    const std::vector<std::string> refreshing = {"Ordax", "--adaptive-refresh-after-finalization"};

    auto runtime = launch(refreshing);
    ASSERT_EQ(exportsOf(runID).size(), 1U);
    EXPECT_EQ(
        runtime->capture().profilingMessage(),
        std::string(kRecovered) + " Export packaged at " + exportsOf(runID)[0].string() + ".zip.");
    EXPECT_FALSE(fs::exists(entry(runID)));
    runtime.reset();

    for (const auto& arguments : {refreshing, std::vector<std::string>{"Ordax"}}) {
        factory_->clock_->advance(Seconds(5));
        auto later = launch(arguments);
        EXPECT_EQ(exportsOf(runID).size(), 1U) << arguments.size();
        EXPECT_EQ(later->capture().profilingMessage(), CaptureCoordinator::idleMessage);
    }
}

// Each way an entry, or the journal's folder, was found damaged: the entry
// was passed over without a word and its run never exported.
TEST_F(CaptureExportRecoveryTest, ADamagedJournalIsReportedByNameAndTheRunStillExported) {
    struct Case {
        std::string what;
        // Damages the journal of the run; answers the path the warning names.
        std::function<fs::path(std::int64_t)> damage;
        bool bindsOnlyWithoutRoot = false;
    };
    const std::vector<Case> cases = {
        {"a truncated entry",
         [this](std::int64_t runID) {
             fs::create_directories(journalFolder());
             std::ofstream(entry(runID))
                 << "{\"packageBundle\":true,\"runID\":" << runID << ",\"exportFo";
             return entry(runID);
         }},
        {"garbage",
         [this](std::int64_t runID) {
             fs::create_directories(journalFolder());
             std::ofstream(entry(runID)) << "\x7f\x45\x4c\x46 not json at all";
             return entry(runID);
         }},
        {"a folder in the entry's place",
         [this](std::int64_t runID) {
             fs::create_directories(entry(runID) / "inside");
             return entry(runID);
         }},
        {"an unreadable entry",
         [this](std::int64_t runID) {
             fs::create_directories(journalFolder());
             std::ofstream(entry(runID)) << "{\"packageBundle\":true,\"runID\":" << runID << "}";
             fs::permissions(entry(runID), fs::perms::none);
             return entry(runID);
         },
         true},
        {"a file in the journal folder's place",
         [this](std::int64_t) {
             fs::remove_all(journalFolder());
             std::ofstream(journalFolder()) << "not a folder";
             return journalFolder();
         }},
        {"an unreadable journal folder",
         [this](std::int64_t) {
             fs::create_directories(journalFolder());
             fs::permissions(journalFolder(), fs::perms::owner_write | fs::perms::owner_exec);
             return journalFolder();
         },
         true},
    };
    const bool root = ::geteuid() == 0;
    for (const Case& c : cases) {
        if (c.bindsOnlyWithoutRoot && root) {
            // Permissions do not bind the superuser: the case cannot be made here.
            continue;
        }
        const std::int64_t runID = captureLeftRunning();
        const fs::path damaged = c.damage(runID);

        auto runtime = launch();

        EXPECT_TRUE(anyMentions(warnings(*runtime), damaged.string())) << c.what;
        // Where the capture's outcome is shown, not only in the event list nobody reads.
        EXPECT_TRUE(anyMentions(runtime->capture().captureWarnings(), damaged.string())) << c.what;
        const auto card = cardOf(*runtime, "capture-damaged-journal-" + std::to_string(runID));
        EXPECT_TRUE(card->captureWarningsLabel()->isVisible()) << c.what;
        EXPECT_NE(card->captureWarningsLabel()->text().toStdString().find(damaged.string()),
                  std::string::npos)
            << c.what;
        const auto exported = exportsOf(runID);
        ASSERT_EQ(exported.size(), 1U) << c.what;
        EXPECT_TRUE(fs::is_regular_file(exported[0].string() + ".zip")) << c.what;
        EXPECT_EQ(
            runtime->capture().profilingMessage().rfind(packagedAt(kRecovered, exported[0]), 0), 0U)
            << c.what << ": " << runtime->capture().profilingMessage();

        runtime.reset();
        std::error_code ignored;
        fs::permissions(journalFolder(), fs::perms::owner_all, ignored);
        if (!fs::is_directory(journalFolder())) {
            fs::remove(journalFolder());
        }
        fs::permissions(entry(runID), fs::perms::owner_all, ignored);
    }
}

// One failure used to drop the entry: with the profiles folder unwritable at
// that launch, the capture was never exported, even once it was writable again.
TEST_F(CaptureExportRecoveryTest, AnExportThatFailsIsTriedAgainAtEveryLaunchUntilItSucceeds) {
    struct Case {
        std::string what;
        std::function<void()> block;
        std::function<void()> unblock;
        bool bindsOnlyWithoutRoot = false;
    };
    const std::vector<Case> cases = {
        {"a file where the profiles folder should be",
         [this] {
             fs::create_directories(applicationFolder());
             std::ofstream(profiles()) << "in the way";
         },
         [this] { fs::remove(profiles()); }},
        {"a read-only profiles folder",
         [this] {
             fs::create_directories(profiles());
             fs::permissions(profiles(), fs::perms::owner_read | fs::perms::owner_exec);
         },
         [this] { fs::permissions(profiles(), fs::perms::owner_all); }, true},
    };
    const bool root = ::geteuid() == 0;
    for (const Case& c : cases) {
        if (c.bindsOnlyWithoutRoot && root) {
            continue;
        }
        const std::int64_t runID = captureLeftRunning();
        c.block();

        const std::string run = "Capture run " + std::to_string(runID);
        auto blocked = launch();
        EXPECT_EQ(blocked->capture().profilingMessage(), kRecovered + std::string(kExportFailed))
            << c.what;
        EXPECT_TRUE(anyMentions(warnings(*blocked), run + " export failed: ")) << c.what;
        EXPECT_TRUE(fs::is_regular_file(entry(runID))) << c.what << ": kept for the next launch";
        const std::vector<std::string> onCard = blocked->capture().captureWarnings();
        EXPECT_TRUE(anyMentions(onCard, run + " export failed: ")) << c.what;
        EXPECT_TRUE(anyMentions(onCard, run + " was kept in the capture database; its export is "
                                              "tried again at the next launch."))
            << c.what;
        cardOf(*blocked, "capture-export-kept-for-next-launch");
        blocked.reset();

        factory_->clock_->advance(Seconds(5));
        auto stillBlocked = launch();
        EXPECT_EQ(stillBlocked->capture().profilingMessage(), kStopped + std::string(kExportFailed))
            << c.what;
        stillBlocked.reset();

        c.unblock();
        factory_->clock_->advance(Seconds(5));
        auto writable = launch();
        expectExportedOnce(runID, *writable, c.what, kStopped);
        EXPECT_TRUE(writable->capture().captureWarnings().empty()) << c.what;
    }
}

// An entry naming a folder that is not the run's whole export used to have
// that folder zipped and the run pruned without its export.
TEST_F(CaptureExportRecoveryTest,
       ARecordedFolderThatIsNotTheRunsExportIsLeftAndTheRunExportedBeside) {
    struct Case {
        std::string what;
        // Fills the folder; the files the entry says were written.
        std::function<std::string(const fs::path&, std::int64_t)> fill;
    };
    const std::vector<Case> cases = {
        {"someone else's folder",
         [](const fs::path& folder, std::int64_t) {
             std::ofstream(folder / "notes.txt") << "mine";
             return std::string(R"({"summary.md":400,"samples.csv":900})");
         }},
        {"the run's export with a file cut short",
         [](const fs::path& folder, std::int64_t runID) {
             std::ofstream(folder / "samples.csv") << "ts,mode\n";
             std::ofstream(folder / "model.json") << "{}";
             std::ofstream(folder / "machine.json") << "{}";
             std::ofstream(folder / "summary.md") << "# Profiling Summary\n\n"
                                                  << RunSummary::runIDLine(runID) << "\n";
             return R"({"machine.json":2,"model.json":2,"samples.csv":9000,"summary.md":)" +
                    std::to_string(fs::file_size(folder / "summary.md")) + "}";
         }},
    };
    for (const Case& c : cases) {
        const std::int64_t runID = captureLeftRunning();
        const fs::path recorded = profiles() / ("recorded-" + std::to_string(runID));
        fs::create_directories(recorded);
        const std::string files = c.fill(recorded, runID);
        fs::create_directories(journalFolder());
        std::ofstream(entry(runID))
            << R"({"exportFolder":")" << recorded.string() << R"(","files":)" << files
            << R"(,"packageBundle":true,"runID":)" << runID << "}";
        std::vector<std::pair<std::string, std::string>> before;
        for (const auto& item : fs::directory_iterator(recorded)) {
            before.emplace_back(item.path().filename().string(), fileText(item.path()));
        }
        std::sort(before.begin(), before.end());

        auto runtime = launch();

        EXPECT_EQ(runtime->capture().lastExportPath(), recorded.string() + "-2") << c.what;
        EXPECT_TRUE(fs::is_regular_file(recorded.string() + "-2.zip")) << c.what;
        EXPECT_FALSE(fs::exists(recorded.string() + ".zip")) << c.what;
        EXPECT_EQ(runtime->capture().profilingMessage().rfind(
                      packagedAt(kRecovered, recorded.string() + "-2"), 0),
                  0U)
            << c.what << ": " << runtime->capture().profilingMessage();
        std::vector<std::pair<std::string, std::string>> after;
        for (const auto& item : fs::directory_iterator(recorded)) {
            after.emplace_back(item.path().filename().string(), fileText(item.path()));
        }
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before) << c.what << ": the folder found there is left as it was";
        EXPECT_FALSE(fs::exists(entry(runID))) << c.what;
    }
}

}  // namespace
}  // namespace ordax
