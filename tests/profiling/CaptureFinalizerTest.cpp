#include "profiling/CaptureFinalizer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/CaptureTestBed.hpp"

namespace ordax {
namespace {

using test::FakeCaptureService;

constexpr std::int64_t kRun = 7;

class CaptureFinalizerTest : public test::CaptureTestBed {
  protected:
    CaptureFinalizer make(bool adaptiveRefresh = false, bool journaled = false) {
        CaptureFinalizer::Setup setup;
        setup.loop = loop;
        setup.service = service;
        setup.exportFolder = [this] { return folder / "20260325-022433"; };
        setup.modelIdentifier = [] { return std::string("Mac99,1"); };
        setup.adaptiveRefreshAfterFinalization = adaptiveRefresh;
        if (journaled) {
            setup.journal = journal;
        }
        return CaptureFinalizer(setup);
    }

    // Each progress report as a line, in the order they came.
    CaptureFinalizer::Progress recording() {
        CaptureFinalizer::Progress progress;
        progress.exported = [this](const ProfilingExportArtifacts& artifacts) {
            told.push_back("exported " + artifacts.directory.filename().string());
        };
        progress.packaged = [this](const std::filesystem::path& archive) {
            told.push_back("packaged " + archive.filename().string());
        };
        progress.reveal = [this](const std::filesystem::path& item) {
            told.push_back("reveal " + item.filename().string());
        };
        progress.pruned = [this] { told.push_back("pruned"); };
        progress.adaptiveModelRefreshed = [this](const std::optional<AdaptiveLeadModel>& model) {
            told.push_back("refreshed " + (model ? model->predictorName : "none"));
        };
        progress.stillCurrent = [this] { return current; };
        return progress;
    }

    std::vector<std::string> told;
    bool current = true;
};

TEST_F(CaptureFinalizerTest, APackagedExportIsRevealedAsArchiveAndThenPruned) {
    service->derived.learnedThrottleTempC = 91;
    const CaptureFinalization outcome = make().finalize(kRun, true, recording());

    EXPECT_EQ(outcome.outcome, CaptureExportOutcome::packaged);
    EXPECT_TRUE(outcome.failures.empty());
    EXPECT_EQ(outcome.model.learnedThrottleTempC, 91);
    EXPECT_EQ(loop->model().learnedThrottleTempC, 91) << "the loop takes the run's model";
    ASSERT_TRUE(outcome.artifacts);
    EXPECT_EQ(outcome.artifacts->directory, folder / "20260325-022433");
    EXPECT_EQ(outcome.archive, folder / "20260325-022433.zip");
    EXPECT_EQ(outcome.pruned, service->pruneResult);
    EXPECT_EQ(told,
              (std::vector<std::string>{"exported 20260325-022433", "packaged 20260325-022433.zip",
                                        "reveal 20260325-022433.zip", "pruned"}));
}

// Which step fails, and what the finalisation then does and leaves undone.
TEST_F(CaptureFinalizerTest, EachFailingStepIsReportedWithItsCauseAndStopsWhatDependsOnIt) {
    struct Case {
        std::string failing;
        bool packageBundle;
        CaptureExportOutcome outcome;
        CaptureFinalizationStep step;
        bool pruned;
        std::vector<std::string> told;
    };
    const std::vector<Case> cases = {
        {"deriveModel",
         false,
         CaptureExportOutcome::exported,
         CaptureFinalizationStep::deriveModel,
         true,
         {"exported 20260325-022433", "reveal 20260325-022433", "pruned"}},
        {"exportArtifacts",
         true,
         CaptureExportOutcome::exportFailed,
         CaptureFinalizationStep::exportArtifacts,
         false,
         {}},
        {"createBundle",
         true,
         CaptureExportOutcome::packagingFailed,
         CaptureFinalizationStep::createBundle,
         false,
         {"exported 20260325-022433", "reveal 20260325-022433"}},
        {"pruneExportedRunData",
         false,
         CaptureExportOutcome::exported,
         CaptureFinalizationStep::prune,
         false,
         {"exported 20260325-022433", "reveal 20260325-022433"}},
    };
    for (const Case& c : cases) {
        service = std::make_shared<FakeCaptureService>(log);
        service->failures[c.failing] = c.failing + " broke";
        told.clear();
        const CaptureFinalization outcome = make().finalize(kRun, c.packageBundle, recording());

        EXPECT_EQ(outcome.outcome, c.outcome) << c.failing;
        EXPECT_EQ(outcome.failures,
                  (std::vector<CaptureStepFailure>{{c.step, c.failing + " broke"}}))
            << c.failing;
        EXPECT_EQ(outcome.pruned.has_value(), c.pruned) << c.failing;
        EXPECT_EQ(told, c.told) << c.failing;
    }
}

TEST_F(CaptureFinalizerTest, ADerivationFailureExportsTheLoopsCurrentModel) {
    LearnedModel current = Defaults::defaultModel();
    current.learnedThrottleTempC = 88;
    loop->setModel(current);
    service->failures["deriveModel"] = "derive broke";
    const CaptureFinalization outcome = make().finalize(kRun, false, recording());
    EXPECT_EQ(outcome.model.learnedThrottleTempC, 88);
    EXPECT_EQ(log.count("loop.updateModel"), 0U);
}

TEST_F(CaptureFinalizerTest, TheAdaptiveRefreshKeepsTheRowsAndOnlyRunsWhileCurrent) {
    service->refreshResult.activeModel = AdaptiveLeadModel{};
    service->refreshResult.activeModel->predictorName = "lead";
    const CaptureFinalization refreshed = make(true).finalize(kRun, false, recording());
    EXPECT_FALSE(refreshed.pruned);
    EXPECT_EQ(log.count("service.pruneExportedRunData"), 0U);
    EXPECT_EQ(told.back(), "refreshed lead");

    current = false;
    make(true).finalize(kRun, false, recording());
    EXPECT_EQ(log.count("service.refreshAdaptiveModel"), 1U) << "an overtaken finalisation";

    current = true;
    service->failures["refreshAdaptiveModel"] = "refresh broke";
    const CaptureFinalization failed = make(true).finalize(kRun, false, recording());
    EXPECT_EQ(failed.failureOf(CaptureFinalizationStep::adaptiveRefresh), "refresh broke");
}

TEST_F(CaptureFinalizerTest, TheJournalRemembersTheFinishedFolderUntilTheEnd) {
    CaptureFinalizer finalizer = make(false, true);
    finalizer.recordPending(kRun, true);
    EXPECT_EQ(finalizer.pending(), (std::vector<PendingCaptureExport>{{kRun, true, {}}}));

    service->bundleGate.close();
    std::thread finalizing([&] { finalizer.finalize(kRun, true, {}); });
    while (!service->bundleGate.someoneWaits()) {
        std::this_thread::yield();
    }
    // Killed here, the next launch would pack and prune this folder.
    EXPECT_EQ(journal->find(kRun), (PendingCaptureExport{kRun, true, folder / "20260325-022433"}));
    service->bundleGate.open();
    finalizing.join();
    EXPECT_TRUE(finalizer.pending().empty());
}

TEST_F(CaptureFinalizerTest, AResumedFinalisationPacksTheFolderItFinishedBeforeTheKill) {
    const std::filesystem::path finished = folder / "20260101-000000";
    std::filesystem::create_directories(finished);
    journal->record({kRun, true, finished});

    const CaptureFinalization outcome = make(false, true).finalize(kRun, true, recording());
    EXPECT_EQ(log.count("service.exportArtifacts"), 0U) << "no second export of the run";
    EXPECT_EQ(outcome.outcome, CaptureExportOutcome::packaged);
    EXPECT_EQ(outcome.archive, folder / "20260101-000000.zip");
    EXPECT_TRUE(outcome.pruned);
    EXPECT_TRUE(journal->pending().empty());
}

// The rows are the only other copy of the run: a folder that cannot be synced
// (here: gone before the prune) must not let the prune delete them.
TEST_F(CaptureFinalizerTest, AnExportFolderThatCannotBeSyncedKeepsTheRows) {
    CaptureFinalizer::Progress progress = recording();
    progress.exported = [](const ProfilingExportArtifacts& artifacts) {
        std::filesystem::remove_all(artifacts.directory);
    };
    const CaptureFinalization outcome = make().finalize(kRun, false, progress);

    EXPECT_EQ(log.count("service.pruneExportedRunData"), 0U);
    EXPECT_FALSE(outcome.pruned);
    const std::optional<std::string> cause = outcome.failureOf(CaptureFinalizationStep::prune);
    ASSERT_TRUE(cause);
    EXPECT_NE(cause->find("20260325-022433"), std::string::npos) << *cause;
}

TEST_F(CaptureFinalizerTest, AJournalEntryThatNoLongerReadsIsPassedOver) {
    std::filesystem::create_directories(folder / "pending");
    std::ofstream(folder / "pending" / "run-3.json") << "{\"runID\": \"three\"}";
    journal->record({4, false, {}});
    EXPECT_EQ(journal->pending(), (std::vector<PendingCaptureExport>{{4, false, {}}}));
}

}  // namespace
}  // namespace ordax
