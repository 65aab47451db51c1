/*
 * Tests starting, stopping and resuming a capture across the loop, the database service, the
 * workload and the export journal. The fakes for the first three write into one shared log, so the
 * tests can check the order between them. A start sets a forced mode if there is one, reads the
 * baseline model, creates the run, points the loop at it and then starts or stops the workload. A
 * failure before the run exists makes the whole start fail; after that it is only recorded as an
 * event.
 */
#include "profiling/CaptureSession.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/CaptureTestBed.hpp"

namespace ordax {
namespace {

using Calls = std::vector<std::string>;

class CaptureSessionTest : public test::CaptureTestBed {
  protected:
    // Each call gives a new session, so nothing is carried from one to the next except through the
    // fakes and the journal.
    CaptureSession make() const {
        return CaptureSession({loop, service, workload, journaledFinalizer()});
    }
};

TEST_F(CaptureSessionTest, ABetaStartStoresTheTrimmedNotesThenPointsTheLoopAtTheRun) {
    LearnedModel baseline = Defaults::defaultModel();
    baseline.learnedThrottleTempC = 93;
    loop->setModel(baseline);

    // The spaces in front and the line break at the end are cut, so "  fan test\n" reaches the
    // service as "fan test", the last field of the startRun line below.
    const CaptureStart start =
        make().start(CaptureStartRequest::betaCapture("  fan test\n", ControlMode::quiet));

    EXPECT_EQ(start.runID, 1);
    EXPECT_FALSE(start.failure);
    EXPECT_TRUE(start.events.empty());
    ASSERT_TRUE(start.baselineModel);
    EXPECT_EQ(start.baselineModel->learnedThrottleTempC, 93);
    // A start without a workload still stops the load, so none from earlier runs on during the
    // capture. Reading the baseline model leaves no line in the log.
    EXPECT_EQ(
        log.calls(),
        (Calls{"service.startRun Real Workflow Capture|quiet|background-capture|ordax|fan test",
               "loop.setActiveProfilingRunID 1", "workload.stop"}));
}

TEST_F(CaptureSessionTest, AForcedModeIsSetFirstAndAWorkloadStartsLast) {
    CaptureStartRequest request;
    // `forcedMode` is what changes the loop; `mode` is what is stored with the run. The beta start
    // above has only the second, so no setMode line appears there.
    request.forcedMode = ControlMode::performance;
    request.mode = ControlMode::performance;
    request.scenario = ProfilingScenario::mixedStress;
    request.startWorkload = true;
    request.workflow = ProfilingWorkflowSource::scriptedMatrix;
    request.modelID = "scripted-workload";
    request.modelSource = "ordax";

    EXPECT_EQ(make().start(request).runID, 1);
    // Nothing follows the last bar of the startRun line because the request has no notes.
    EXPECT_EQ(log.calls(),
              (Calls{"loop.setMode performance",
                     "service.startRun Mixed Stress|performance|scripted-workload|ordax|",
                     "loop.setActiveProfilingRunID 1", "workload.start Mixed Stress"}));
}

// A start that fails before its run exists leaves no run id in the loop: an
// earlier capture's id there would catch rows that belong to no run.
TEST_F(CaptureSessionTest, AStartThatMakesNoRunSaysWhyAndClearsTheLoopsRun) {
    struct Case {
        std::string failing;
        bool inLoop;
        bool baselineRead;
    };
    // setMode and model fail before there is a baseline to report. startRun fails after it was
    // read, so that start has a baseline but no run.
    const Case cases[] = {
        {"setMode", true, false},
        {"model", true, false},
        {"startRun", false, true},
    };
    for (const Case& c : cases) {
        loop->failures.clear();
        service->failures.clear();
        (c.inLoop ? loop->failures : service->failures)[c.failing] = "database is locked";
        CaptureStartRequest request = CaptureStartRequest::betaCapture("", ControlMode::quiet);
        // Without a forced mode the session would not call setMode, and the first case would have
        // nothing to fail.
        request.forcedMode = ControlMode::quiet;

        const CaptureStart start = make().start(request);

        EXPECT_FALSE(start.runID) << c.failing;
        EXPECT_EQ(start.failure, "database is locked") << c.failing;
        EXPECT_EQ(start.baselineModel.has_value(), c.baselineRead) << c.failing;
        EXPECT_EQ(start.events, Calls{"Capture start failed: database is locked"}) << c.failing;
        // Clearing has to be the last call of the start. The log runs on through the cases, so
        // back() belongs to the one just made.
        EXPECT_EQ(log.calls().back(), "loop.setActiveProfilingRunID none") << c.failing;
        EXPECT_EQ(log.count("workload."), 0U) << c.failing << ": the load is left alone";
    }
}

TEST_F(CaptureSessionTest, AFailureToClearTheLoopsRunIsRecordedToo) {
    // The failed start leads to the clearing, which then fails as well. `failure` keeps the first
    // cause, and the second appears only among the events.
    service->failures["startRun"] = "disk full";
    loop->failures["setActiveProfilingRunID"] = "loop gone";

    const CaptureStart start =
        make().start(CaptureStartRequest::betaCapture("", ControlMode::quiet));

    EXPECT_EQ(start.failure, "disk full");
    EXPECT_EQ(start.events,
              (Calls{"Capture start failed: disk full", "Capture start failed: loop gone"}));
}

// Once the run exists the capture counts as started whatever fails after: it
// must be shown running, or nothing could ever stop and end it.
TEST_F(CaptureSessionTest, ARunThatExistsIsStartedEvenWhenTheLoopOrTheLoadFails) {
    struct Case {
        std::string failing;
        bool inLoop;
        bool startWorkload;
    };
    // Only one of start and stop is called, depending on `startWorkload`, so each case sets the
    // flag that reaches its failing call.
    const Case cases[] = {
        {"setActiveProfilingRunID", true, false},
        {"start", false, true},
        {"stop", false, false},
    };
    for (const Case& c : cases) {
        loop->failures.clear();
        workload->failures.clear();
        (c.inLoop ? loop->failures : workload->failures)[c.failing] = "no GPU";
        CaptureStartRequest request = CaptureStartRequest::betaCapture("", ControlMode::quiet);
        request.startWorkload = c.startWorkload;

        const CaptureStart start = make().start(request);

        ASSERT_TRUE(start.runID) << c.failing;
        EXPECT_FALSE(start.failure) << c.failing;
        // The id is taken from the result because the fake service lives through all cases and
        // need not give the same id each time.
        EXPECT_EQ(start.events, Calls{"Capture run " + std::to_string(*start.runID) +
                                      " started incompletely: no GPU"})
            << c.failing;
    }
}

TEST_F(CaptureSessionTest, TheRunningMessageNamesTheWorkflowOrTheScriptedScenario) {
    struct Case {
        ProfilingWorkflowSource workflow;
        bool startWorkload;
        ProfilingScenario scenario;
        std::string expected;
    };
    // `startWorkload` outranks the workflow: the last case is a beta capture but is named after
    // its scenario. Without a workload the scenario plays no part in the message.
    const Case cases[] = {
        {ProfilingWorkflowSource::betaCapture, false, ProfilingScenario::cpuStress,
         "Beta capture is running in the background"},
        {ProfilingWorkflowSource::developerTools, false, ProfilingScenario::realWorkflowCapture,
         "Developer capture is running in the background"},
        {ProfilingWorkflowSource::scriptedMatrix, false, ProfilingScenario::gpuStress,
         "Capturing live workload data"},
        {ProfilingWorkflowSource::betaCapture, true, ProfilingScenario::mixedStress,
         "Running scripted Mixed Stress"},
    };
    for (const Case& c : cases) {
        CaptureStartRequest request;
        request.workflow = c.workflow;
        request.startWorkload = c.startWorkload;
        request.scenario = c.scenario;
        EXPECT_EQ(request.runningMessage(), c.expected);
    }
}

TEST_F(CaptureSessionTest, AStopForExportIsRememberedBeforeTheLoopLetsGoAndTheRunEnds) {
    // The second argument asks for an export; the third is the choice of packing that ends up in
    // the journal entry as the `true` of {7, true}.
    const CaptureStop stop = make().stop(7, true, true);

    EXPECT_TRUE(stop.ended);
    EXPECT_FALSE(stop.failure);
    EXPECT_TRUE(stop.events.empty());
    EXPECT_EQ(journal->pending(), (std::vector<PendingCaptureExport>{{7, true, std::nullopt, {}}}));
    // The loop lets go of the run before it ends, so that no row is added to a run that is already
    // closed.
    EXPECT_EQ(log.calls(),
              (Calls{"workload.stop", "loop.setActiveProfilingRunID none", "service.endRun 7"}));
}

TEST_F(CaptureSessionTest, AStopWithoutExportLeavesNothingToFinishAtTheNextLaunch) {
    // The choice of packing is true here as well, but without an export it has no effect and no
    // entry is written.
    EXPECT_TRUE(make().stop(7, false, true).ended);
    EXPECT_TRUE(journal->pending().empty());
}

// A run whose end failed is still open; a remembered export of it would have
// the next launch export a capture that never stopped.
TEST_F(CaptureSessionTest, AFailedStopKeepsTheRunOpenAndForgetsItsExport) {
    struct Case {
        std::string failing;
        bool inService;
    };
    // The two cases take the last and the first call of a stop, so the entry has to be gone
    // wherever in the sequence the failure falls.
    const Case cases[] = {{"endRun", true}, {"stop", false}};
    for (const Case& c : cases) {
        service->failures.clear();
        workload->failures.clear();
        (c.inService ? service->failures : workload->failures)[c.failing] = "database is locked";

        const CaptureStop stop = make().stop(7, true, false);

        EXPECT_FALSE(stop.ended) << c.failing;
        EXPECT_EQ(stop.failure, "database is locked") << c.failing;
        EXPECT_EQ(stop.events, Calls{"Capture run 7 stop failed: database is locked"}) << c.failing;
        EXPECT_TRUE(journal->pending().empty()) << c.failing;
    }
}

TEST_F(CaptureSessionTest, AnUnwritableJournalIsRecordedButTheRunStillEnds) {
    // A file where the journal's folder should be: the entry cannot be written.
    std::ofstream(folder / "pending") << "not a folder";

    const CaptureStop stop = make().stop(7, true, true);

    EXPECT_TRUE(stop.ended);
    ASSERT_EQ(stop.events.size(), 1U);
    // rfind with position 0 tests for a prefix. The rest of the message is the cause, whose
    // wording is not compared.
    EXPECT_EQ(stop.events[0].rfind("Capture run 7 pending export could not be recorded: ", 0), 0U)
        << stop.events[0];
    // The entry only serves a later export, so failing to write it must not keep the run open.
    EXPECT_EQ(log.count("service.endRun 7"), 1U);
}

TEST_F(CaptureSessionTest, AResumedRunIsHandedToTheLoopOrSaysWhyNot) {
    // An empty result means that the loop took the run; a text is the message to show.
    EXPECT_EQ(make().resume(4), std::nullopt);
    EXPECT_EQ(loop->activeRunID(), 4);

    loop->failures["setActiveProfilingRunID"] = "loop gone";
    EXPECT_EQ(make().resume(5), "Capture run 5 resumed incompletely: loop gone");
}

}  // namespace
}  // namespace ordax
