#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "AppRuntimeHarness.hpp"
#include "Screenshot.hpp"
#include "app/CaptureCardBinding.hpp"
#include "app/CaptureCoordinator.hpp"
#include "app/dashboard/CaptureCard.hpp"
#include "profiling/RunSummary.hpp"

namespace ordax {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPackagedAndPruned =
    "Capture stopped. Export packaged and revealed in Finder. Local SQLite capture rows were "
    "cleared after export (";
constexpr const char* kExportFailed =
    "Capture stopped. Export failed. Local SQLite capture rows were retained because package "
    "export did not finish.";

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
    }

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
        test::tickCaptureSamples(*runtime, *factory_, 8);
        EXPECT_TRUE(test::settle(*runtime));
        // Each launch names its export folder after its own time.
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
        std::vector<fs::path> found;
        std::error_code error;
        for (const auto& item : fs::directory_iterator(profiles(), error)) {
            if (item.is_directory() &&
                fileText(item.path() / "summary.md")
                        .find("\n" + RunSummary::runIDLine(runID) + "\n") != std::string::npos) {
                found.push_back(item.path());
            }
        }
        return found;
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
    // journal's entry gone and the card telling so.
    void expectExportedOnce(std::int64_t runID, AppRuntime& runtime, const std::string& context) {
        const auto exported = exportsOf(runID);
        ASSERT_EQ(exported.size(), 1U) << context;
        EXPECT_TRUE(fs::is_regular_file(exported[0].string() + ".zip")) << context;
        EXPECT_EQ(runtime.capture().lastExportPath(), exported[0].string()) << context;
        EXPECT_EQ(runtime.capture().profilingMessage().rfind(kPackagedAndPruned, 0), 0U)
            << context << ": " << runtime.capture().profilingMessage();
        EXPECT_FALSE(fs::exists(entry(runID))) << context;
    }

    std::vector<std::string> shown;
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
    CaptureCard card;
    bindCaptureCard(card, runtime->capture());
    card.resize(675, card.sizeHint().height());
    card.show();
    test::saveScreenshot(card, "capture-exported-at-next-start");

    runtime.reset();
    auto again = launch();
    EXPECT_EQ(exportsOf(runID).size(), 1U) << "exported once, not at every launch";
}

// With the adaptive refresh the rows of an exported run stay for learning; the
// run must not count as waiting for its export at every later launch.
TEST_F(CaptureExportRecoveryTest, ARunKeptForTheAdaptiveRefreshIsExportedOnlyOnce) {
    const std::int64_t runID = captureLeftRunning();
    const std::vector<std::string> refreshing = {"Ordax", "--adaptive-refresh-after-finalization"};

    auto runtime = launch(refreshing);
    EXPECT_EQ(runtime->capture().profilingMessage(),
              "Capture stopped. Export packaged and revealed in Finder.");
    EXPECT_EQ(exportsOf(runID).size(), 1U);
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
        const auto exported = exportsOf(runID);
        ASSERT_EQ(exported.size(), 1U) << c.what;
        EXPECT_TRUE(fs::is_regular_file(exported[0].string() + ".zip")) << c.what;
        EXPECT_EQ(runtime->capture().profilingMessage().rfind(kPackagedAndPruned, 0), 0U)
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

        auto blocked = launch();
        EXPECT_EQ(blocked->capture().profilingMessage(), kExportFailed) << c.what;
        EXPECT_TRUE(anyMentions(warnings(*blocked),
                                "Capture run " + std::to_string(runID) + " export failed: "))
            << c.what;
        EXPECT_TRUE(fs::is_regular_file(entry(runID))) << c.what << ": kept for the next launch";
        blocked.reset();

        factory_->clock_->advance(Seconds(5));
        auto stillBlocked = launch();
        EXPECT_EQ(stillBlocked->capture().profilingMessage(), kExportFailed) << c.what;
        stillBlocked.reset();

        c.unblock();
        factory_->clock_->advance(Seconds(5));
        auto writable = launch();
        expectExportedOnce(runID, *writable, c.what);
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
        EXPECT_EQ(runtime->capture().profilingMessage().rfind(kPackagedAndPruned, 0), 0U)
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
