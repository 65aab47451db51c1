/*
 * Tests what a launch recovers from an earlier session: runs left open, the last completed run, a
 * run to resume and interrupted exports. Each test fills the fake service or the journal, calls
 * restore() and checks the restoration it returns. The database steps run in a fixed order, first
 * closing abandoned runs, then reading the latest completed run, then the open one, and a failure
 * ends that sequence. Interrupted exports are looked up apart from it, but only if the closing has
 * worked.
 */
#include "profiling/CaptureRestorer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/CaptureTestBed.hpp"

namespace ordax {
namespace {

using Texts = std::vector<std::string>;

// The start time and scenario are fixed, so two calls with the same arguments give equal records
// and a test can compare whole runs.
ProfilingRunRecord run(std::int64_t id, std::string modelID) {
    ProfilingRunRecord record;
    record.id = id;
    record.startedAt = Date(Seconds(800'000'000));
    record.scenario = ProfilingScenario::cpuStress;
    record.modelID = std::move(modelID);
    return record;
}

class CaptureRestorerTest : public test::CaptureTestBed {
  protected:
    // Builds a new restorer at each call, so a loop over cases can change the fakes in between.
    // The time passed in is later than the start time that run() sets, so the runs lie in the
    // past.
    CaptureRestoration restore() const {
        return CaptureRestorer(service, journaledFinalizer()).restore(Date(Seconds(900'000'000)));
    }
};

TEST_F(CaptureRestorerTest, AnOrdinaryLaunchReportsTheClosedRunsAndTheLastCompletedOne) {
    // Run 4 plays both parts: it is closed by this restore and then read as the latest completed
    // run.
    service->abandoned = {run(3, "background-capture"), run(4, "developer-capture")};
    service->completed = run(4, "developer-capture");

    const CaptureRestoration found = restore();

    EXPECT_EQ(found.abandonedRunsClosed, 2U);
    EXPECT_EQ(found.latestCompleted, run(4, "developer-capture"));
    EXPECT_FALSE(found.resumable);
    EXPECT_FALSE(found.failure);
    EXPECT_TRUE(found.unfinished.empty());
    EXPECT_TRUE(found.events.empty());
}

TEST_F(CaptureRestorerTest, ARunLeftRunningIsResumedOnlyWhenItsWorkflowIsKnown) {
    struct Case {
        std::string modelID;
        std::optional<ProfilingWorkflowSource> workflow;
    };
    // The model id has to match exactly: "Background-Capture" differs only in its capitals and is
    // not resumed.
    const Case cases[] = {
        {"background-capture", ProfilingWorkflowSource::betaCapture},
        {"scripted-workload", ProfilingWorkflowSource::scriptedMatrix},
        {"Background-Capture", std::nullopt},
        {"manual", std::nullopt},
    };
    for (const Case& c : cases) {
        service->open = run(9, c.modelID);

        const CaptureRestoration found = restore();

        // This has to be ASSERT: with EXPECT, a run resumed for an unknown workflow would go on to
        // dereference an empty `c.workflow` below.
        ASSERT_EQ(found.resumable.has_value(), c.workflow.has_value()) << c.modelID;
        if (found.resumable) {
            EXPECT_EQ(found.resumable->run, run(9, c.modelID));
            EXPECT_EQ(found.resumable->workflow, *c.workflow);
        }
    }
}

// Each read that fails stops the restore there: nothing after it is reported
// as if it had been read, and no run is resumed on half a picture.
TEST_F(CaptureRestorerTest, AFailedReadSaysWhyAndKeepsOnlyWhatWasReadBeforeIt) {
    struct Case {
        std::string failing;
        std::size_t closedReported;
        bool latestKnown;
    };
    // The number of closed runs is reported only together with the latest completed run. When that
    // read fails the count is 0, although the closing before it worked; when the later read of the
    // open run fails, both are kept.
    const Case cases[] = {
        {"closeAbandonedRuns", 0, false},
        {"latestCompletedRun", 0, false},
        {"latestOpenRun", 1, true},
    };
    for (const Case& c : cases) {
        // Without this the failure of closeAbandonedRuns from the first case would end each later
        // restore before its own failing step.
        service->failures.clear();
        service->failures[c.failing] = "database is locked";
        service->abandoned = {run(3, "background-capture")};
        service->completed = run(3, "background-capture");
        // An open run of a known workflow is there in each case, so an empty `resumable` below is
        // due to the failure and not to a lack of runs.
        service->open = run(9, "background-capture");

        const CaptureRestoration found = restore();

        EXPECT_EQ(found.failure, "database is locked") << c.failing;
        EXPECT_EQ(found.events, Texts{"Capture state restore failed: database is locked"})
            << c.failing;
        EXPECT_EQ(found.abandonedRunsClosed, c.closedReported) << c.failing;
        EXPECT_EQ(found.latestCompleted.has_value(), c.latestKnown) << c.failing;
        EXPECT_FALSE(found.resumable) << c.failing;
    }
}

TEST_F(CaptureRestorerTest, InterruptedExportsAreFinishedUnlessTheirRunIsGone) {
    journal->record({5, true, std::nullopt, {}});
    journal->record({6, false, std::nullopt, {}});
    journal->record({8, false, folder / "20260325-022433", {}});
    service->forget(6);  // pruned before the kill: nothing is left to export

    const CaptureRestoration found = restore();

    // The entries come back as recorded, run 5 without a folder and run 8 with the one it had
    // finished.
    EXPECT_EQ(found.unfinished,
              (std::vector<PendingCaptureExport>{{5, true, std::nullopt, {}},
                                                 {8, false, folder / "20260325-022433", {}}}));
    EXPECT_FALSE(journal->find(6)) << "the entry of a gone run is dropped for good";
    EXPECT_TRUE(found.events.empty());
}

// The interrupted exports live apart from the database: a database that cannot
// be read must not keep finished captures from their export.
TEST_F(CaptureRestorerTest, InterruptedExportsAreFoundEvenWhenTheDatabaseReadFails) {
    journal->record({5, true, std::nullopt, {}});
    // This read comes after the closing, so run 5 can no longer be open and its export may go
    // ahead. A failure of the closing itself gives the opposite result in the next test.
    service->failures["latestCompletedRun"] = "database is locked";

    const CaptureRestoration found = restore();

    EXPECT_EQ(found.failure, "database is locked");
    EXPECT_EQ(found.unfinished, (std::vector<PendingCaptureExport>{{5, true, std::nullopt, {}}}));
}

// A run killed while it was being stopped stays open until the restore closes
// it; exporting it before then fails, and a failed attempt used to end its
// entry, so the capture was never exported.
TEST_F(CaptureRestorerTest, InterruptedExportsWaitForALaunchThatCanEndTheirRun) {
    journal->record({5, true, std::nullopt, {}});
    service->failures["closeAbandonedRuns"] = "database is locked";

    const CaptureRestoration found = restore();

    EXPECT_EQ(found.failure, "database is locked");
    EXPECT_TRUE(found.unfinished.empty());
    EXPECT_TRUE(journal->find(5)) << "kept for the next launch";
}

TEST_F(CaptureRestorerTest, AnUnreadableJournalIsRecordedAndLeavesTheRestOfTheRestore) {
    journal->record({5, true, std::nullopt, {}});
    // findRun tells whether an entry's run still exists. Without an answer the entry can be
    // neither offered nor dropped, so run 5 stays in the journal.
    service->failures["findRun"] = "database is locked";
    service->completed = run(3, "background-capture");

    const CaptureRestoration found = restore();

    // `failure` speaks for the capture state in the database only; trouble with the journal's runs
    // goes to `events`.
    EXPECT_FALSE(found.failure);
    EXPECT_EQ(found.latestCompleted, run(3, "background-capture"));
    EXPECT_TRUE(found.unfinished.empty());
    EXPECT_EQ(found.events,
              Texts{"Unfinished capture exports could not be read: database is locked"});
    EXPECT_TRUE(journal->find(5)) << "kept for the next launch";
}

}  // namespace
}  // namespace ordax
