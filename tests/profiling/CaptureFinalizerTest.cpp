/*
 * Tests how a finished capture run becomes files on disk: its model is derived, its data exported
 * and optionally packed, and its database rows pruned or, when asked, used to refresh the adaptive
 * model. A typical test builds a finalizer on the fixture's fakes, runs it, and compares the
 * returned outcome, the lines that the progress callbacks add to `told`, and the calls counted in
 * the shared log. Tests of interrupted work also hand over the journal, fill it or its folder by
 * hand, and check which entries remain. A failure is injected by naming a service method in
 * `failures`; its text then comes back as the cause.
 */
#include "profiling/CaptureFinalizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "profiling/RunSummary.hpp"
#include "shared/Uuid.hpp"
#include "support/CaptureTestBed.hpp"

namespace ordax {
namespace {

using test::FakeCaptureService;

// The fake service logs the run id, so the literal 7 in texts such as "service.exportArtifacts 7
// 20260325-022433" has to change together with this value.
constexpr std::int64_t kRun = 7;

// The callbacks from recording() point back into the fixture, so `told` and `current` are shared
// by all finalisations of one test. A test that finalises in a loop has to clear `told` or leave
// it unchecked.
class CaptureFinalizerTest : public test::CaptureTestBed {
  protected:
    // Takes `loop`, `service` and `journal` as they are at the time of the call. A test that
    // replaces `service` has to call make() again afterwards, or the finalizer goes on using the
    // earlier fake.
    CaptureFinalizer make(bool adaptiveRefresh = false, bool journaled = false) {
        CaptureFinalizer::Setup setup;
        setup.loop = loop;
        setup.service = service;
        // A fixed name makes a new export predictable and tells it apart from a recorded one:
        // 20260325-022433 is new, while the journal tests record names that begin with 20260101.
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
            // Only the last part of the path is kept, so the expected lines do not depend on where
            // the test's folder lies.
            told.push_back("exported " + artifacts.directory.filename().string());
        };
        progress.packaged = [this](const std::filesystem::path& archive) {
            told.push_back("packaged " + archive.filename().string());
        };
        progress.reveal = [this](const std::filesystem::path& item) {
            told.push_back("reveal " + item.filename().string());
        };
        progress.pruned = [this] { told.push_back("pruned"); };
        // A refresh that ends without a model still leaves a line, "refreshed none", so it cannot
        // be mistaken for a refresh that was not reported.
        progress.adaptiveModelRefreshed = [this](const std::optional<AdaptiveLeadModel>& model) {
            told.push_back("refreshed " + (model ? model->predictorName : "none"));
        };
        // Reads the member at each question, so a test can change the answer between two
        // finalisations by setting `current`.
        progress.stillCurrent = [this] { return current; };
        return progress;
    }

    // A complete export of the run in `at`, as the service writes it; answers its files.
    static std::vector<ExportedFile> writeExport(const std::filesystem::path& at,
                                                 std::int64_t runID) {
        // An existing folder is accepted and its files are overwritten. The "another run's export"
        // case relies on this when it writes run 8 over the folder of run 7.
        std::filesystem::create_directories(at);
        const ProfilingExportArtifacts files = ProfilingExportArtifacts::in(at);
        // Each stream is a temporary that closes at the end of its statement, so the contents are
        // flushed before the sizes are read below.
        std::ofstream(files.samplesCSV) << "ts,mode\n2026-01-01T00:00:00Z,quiet\n";
        std::ofstream(files.modelJSON) << "{}";
        std::ofstream(files.machineJSON) << "{}";
        // The run id goes only into the summary. The other files are the same for each run, so
        // they cannot tell whose export a folder holds.
        std::ofstream(files.summaryMarkdown) << "# Profiling Summary\n\n"
                                             << RunSummary::runIDLine(runID) << "\n- Scenario: x\n";
        std::vector<ExportedFile> written;
        // Names and sizes are read back from the disk, so the list agrees with the folder even
        // when the texts above are changed.
        for (const auto& item : std::filesystem::directory_iterator(at)) {
            written.push_back({item.path().filename().string(), item.file_size()});
        }
        // Directory iteration has no defined order; sorting by name gives the same list on each
        // system.
        std::sort(written.begin(), written.end(),
                  [](const auto& a, const auto& b) { return a.name < b.name; });
        return written;
    }

    // Grows with each report, so `told.back()` is the latest one even after several finalisations.
    std::vector<std::string> told;
    bool current = true;
};

// With packing on, the archive is revealed and not the folder. Pruning is reported last, after the
// export and the archive, because it removes the rows that either could be made from again.
TEST_F(CaptureFinalizerTest, APackagedExportIsRevealedAsArchiveAndThenPruned) {
    // The 91 is set on the service's side only, so reading it in the outcome and in the loop
    // traces the derived model through both.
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
    // A failed derivation stops nothing after it. A failed export stops everything, so not one
    // line is told. A failed archive still reveals the folder, which is complete, but keeps the
    // rows. A failed prune changes neither the export's outcome nor what was revealed.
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
        // A new fake drops the failure of the case before. make() has to come after this line to
        // pick it up.
        service = std::make_shared<FakeCaptureService>(log);
        service->failures[c.failing] = c.failing + " broke";
        told.clear();
        const CaptureFinalization outcome = make().finalize(kRun, c.packageBundle, recording());

        EXPECT_EQ(outcome.outcome, c.outcome) << c.failing;
        // The whole list is compared, so a step that is skipped because an earlier one failed must
        // not add a failure of its own.
        EXPECT_EQ(outcome.failures,
                  (std::vector<CaptureStepFailure>{{c.step, c.failing + " broke"}}))
            << c.failing;
        EXPECT_EQ(outcome.pruned.has_value(), c.pruned) << c.failing;
        EXPECT_EQ(told, c.told) << c.failing;
    }
}

// With nothing derived, the finalizer falls back on the model the loop holds, here the one with
// 88. That model must not be sent back as if it were a new one, hence the count of 0 for
// updateModel.
TEST_F(CaptureFinalizerTest, ADerivationFailureExportsTheLoopsCurrentModel) {
    LearnedModel current = Defaults::defaultModel();
    current.learnedThrottleTempC = 88;
    loop->setModel(current);
    service->failures["deriveModel"] = "derive broke";
    const CaptureFinalization outcome = make().finalize(kRun, false, recording());
    EXPECT_EQ(outcome.model.learnedThrottleTempC, 88);
    EXPECT_EQ(log.count("loop.updateModel"), 0U);
}

// The refresh takes the place of the prune: with make(true) the outcome holds no prune result and
// the service is not asked to prune.
TEST_F(CaptureFinalizerTest, TheAdaptiveRefreshKeepsTheRowsAndOnlyRunsWhileCurrent) {
    service->refreshResult.activeModel = AdaptiveLeadModel{};
    service->refreshResult.activeModel->predictorName = "lead";
    const CaptureFinalization refreshed = make(true).finalize(kRun, false, recording());
    EXPECT_FALSE(refreshed.pruned);
    EXPECT_EQ(log.count("service.pruneExportedRunData"), 0U);
    EXPECT_EQ(told.back(), "refreshed lead");

    // The count of 1 below comes from the first finalisation. The second one finds stillCurrent
    // false and must not add a call.
    current = false;
    make(true).finalize(kRun, false, recording());
    EXPECT_EQ(log.count("service.refreshAdaptiveModel"), 1U) << "an overtaken finalisation";

    current = true;
    // `current` is true again at this point; otherwise the refresh would be skipped and its
    // failure could not show.
    service->failures["refreshAdaptiveModel"] = "refresh broke";
    const CaptureFinalization failed = make(true).finalize(kRun, false, recording());
    EXPECT_EQ(failed.failureOf(CaptureFinalizationStep::adaptiveRefresh), "refresh broke");
}

TEST_F(CaptureFinalizerTest, TheJournalRemembersTheFinishedFolderUntilTheEnd) {
    CaptureFinalizer finalizer = make(false, true);
    finalizer.recordPending(kRun, true);
    // Before the export the entry holds just the run and the choice of packing. Folder and file
    // list are empty until there is a finished folder to name.
    EXPECT_EQ(finalizer.pending(), (std::vector<PendingCaptureExport>{{kRun, true, {}, {}}}));

    // The closed gate holds the finalisation at the packing step, so the journal can be read after
    // the export and before the end.
    service->bundleGate.close();
    // Until the join, checks have to be EXPECT and not ASSERT: an early return would destroy a
    // joinable std::thread, which ends the whole test program through std::terminate. The empty
    // progress also keeps this thread away from `told`.
    std::thread finalizing([&] { finalizer.finalize(kRun, true, {}); });
    // Before the worker reaches the gate the folder may not be recorded yet, so reading the
    // journal earlier would make the result depend on timing.
    while (!service->bundleGate.someoneWaits()) {
        std::this_thread::yield();
    }
    // Killed here, the next launch would pack and prune this folder.
    EXPECT_EQ(journal->find(kRun),
              (PendingCaptureExport{kRun, true, folder / "20260325-022433", {}}));
    // The gate has to open before the join, since the worker waits at it and the join would never
    // return.
    service->bundleGate.open();
    finalizing.join();
    EXPECT_TRUE(finalizer.pending().empty());
}

TEST_F(CaptureFinalizerTest, AResumedFinalisationPacksTheFolderItFinishedBeforeTheKill) {
    const std::filesystem::path finished = folder / "20260101-000000";
    // The entry's file list matches the folder, so the folder is accepted as the run's export. Its
    // name differs from the one make() gives out, which is how the archive name below proves which
    // folder was packed.
    journal->record({kRun, true, finished, writeExport(finished, kRun)});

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
    // This callback runs after the folder is in place and before the prune, so removing the folder
    // here loses it exactly between the two steps. Packing is off, so no archive step fails first.
    progress.exported = [](const ProfilingExportArtifacts& artifacts) {
        std::filesystem::remove_all(artifacts.directory);
    };
    const CaptureFinalization outcome = make().finalize(kRun, false, progress);

    EXPECT_EQ(log.count("service.pruneExportedRunData"), 0U);
    EXPECT_FALSE(outcome.pruned);
    const std::optional<std::string> cause = outcome.failureOf(CaptureFinalizationStep::prune);
    ASSERT_TRUE(cause);
    // The cause has to name the folder, so that the message tells which export is concerned.
    EXPECT_NE(cause->find("20260325-022433"), std::string::npos) << *cause;
}

// A folder of the recorded name used to be taken for the run's export as soon
// as it existed: a damaged folder or someone else's was packed and the run's
// rows pruned without their export.
TEST_F(CaptureFinalizerTest, ARecordedFolderIsReusedOnlyWhenItHoldsTheWholeExportOfTheRun) {
    struct Case {
        std::string what;
        std::function<void(const std::filesystem::path&)> damage;
        bool reused;
    };
    namespace fs = std::filesystem;
    // Each function changes the folder after its file list was recorded. The shortened samples.csv
    // keeps its name, so comparing names alone would accept it. The other run's export has each
    // expected file, and what gives it away is the run id in the summary.
    const std::vector<Case> cases = {
        {"as written", [](const fs::path&) {}, true},
        {"missing", [](const fs::path& f) { fs::remove_all(f); }, false},
        {"a file shorter than written",
         [](const fs::path& f) { fs::resize_file(f / "samples.csv", 3); }, false},
        {"a file missing", [](const fs::path& f) { fs::remove(f / "model.json"); }, false},
        {"another run's export", [](const fs::path& f) { writeExport(f, kRun + 1); }, false},
    };
    for (const Case& c : cases) {
        const std::size_t exportsBefore = log.count("service.exportArtifacts");
        // The pointer difference is the index of the case, giving folders 20260101-000000 to
        // 20260101-000004. It works only while `c` is a reference into `cases`; a copy would have
        // an unrelated address.
        const fs::path recorded = folder / ("20260101-00000" + std::to_string(&c - &cases[0]));
        // writeExport runs before the damage, so the entry describes the complete export and the
        // folder no longer matches it.
        journal->record({kRun, false, recorded, writeExport(recorded, kRun)});
        c.damage(recorded);

        const CaptureFinalization outcome = make(false, true).finalize(kRun, false, recording());

        // The log runs on through all cases, so the count from before is subtracted: a reused
        // folder adds 0 and a repeated export adds 1.
        EXPECT_EQ(log.count("service.exportArtifacts") - exportsBefore, c.reused ? 0U : 1U)
            << c.what;
        // The folder name is different in each case, so the count needs no subtraction here.
        EXPECT_EQ(log.count("service.exportArtifacts 7 " + recorded.filename().string()),
                  c.reused ? 0U : 1U)
            << c.what << ": exported again under the recorded name (or beside it)";
        EXPECT_EQ(outcome.outcome, CaptureExportOutcome::exported) << c.what;
        EXPECT_TRUE(journal->pending().empty()) << c.what;
    }
}

// An entry is a file the user can edit, and the folder it recorded used to be
// exported into wherever it pointed: created there, with the stale staging
// folders of that place swept and an archive of that name replaced beside it.
TEST_F(CaptureFinalizerTest, ARecordedFolderAwayFromTheExportsIsNeverWrittenTo) {
    namespace fs = std::filesystem;
    // In turn: a folder one level too deep, a path whose ".." parts lead to the parent of
    // `folder`, a relative path, a hidden name and a name that starts with a dash. The last two do
    // lie directly in `folder` and are refused for their names.
    const std::vector<fs::path> recorded = {
        folder / "elsewhere" / "20260101-000000",
        folder / "pending" / ".." / ".." / "ordax-recorded-outside-the-exports",
        "ordax-recorded-relative-folder",
        folder / ".hidden-20260101-000000",
        folder / "-20260101-000000",
    };
    for (const fs::path& path : recorded) {
        const std::size_t exportsBefore = log.count("service.exportArtifacts 7 20260325-022433");
        // The file list is empty, so the entry claims no finished export; only its path is put to
        // the test.
        journal->record({kRun, false, path, {}});

        const CaptureFinalization outcome = make(false, true).finalize(kRun, false, recording());

        EXPECT_EQ(log.count("service.exportArtifacts 7 20260325-022433") - exportsBefore, 1U)
            << path;
        ASSERT_TRUE(outcome.artifacts) << path;
        EXPECT_EQ(outcome.artifacts->directory, folder / "20260325-022433") << path;
        EXPECT_FALSE(fs::exists(path)) << path << " was written";
        // Each round exports under the same fixed name, so the folder is removed to leave that
        // name free for the next round.
        fs::remove_all(folder / "20260325-022433");
    }
}

// One failure used to end the entry, and with it every later attempt.
TEST_F(CaptureFinalizerTest, TheEntryStaysUntilTheExportAndArchiveAreCompleteAndNoted) {
    struct Case {
        std::vector<std::string> failing;
        bool adaptiveRefresh;
        bool kept;
    };
    // The entry can go once nothing is left to do for the run. A failed prune alone does not keep
    // it, since the run is marked as exported. When the mark fails and the rows stay, because the
    // prune failed too or the refresh took its place, the mark is still owed and the entry
    // remains.
    const std::vector<Case> cases = {
        {{}, false, false},
        {{}, true, false},
        {{"exportArtifacts"}, false, true},
        {{"createBundle"}, false, true},
        // Pruned, the run is gone: nothing waits for the note.
        {{"markRunExported"}, false, false},
        {{"pruneExportedRunData"}, false, false},
        {{"markRunExported", "pruneExportedRunData"}, false, true},
        {{"markRunExported"}, true, true},
    };
    for (const Case& c : cases) {
        service = std::make_shared<FakeCaptureService>(log);
        std::string named;
        for (const std::string& failing : c.failing) {
            service->failures[failing] = failing + " broke";
            named += failing + " ";
        }
        named += c.adaptiveRefresh ? "(refresh)" : "";
        CaptureFinalizer finalizer = make(c.adaptiveRefresh, true);
        finalizer.recordPending(kRun, true);

        const CaptureFinalization outcome = finalizer.finalize(kRun, true, recording());

        EXPECT_EQ(journal->find(kRun).has_value(), c.kept) << named;
        // Each injected failure has to be reported. With markRunExported and pruneExportedRunData
        // both failing the count is 2, so the prune is tried even after the mark has failed.
        EXPECT_EQ(outcome.failures.size(), c.failing.size()) << named;
        // Some cases keep their entry on purpose; it is removed so that the next case starts with
        // an empty journal.
        journal->remove(kRun);
    }
}

TEST_F(CaptureFinalizerTest, ALaunchFinishesTheJournalsRunsAndTheDatabasesUnexportedOnes) {
    journal->record({3, false, std::nullopt, {}});
    journal->record({4, false, std::nullopt, {}});
    // Run 4 still has an entry but the service no longer knows it, so there is nothing left to
    // export for it.
    service->forget(4);
    ProfilingRunRecord abandoned;
    abandoned.id = 9;
    abandoned.endedAt = Date{};
    // Run 3 is now in both sources and has to be listed once. The journal's entry wins, so its
    // packing stays false, while run 9 from the database gets true.
    ProfilingRunRecord alsoJournaled = abandoned;
    alsoJournaled.id = 3;
    service->unexported = {alsoJournaled, abandoned};

    const CaptureFinalizer::Resumable found = make(false, true).resumable();

    EXPECT_EQ(found.exports, (std::vector<PendingCaptureExport>{{3, false, std::nullopt, {}},
                                                                {9, true, std::nullopt, {}}}))
        << "the journal's choice of packing stands; the database's runs are packed";
    EXPECT_TRUE(found.events.empty());
    EXPECT_FALSE(journal->find(4)) << "a pruned run's entry";
}

// An entry that did not read was passed over without a word, and with it the
// run: its rows stayed for ever.
TEST_F(CaptureFinalizerTest, AnUnreadableEntryIsReportedByNameAndItsRunStillExported) {
    namespace fs = std::filesystem;
    const fs::path pending = folder / "pending";
    // Three ways for an entry not to read: a directory under the entry's name, JSON cut off in the
    // middle, and bytes that are not JSON.
    fs::create_directories(pending / "run-5.json");
    std::ofstream(pending / "run-6.json") << "{\"runID\": 6, \"packageBu";
    std::ofstream(pending / "run-8.json") << "\x01\x02garbage";
    ProfilingRunRecord run;
    run.endedAt = Date{};
    run.id = 5;
    // Runs 5 and 6 come back through the database although their entries are lost. Run 8 is not
    // listed there, so it is reported but not offered for export.
    service->unexported = {run};
    run.id = 6;
    service->unexported.push_back(run);

    const CaptureFinalizer::Resumable found = make(false, true).resumable();

    EXPECT_EQ(found.exports, (std::vector<PendingCaptureExport>{{5, true, std::nullopt, {}},
                                                                {6, true, std::nullopt, {}}}));
    ASSERT_EQ(found.events.size(), 3U);
    for (const char* name : {"run-5.json", "run-6.json", "run-8.json"}) {
        EXPECT_TRUE(std::any_of(found.events.begin(), found.events.end(),
                                [&](const std::string& event) {
                                    return event.find((pending / name).string()) !=
                                           std::string::npos;
                                }))
            << name;
    }
    EXPECT_FALSE(fs::exists(pending / "run-8.json")) << "its run waits for nothing";

    // The entry's name was first taken by a directory, and even so nothing may be left under it
    // once the run is finished.
    make(false, true).finalize(5, true, {});
    EXPECT_FALSE(fs::exists(pending / "run-5.json")) << "rewritten, then removed when done";
}

// An entry is written to a temporary file that then takes the entry's name; a
// kill between the two left the temporary in the journal's folder for good.
TEST_F(CaptureFinalizerTest, ALaunchRemovesTheTemporaryFilesOfJournalWritesAKillCutShort) {
    namespace fs = std::filesystem;
    const fs::path pending = folder / "pending";
    // Besides adding a good entry, this creates the journal's folder. The streams below need it,
    // because std::ofstream does not create folders.
    journal->record({3, false, std::nullopt, {}});
    // The pattern is a dot, run-, a number, .json, a UUID and .tmp. One-digit and two-digit
    // numbers both have to match.
    const std::vector<fs::path> leftovers = {
        pending / (".run-1.json." + Uuid::random().text() + ".tmp"),
        pending / (".run-12.json." + Uuid::random().text() + ".tmp"),
    };
    std::ofstream(leftovers[0]) << "{\"runID\": 1, \"packageBu";
    // An empty temporary is a leftover as well: the name alone decides, not the contents.
    std::ofstream(leftovers[1]) << "";
    // Each of these misses the pattern somewhere: the first has no dot or .tmp, the second no run
    // or UUID, and the third has an x where the number belongs.
    const std::vector<fs::path> others = {
        pending / "notes.txt",
        pending / ".notes.txt.tmp",
        pending / (".run-x.json." + Uuid::random().text() + ".tmp"),
    };
    for (const fs::path& other : others) {
        std::ofstream(other) << "kept";
    }

    const CaptureFinalizer::Resumable found = make(false, true).resumable();

    for (const fs::path& leftover : leftovers) {
        EXPECT_FALSE(fs::exists(leftover)) << leftover;
    }
    for (const fs::path& other : others) {
        EXPECT_TRUE(fs::exists(other)) << other << " is not the journal's";
    }
    EXPECT_EQ(found.exports, (std::vector<PendingCaptureExport>{{3, false, std::nullopt, {}}}));
    // Clearing leftovers is routine and is not reported as an event.
    EXPECT_TRUE(found.events.empty());
}

TEST_F(CaptureFinalizerTest, AJournalFolderThatCannotBeListedIsReportedByName) {
    // A plain file under the folder's name makes the listing itself fail, unlike a single entry
    // that does not read.
    std::ofstream(folder / "pending") << "not a folder";
    ProfilingRunRecord run;
    run.id = 5;
    run.endedAt = Date{};
    service->unexported = {run};

    const CaptureFinalizer::Resumable found = make(false, true).resumable();

    // Without the journal the run is still found through the database, and is then packed as the
    // database's runs are.
    EXPECT_EQ(found.exports, (std::vector<PendingCaptureExport>{{5, true, std::nullopt, {}}}));
    ASSERT_EQ(found.events.size(), 1U);
    EXPECT_NE(found.events[0].find((folder / "pending").string()), std::string::npos);
}

TEST_F(CaptureFinalizerTest, AJournalEntryThatNoLongerReadsIsPassedOver) {
    std::filesystem::create_directories(folder / "pending");
    // This is valid JSON with the wrong type, text where a number belongs, so it gets past the
    // parser and fails only when the field is read.
    std::ofstream(folder / "pending" / "run-3.json") << "{\"runID\": \"three\"}";
    journal->record({4, false, {}, {}});
    EXPECT_EQ(journal->pending(), (std::vector<PendingCaptureExport>{{4, false, {}, {}}}));
}

}  // namespace
}  // namespace ordax
