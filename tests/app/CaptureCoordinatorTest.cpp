/*
 * Tests the life of a capture in CaptureCoordinator: start, stop by hand or by timer,
 * finalisation, and restore at launch. The fixture puts the coordinator over a fake loop and a
 * fake service that write to one CallLog, so the order of calls can be compared across both. A
 * ManualClock lets a test jump over minutes. Failures are set by operation name, and gates hold a
 * finalisation step so that the state in between can be checked. Work ends asynchronously: settle
 * waits for all of it, waitUntil for one state while a step is held.
 */
#include "app/CaptureCoordinator.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <memory>
#include <string>
#include <vector>

#include "CaptureFakes.hpp"
#include "app/LaunchOptions.hpp"
#include "app/MainThread.hpp"
#include "app/ProfilingWorkloadRunner.hpp"
#include "store/ProfilingServiceError.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

using test::CallLog;
using test::FakeCaptureLoop;
using test::FakeCaptureService;
using test::leadModel;
using test::settle;
using test::waitUntil;

// The final message is one of these outcome sentences followed by its notes, each after a single
// space.
constexpr const char* kPackaged = "Capture stopped. Export packaged and revealed in Finder.";
constexpr const char* kCreated = "Capture stopped. Export created and revealed in Finder.";
constexpr const char* kPackagingFailed =
    "Capture stopped. Export created and revealed in Finder, but packaging failed.";
constexpr const char* kExportFailed = "Capture stopped. Export failed.";
// Ends with the error text the outcome test gives to a failing deriveModel, so the message must
// carry the cause through.
constexpr const char* kDeriveNote =
    "Used the current model because post-run model derivation failed: derive broke";
constexpr const char* kRetainedNote =
    "Local SQLite capture rows were retained because package export did not finish.";
// The row count is what the fake service is expected to report for a prune that worked.
constexpr const char* kClearedNote =
    "Local SQLite capture rows were cleared after export (37 rows).";
constexpr const char* kPruneNote = "Export succeeded but local SQLite cleanup failed: prune broke";
constexpr const char* kBetaRunning = "Beta capture is running in the background";

// Coordinators made in one test share the fixture's loop, service, clock and log, so run ids go on
// counting from one coordinator to the next, as a database's would.
class CaptureCoordinatorTest : public ::testing::Test {
  protected:
    // Takes the loop and service as they are at the call, so a test that replaces them must do so
    // first. The arguments matter only for the refresh flag, which goes through the real launch
    // option parser.
    std::unique_ptr<CaptureCoordinator> make(std::vector<std::string> arguments = {"Ordax"}) {
        CaptureCoordinator::Setup setup;
        setup.loop = loop;
        setup.service = service;
        setup.clock = clock;
        setup.adaptiveRefreshAfterFinalization =
            LaunchOptions::fromArguments(arguments).adaptiveRefreshAfterFinalization;
        // Both this callback and the reveal below point back at the fixture, so a coordinator must
        // not outlive it.
        setup.profilesBaseDirectory = [this] { return profiles.path(); };
        setup.modelIdentifier = [] { return std::string("Mac99,1"); };
        // Answers within the call, so no finalisation here waits for a file manager. The items are
        // kept in the order they were revealed.
        setup.reveal = [this](const std::filesystem::path& item,
                              const std::function<void(bool)>& answer) {
            revealed.push_back(item);
            answer(true);
        };
        ProfilingWorkloadRunner::Environment workload;
        workload.allowGPU = false;
        setup.workloadRunner = std::make_shared<ProfilingWorkloadRunner>(workload);
        return std::make_unique<CaptureCoordinator>(std::move(setup));
    }

    // While an earlier finalisation is held on its own queue thread.
    static void startBesideFinalisation(CaptureCoordinator& coordinator) {
        coordinator.startBetaCapture();
        // Settling would wait for the held finalisation as well, and the test opens its gate only
        // later. A failed assertion leaves this helper, not the test that called it.
        ASSERT_TRUE(waitUntil([&] { return coordinator.profilingIsRunning(); }));
    }

    // For use when no finalisation is held, since it settles everything. The coordinator's message
    // is printed on failure because it carries the reason a start was refused.
    void startRunning(CaptureCoordinator& coordinator) {
        coordinator.startBetaCapture();
        ASSERT_TRUE(settle(coordinator));
        ASSERT_TRUE(coordinator.profilingIsRunning()) << coordinator.profilingMessage();
    }

    // Declared before the loop and the service because both are built with it, and members are
    // initialised in the order of their declaration.
    CallLog log;
    std::shared_ptr<FakeCaptureLoop> loop = std::make_shared<FakeCaptureLoop>(log);
    std::shared_ptr<FakeCaptureService> service = std::make_shared<FakeCaptureService>(log);
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::vector<std::filesystem::path> revealed;
    // The fake export makes its folder, which the finaliser syncs before it prunes.
    test::TemporaryDirectory profiles;
};

// Compared as a whole, so that a check also pins the flags that must be false. The order in the
// braces is running, stopping, finalizing.
struct Flags {
    bool running;
    bool stopping;
    bool finalizing;
    bool operator==(const Flags&) const = default;
};

Flags flagsOf(const CaptureCoordinator& c) {
    return {c.profilingIsRunning(), c.profilingStopInProgress(),
            c.profilingFinalizationInProgress()};
}

// The flags go from none to running, then running and stopping, then finalizing alone, then none.
// Stopping overlaps running because the run counts as active until the service has ended it.
TEST_F(CaptureCoordinatorTest, ABetaCaptureGoesFromIdleThroughRunningStoppingAndFinalisingToIdle) {
    const auto capture = make();
    int historyChanges = 0;
    // The mode given here comes back as "quiet" in the startRun call below. The last callback
    // counts changes to the stored runs.
    capture->configure([] { return ControlMode::quiet; }, {}, [&] { ++historyChanges; });
    EXPECT_EQ(flagsOf(*capture), (Flags{false, false, false}));
    EXPECT_EQ(capture->captureActivityTint(), CaptureActivityTint::secondary);
    EXPECT_EQ(capture->profilingMessage(), "Idle");
    EXPECT_EQ(capture->currentWorkflowLabel(), "Idle");

    // The spaces in front and the line break at the end must be gone when the notes reach
    // startRun.
    capture->setBetaCaptureNotes("  fans after lunch\n");
    startRunning(*capture);
    EXPECT_EQ(log.calls().front(),
              "service.startRun Real Workflow Capture|quiet|background-capture|ordax|fans after "
              "lunch");
    EXPECT_EQ(loop->activeRunID(), 1);
    EXPECT_EQ(flagsOf(*capture), (Flags{true, false, false}));
    EXPECT_FALSE(capture->captureInteractionLocked());
    EXPECT_EQ(capture->captureActivityTint(), CaptureActivityTint::orange);
    EXPECT_EQ(capture->profilingMessage(), kBetaRunning);
    EXPECT_EQ(capture->profilingRunID(), 1);
    EXPECT_EQ(capture->profilingStartedAt(), clock->now());
    EXPECT_EQ(capture->profilingElapsed(), "00:00");
    EXPECT_EQ(capture->currentWorkflowLabel(), "Beta Capture");
    // A beta capture records under the mode the user already has and must not change it.
    EXPECT_EQ(log.count("loop.setMode"), 0u);

    // Closed before the stop, so the finalisation cannot run past its export before the checks
    // have seen the state.
    service->exportGate.close();
    capture->beginCaptureStop(true);
    // No event has been processed since the call, so the stop must show at once, before the
    // service has done anything.
    EXPECT_EQ(flagsOf(*capture), (Flags{true, true, false}));
    EXPECT_TRUE(capture->captureInteractionLocked());
    EXPECT_EQ(capture->profilingMessage(), "Stopping capture...");
    // By now the run has ended and its id is gone from both the coordinator and the loop; only the
    // export is still to come.
    ASSERT_TRUE(waitUntil([&] { return capture->profilingFinalizationInProgress(); }));
    EXPECT_EQ(flagsOf(*capture), (Flags{false, false, true}));
    EXPECT_EQ(capture->profilingMessage(), "Capture stopped. Finalizing export...");
    EXPECT_EQ(capture->captureActivityTint(), CaptureActivityTint::orange);
    EXPECT_EQ(historyChanges, 1) << "the run ended";
    EXPECT_EQ(capture->lastCompletedRunID(), 1);
    EXPECT_EQ(capture->lastCompletedWorkflowSource(), ProfilingWorkflowSource::betaCapture);
    EXPECT_EQ(capture->activeWorkflowSource(), std::nullopt);
    EXPECT_EQ(capture->profilingRunID(), std::nullopt);
    EXPECT_EQ(loop->activeRunID(), std::nullopt);

    service->exportGate.open();
    ASSERT_TRUE(settle(*capture));
    EXPECT_EQ(flagsOf(*capture), (Flags{false, false, false}));
    EXPECT_EQ(capture->captureActivityTint(), CaptureActivityTint::secondary);
    // The two further changes come from the export and the prune, after the one counted when the
    // run ended.
    EXPECT_EQ(historyChanges, 3) << "the run ended, was exported and was pruned";
    EXPECT_EQ(capture->profilingMessage(), std::string(kPackaged) + " " + kClearedNote);
    // The label still names the last completed workflow, where it said Idle before the first
    // capture.
    EXPECT_EQ(capture->currentWorkflowLabel(), "Beta Capture");
    ASSERT_TRUE(capture->lastExportPath().has_value());
    EXPECT_EQ(std::filesystem::path(*capture->lastExportPath()).parent_path(), profiles.path());
    EXPECT_EQ(capture->lastPackagedExportPath(), *capture->lastExportPath() + ".zip");
    // Only the archive is revealed, and only once; the folder beside it is not shown as well.
    EXPECT_EQ(revealed, std::vector<std::filesystem::path>{*capture->lastPackagedExportPath()});
}

TEST_F(CaptureCoordinatorTest, AFailedStartShowsWhyClearsTheLoopsRunAndStaysIdle) {
    service->failures["startRun"] = ProfilingServiceError::invalidModelID().what();
    const auto capture = make();
    capture->startBetaCapture();
    ASSERT_TRUE(settle(*capture));
    EXPECT_EQ(capture->profilingMessage(),
              "Failed to start profiling: Profiling model ID is required");
    EXPECT_EQ(flagsOf(*capture), (Flags{false, false, false}));
    EXPECT_EQ(capture->activeWorkflowSource(), std::nullopt);
    // The loop's run id is cleared even though no run came into being, so no tick can be stored
    // under a stale id.
    EXPECT_EQ(log.count("loop.setActiveProfilingRunID none"), 1u);

    // The failure does not block the next start.
    service->failures.clear();
    startRunning(*capture);
}

// Without the guard the second request passes while the first run does not
// exist yet, and its startRun closes the first run as abandoned.
TEST_F(CaptureCoordinatorTest, ASecondStartWhileOneIsUnderWayDoesNothing) {
    // Covers both halves of the guard: the second call comes while the first start is still
    // pending, the third when the capture is already running.
    const auto capture = make();
    capture->startBetaCapture();
    capture->startBetaCapture();
    ASSERT_TRUE(settle(*capture));
    EXPECT_EQ(log.count("service.startRun"), 1u);
    EXPECT_EQ(capture->profilingRunID(), 1);
    capture->startBetaCapture();
    ASSERT_TRUE(settle(*capture));
    EXPECT_EQ(log.count("service.startRun"), 1u);
}

TEST_F(CaptureCoordinatorTest, TheAutomaticStopComesAfter300SecondsAndAStopCancelsIt) {
    const auto capture = make();
    startRunning(*capture);
    // The timer must be asleep before the clock moves. If it went to sleep after the jump, it
    // would count its 300 s from the later time and the stop would come late.
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(Seconds(299));
    ASSERT_TRUE(settle(*capture));
    EXPECT_TRUE(capture->profilingIsRunning());
    clock->advance(Seconds(1));
    // The woken timer has to reach the main thread before the stop begins, so the test waits for
    // the stop itself and only then for the finalisation.
    ASSERT_TRUE(waitUntil([&] { return !capture->profilingIsRunning(); }));
    ASSERT_TRUE(settle(*capture));
    EXPECT_EQ(capture->profilingMessage(), std::string(kPackaged) + " " + kClearedNote);

    // Run 2 is stopped by hand at 100 s; run 3 starts at 150 s. Run 2's timer
    // would have fired at 300 s and must not stop run 3, which stops at 450 s.
    startRunning(*capture);
    clock->advance(Seconds(100));
    capture->beginCaptureStop(true);
    ASSERT_TRUE(settle(*capture));
    clock->advance(Seconds(50));
    startRunning(*capture);
    EXPECT_EQ(capture->profilingRunID(), 3);
    // This brings the time to 449 s after run 2 started, well past the 300 s at which its
    // cancelled timer would have fired.
    clock->advance(Seconds(299));
    ASSERT_TRUE(settle(*capture));
    EXPECT_TRUE(capture->profilingIsRunning());
    EXPECT_EQ(log.count("service.endRun 3"), 0u);
    // At 450 s run 3 has had its own 300 s, so this stop comes from its own timer.
    clock->advance(Seconds(1));
    ASSERT_TRUE(waitUntil([&] { return log.count("service.endRun 3") == 1; }));
    ASSERT_TRUE(settle(*capture));
    EXPECT_FALSE(capture->profilingIsRunning());
}

TEST_F(CaptureCoordinatorTest, TheElapsedTimeIsWholeMinutesAndSecondsAndKeptAfterTheStop) {
    const auto capture = make();
    // With no run there is no start to count from, so the time must not move.
    capture->updateProfilingClock(clock->now() + Seconds(60));
    EXPECT_EQ(capture->profilingElapsed(), "00:00");
    startRunning(*capture);
    const Date started = *capture->profilingStartedAt();
    // Minutes do not roll over into hours: 4503 s is 75 times 60 plus 3, so 75:03. Fractions are
    // cut, not rounded, and a time before the start shows as zero. The last entry leaves 75:03 for
    // the check after the stop.
    for (const auto& [seconds, text] : std::vector<std::pair<double, std::string>>{
             {0, "00:00"}, {300, "05:00"}, {4503, "75:03"}, {-5, "00:00"}, {4503.9, "75:03"}}) {
        capture->updateProfilingClock(started + Seconds(seconds));
        EXPECT_EQ(capture->profilingElapsed(), text) << seconds;
    }
    capture->beginCaptureStop(true);
    ASSERT_TRUE(settle(*capture));
    // A clock that still counted would show 150:00 here.
    capture->updateProfilingClock(started + Seconds(9000));
    EXPECT_EQ(capture->profilingElapsed(), "75:03");
}

TEST_F(CaptureCoordinatorTest, StopWhileNotRunningOrASecondTimeDoesNothing) {
    const auto capture = make();
    capture->beginCaptureStop(true);
    ASSERT_TRUE(settle(*capture));
    EXPECT_EQ(capture->profilingMessage(), "Idle");
    startRunning(*capture);
    capture->beginCaptureStop(true);
    // Asks for no package, yet one bundle is made below: the first stop's choice holds and the
    // second call cannot change it.
    capture->beginCaptureStop(false);
    ASSERT_TRUE(settle(*capture));
    EXPECT_EQ(log.count("service.endRun"), 1u);
    EXPECT_EQ(log.count("service.createBundle"), 1u);
}

// The run keeps its id and the running flag so that a second stop can end it, but the loop's id
// was cleared before the end was tried and is not put back.
TEST_F(CaptureCoordinatorTest, AFailedEndKeepsTheCaptureRunningWithoutStorageAndAStopTriesAgain) {
    const auto capture = make();
    startRunning(*capture);
    service->failures["endRun"] = "Profiling database unavailable";
    capture->beginCaptureStop(true);
    ASSERT_TRUE(settle(*capture));
    EXPECT_EQ(capture->profilingMessage(),
              "Failed to stop profiling: Profiling database unavailable");
    EXPECT_EQ(flagsOf(*capture), (Flags{true, false, false}));
    EXPECT_EQ(capture->profilingRunID(), 1);
    EXPECT_EQ(loop->activeRunID(), std::nullopt);
    // With the failure gone, the same run is ended by a second endRun call, which makes two in the
    // log.
    service->failures.clear();
    capture->beginCaptureStop(true);
    ASSERT_TRUE(settle(*capture));
    EXPECT_EQ(log.count("service.endRun 1"), 2u);
    EXPECT_FALSE(capture->profilingIsRunning());
}

// Rows the loop writes between the end of the run and the clearing of its run
// id would lie after the run's end: never exported, never pruned.
TEST_F(CaptureCoordinatorTest, TheLoopStopsWritingUnderTheRunBeforeTheRunEnds) {
    const auto capture = make();
    startRunning(*capture);
    capture->beginCaptureStop(true);
    ASSERT_TRUE(settle(*capture));
    const int cleared = log.indexOf("loop.setActiveProfilingRunID none");
    const int ended = log.indexOf("service.endRun 1");
    // Both calls must be found before they are compared, as a negative index for a missing clear
    // would pass the check on the order.
    ASSERT_GE(cleared, 0);
    ASSERT_GE(ended, 0);
    EXPECT_LT(cleared, ended);
}

// The outcome comes first, then a note on a failed derivation, then one on the rows. Rows are
// pruned only when all that was asked for succeeded: the package if one was wanted, otherwise the
// export. A failed derivation does not hold back the prune. A failed export without packaging gets
// no note about kept rows.
TEST_F(CaptureCoordinatorTest, TheOutcomeMessageNamesWhatWorkedWithItsNotesInOrder) {
    struct Case {
        bool packageBundle;
        std::vector<std::string> failing;
        std::string message;
        // Whether the prune is attempted, so it is also true where the prune itself fails.
        bool pruned;
        std::string revealedSuffix;  // "" for nothing, ".zip" for the archive, "/" for the folder
        // False when the archive could not be made and also when none was asked for.
        bool packagedPath;
    };
    // Starts from the first part, so the list must not be empty.
    const auto join = [](std::vector<std::string> parts) {
        std::string text = parts.front();
        for (std::size_t i = 1; i < parts.size(); ++i) {
            text += " " + parts[i];
        }
        return text;
    };
    const std::vector<Case> cases = {
        {true, {}, join({kPackaged, kClearedNote}), true, ".zip", true},
        {true, {"deriveModel"}, join({kPackaged, kDeriveNote, kClearedNote}), true, ".zip", true},
        {true, {"pruneExportedRunData"}, join({kPackaged, kPruneNote}), true, ".zip", true},
        {true,
         {"deriveModel", "pruneExportedRunData"},
         join({kPackaged, kDeriveNote, kPruneNote}),
         true,
         ".zip",
         true},
        {true, {"createBundle"}, join({kPackagingFailed, kRetainedNote}), false, "/", false},
        {true,
         {"createBundle", "deriveModel", "pruneExportedRunData"},
         join({kPackagingFailed, kDeriveNote, kRetainedNote}),
         false,
         "/",
         false},
        {true, {"exportArtifacts"}, join({kExportFailed, kRetainedNote}), false, "", false},
        {true,
         {"exportArtifacts", "deriveModel", "createBundle", "pruneExportedRunData"},
         join({kExportFailed, kDeriveNote, kRetainedNote}),
         false,
         "",
         false},
        {false, {}, join({kCreated, kClearedNote}), true, "/", false},
        {false,
         {"deriveModel", "pruneExportedRunData"},
         join({kCreated, kDeriveNote, kPruneNote}),
         true,
         "/",
         false},
        {false, {"exportArtifacts"}, kExportFailed, false, "", false},
        {false,
         {"exportArtifacts", "deriveModel"},
         join({kExportFailed, kDeriveNote}),
         false,
         "",
         false},
    };
    for (const Case& c : cases) {
        // A new log and new fakes for each case start the call counts and run ids again from
        // nothing, and no failure carries over. They must be in place before make, which hands
        // them to the coordinator.
        CallLog caseLog;
        loop = std::make_shared<FakeCaptureLoop>(caseLog);
        service = std::make_shared<FakeCaptureService>(caseLog);
        revealed.clear();
        for (const auto& operation : c.failing) {
            // Two operations get fixed texts because their errors appear in the expected notes.
            // The export and bundle errors are not part of the message.
            service->failures[operation] = operation == "deriveModel" ? "derive broke"
                                           : operation == "pruneExportedRunData"
                                               ? "prune broke"
                                               : operation + " broke";
        }
        const std::string name =
            ::testing::PrintToString(c.failing) + (c.packageBundle ? " packaged" : " unpackaged");
        const auto capture = make();
        startRunning(*capture);
        capture->beginCaptureStop(c.packageBundle);
        ASSERT_TRUE(settle(*capture)) << name;
        EXPECT_EQ(capture->profilingMessage(), c.message) << name;
        EXPECT_EQ(caseLog.count("service.pruneExportedRunData"), c.pruned ? 1u : 0u) << name;
        // The loop gets a new model exactly when the derivation worked, whether or not the export
        // did.
        EXPECT_EQ(caseLog.count("loop.updateModel"),
                  std::count(c.failing.begin(), c.failing.end(), "deriveModel") ? 0u : 1u)
            << name;
        const bool exported =
            std::count(c.failing.begin(), c.failing.end(), "exportArtifacts") == 0;
        EXPECT_EQ(capture->lastExportPath().has_value(), exported) << name;
        EXPECT_EQ(capture->lastPackagedExportPath().has_value(), c.packagedPath) << name;
        if (c.revealedSuffix.empty()) {
            EXPECT_TRUE(revealed.empty()) << name;
        } else {
            ASSERT_EQ(revealed.size(), 1u) << name;
            // A folder case expects the export path itself, without a slash; the slash in the
            // table is only a marker.
            const std::string expected =
                *capture->lastExportPath() + (c.revealedSuffix == ".zip" ? ".zip" : "");
            EXPECT_EQ(revealed.front().string(), expected) << name;
        }
        EXPECT_EQ(flagsOf(*capture), (Flags{false, false, false})) << name;
    }
}

TEST_F(CaptureCoordinatorTest, ASlowFinalisationShowsTheWatchdogTextAt15SecondsThenItsOutcome) {
    const auto capture = make();
    startRunning(*capture);
    // Holds the finalisation in its packing step, so that only the watchdog can end the waiting
    // state.
    service->bundleGate.close();
    capture->beginCaptureStop(true);
    ASSERT_TRUE(waitUntil([&] { return service->bundleGate.someoneWaits(); }));
    // The auto-stop timer went with the stop; the watchdog is the one sleeper.
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(Seconds(14.9));
    // Something that must not happen cannot be waited for, so events are processed for at least 50
    // ms to give a watchdog that fires too early the chance to show.
    for (int i = 0; i < 50; ++i) {
        QCoreApplication::processEvents();
        QThread::msleep(1);
    }
    EXPECT_TRUE(capture->profilingFinalizationInProgress());
    EXPECT_EQ(capture->profilingMessage(), "Capture stopped. Finalizing export...");
    // Brings the total to 15 s, the watchdog's limit.
    clock->advance(Seconds(0.1));
    ASSERT_TRUE(waitUntil([&] { return !capture->profilingFinalizationInProgress(); }));
    EXPECT_EQ(capture->profilingMessage(),
              "Capture stopped. Finalization is taking longer than expected. Finder will open "
              "when the export is ready.");
    // The watchdog only frees the card for a new capture; the finalisation itself goes on behind
    // the gate.
    EXPECT_FALSE(capture->captureInteractionLocked());

    service->bundleGate.open();
    ASSERT_TRUE(settle(*capture));
    // No new capture has started, so the late outcome still replaces the watchdog's text.
    EXPECT_EQ(capture->profilingMessage(), std::string(kPackaged) + " " + kClearedNote);
    EXPECT_FALSE(capture->profilingFinalizationInProgress());
}

// A finalisation overtaken by a new capture must not put its export on the new
// capture's card.
TEST_F(CaptureCoordinatorTest, AFinalisationOvertakenByANewCapturePublishesNothing) {
    const auto capture = make();
    startRunning(*capture);
    service->bundleGate.close();
    capture->beginCaptureStop(true);
    ASSERT_TRUE(waitUntil([&] { return service->bundleGate.someoneWaits(); }));
    // The export path is published before packing ends, so the new capture has something to clear,
    // as the check after its start shows.
    ASSERT_TRUE(waitUntil([&] { return capture->lastExportPath().has_value(); }));

    // From here the finalisation of run 1 is out of date: its work may finish, but its results no
    // longer belong on the card.
    startBesideFinalisation(*capture);
    EXPECT_EQ(capture->profilingRunID(), 2);
    EXPECT_EQ(capture->lastExportPath(), std::nullopt);
    EXPECT_FALSE(capture->profilingFinalizationInProgress());

    service->bundleGate.open();
    ASSERT_TRUE(settle(*capture));
    EXPECT_EQ(capture->profilingMessage(), kBetaRunning);
    EXPECT_EQ(capture->lastExportPath(), std::nullopt);
    EXPECT_EQ(capture->lastPackagedExportPath(), std::nullopt);
    EXPECT_TRUE(capture->profilingIsRunning());
    // Its work still ran to the end.
    EXPECT_EQ(log.count("service.pruneExportedRunData 1"), 1u);
    // The old archive is still shown to the user, though the card says nothing of it.
    EXPECT_EQ(revealed.size(), 1u);
}

TEST_F(CaptureCoordinatorTest, WithTheLaunchFlagTheRefreshRunsBeforeAnyPruneAndTheRowsStay) {
    // Set for both halves, so the first one proves that the missing flag, and not a missing model,
    // keeps the predictor at the baseline.
    service->refreshResult.activeModel = leadModel("lead-risk", 4);

    {
        // Without the flag, run 1 is pruned and never refreshed. The inner scope ends this
        // coordinator before the next one takes over the same fakes.
        const auto capture = make();
        startRunning(*capture);
        capture->beginCaptureStop(true);
        ASSERT_TRUE(settle(*capture));
        EXPECT_EQ(log.count("service.refreshAdaptiveModel"), 0u);
        EXPECT_EQ(log.count("service.pruneExportedRunData 1"), 1u);
        EXPECT_EQ(capture->adaptivePredictorLabel(), "Baseline");
    }

    const auto capture = make({"Ordax", "--adaptive-refresh-after-finalization"});
    startRunning(*capture);
    capture->beginCaptureStop(true);
    ASSERT_TRUE(settle(*capture));
    const int bundled = log.indexOf("service.createBundle");
    const int refreshed = log.indexOf("service.refreshAdaptiveModel 2");
    ASSERT_GE(refreshed, 0);
    // The refresh comes after the packing, so the bundle is complete before the model is touched.
    EXPECT_LT(bundled, refreshed);
    // A prune before the refresh would leave it no run to learn from.
    EXPECT_EQ(log.count("service.pruneExportedRunData 2"), 0u);
    EXPECT_EQ(log.count("loop.updateAdaptiveModel lead-risk"), 1u);
    EXPECT_EQ(capture->adaptivePredictorLabel(), "lead-risk v4");
    EXPECT_EQ(capture->adaptivePredictorDetail(), "threshold 50%, avg lead 900ms, misses 3");
    // The rows were kept on purpose, so the message has neither the cleared note nor the retained
    // one.
    EXPECT_EQ(capture->profilingMessage(), kPackaged);
}

TEST_F(CaptureCoordinatorTest, AFailedOrStaleRefreshChangesNothing) {
    const auto capture = make({"Ordax", "--adaptive-refresh-after-finalization"});
    // A refresh that fails must leave the loop's model and the label as they were.
    service->failures["refreshAdaptiveModel"] = "no run";
    startRunning(*capture);
    capture->beginCaptureStop(true);
    ASSERT_TRUE(settle(*capture));
    EXPECT_EQ(log.count("service.refreshAdaptiveModel 1"), 1u);
    EXPECT_EQ(log.count("loop.updateAdaptiveModel"), 0u);
    EXPECT_EQ(capture->adaptivePredictorLabel(), "Baseline");

    // Overtaken by a new capture before its refresh: no refresh at all.
    service->failures.clear();
    startRunning(*capture);
    // Run 2 is held in packing while run 3 starts, so it is already out of date when it would
    // reach its refresh.
    service->bundleGate.close();
    capture->beginCaptureStop(true);
    ASSERT_TRUE(waitUntil([&] { return service->bundleGate.someoneWaits(); }));
    startBesideFinalisation(*capture);
    service->bundleGate.open();
    ASSERT_TRUE(settle(*capture));
    EXPECT_EQ(log.count("service.refreshAdaptiveModel 2"), 0u);
}

TEST_F(CaptureCoordinatorTest, ThePredictorSummaryNamesTheModelOrTheBaseline) {
    const auto capture = make();
    capture->updateAdaptivePredictorSummary(leadModel("gbm", 12));
    EXPECT_EQ(capture->adaptivePredictorLabel(), "gbm v12");
    EXPECT_EQ(capture->adaptivePredictorDetail(), "threshold 50%, avg lead 900ms, misses 3");
    // Passing no model must clear the earlier one's detail line as well as its name.
    capture->updateAdaptivePredictorSummary(std::nullopt);
    EXPECT_EQ(capture->adaptivePredictorLabel(), "Baseline");
    EXPECT_EQ(capture->adaptivePredictorDetail(), "No adaptive model active");
}

// Sets only what restore tests vary; the other fields keep their defaults, so a test that needs a
// scenario sets it itself.
ProfilingRunRecord runRecord(std::int64_t id, std::string modelID, Date startedAt) {
    ProfilingRunRecord run;
    run.id = id;
    run.modelID = std::move(modelID);
    run.startedAt = startedAt;
    return run;
}

// The count picks the message: none leaves it at Idle, one uses the singular, two the plural. The
// last completed run is read back in all three cases.
TEST_F(CaptureCoordinatorTest, RestoreReportsClosedRunsAndReadsBackTheLastCompletedOne) {
    struct Case {
        std::size_t closed;
        std::string message;
    };
    for (const Case& c :
         std::vector<Case>{{0, "Idle"},
                           {1, "Recovered 1 abandoned capture; previous run state was closed."},
                           {2, "Recovered 2 abandoned captures; previous run state was closed."}}) {
        // Puts that many copies of one record in the list, so a count of 0 also empties what an
        // earlier case left.
        service->abandoned.assign(c.closed, runRecord(7, "background-capture", clock->now()));
        service->completed = runRecord(9, "developer-capture", clock->now());
        const auto capture = make();
        bool done = false;
        capture->restorePersistentState([&] { done = true; });
        ASSERT_TRUE(settle(*capture));
        EXPECT_TRUE(done);
        EXPECT_EQ(capture->profilingMessage(), c.message);
        // The id is that of the completed run, 9, not that of the abandoned one, 7.
        EXPECT_EQ(capture->lastCompletedRunID(), 9);
        EXPECT_EQ(capture->lastCompletedWorkflowSource(), ProfilingWorkflowSource::developerTools);
        EXPECT_EQ(capture->currentWorkflowLabel(), "Developer Tools");
        EXPECT_FALSE(capture->profilingIsRunning());
    }
}

// The open run is asked for last, so its failure comes after the completed run was read and that
// id stays. The error text takes the place of the message about the recovered capture, and the
// callback still runs.
TEST_F(CaptureCoordinatorTest, RestoreFailureShowsWhyAndKeepsWhatWasRead) {
    service->abandoned = {runRecord(7, "background-capture", clock->now())};
    service->completed = runRecord(7, "someone-else", clock->now());
    service->failures["latestOpenRun"] = "Profiling database unavailable";
    const auto capture = make();
    bool done = false;
    capture->restorePersistentState([&] { done = true; });
    ASSERT_TRUE(settle(*capture));
    EXPECT_TRUE(done);
    EXPECT_EQ(capture->profilingMessage(),
              "Failed to restore capture state: Profiling database unavailable");
    EXPECT_EQ(capture->lastCompletedRunID(), 7);
    // The run's model id matches no workflow, so the id is known without a source and the label
    // falls back to Idle.
    EXPECT_EQ(capture->lastCompletedWorkflowSource(), std::nullopt);
    EXPECT_EQ(capture->currentWorkflowLabel(), "Idle");
}

TEST_F(CaptureCoordinatorTest, AnOpenBetaCaptureIsResumedAndStoppedAtOnceWhenItsTimeIsUp) {
    // The age of the run decides what is left: started 120 s ago, it shows 02:00 and has 180 s to
    // go. A resume that began a fresh timer would let it run for 420 s.
    ProfilingRunRecord open = runRecord(5, "background-capture", clock->now() - Seconds(120));
    open.scenario = ProfilingScenario::realWorkflowCapture;
    service->open = open;
    {
        const auto capture = make();
        capture->restorePersistentState();
        ASSERT_TRUE(settle(*capture));
        EXPECT_TRUE(capture->profilingIsRunning());
        EXPECT_EQ(capture->profilingRunID(), 5);
        EXPECT_EQ(capture->profilingElapsed(), "02:00");
        EXPECT_EQ(capture->profilingMessage(), kBetaRunning);
        EXPECT_EQ(loop->activeRunID(), 5);
        // 180 s remain of its 300.
        ASSERT_TRUE(clock->waitForSleepers(1));
        clock->advance(Seconds(180));
        ASSERT_TRUE(waitUntil([&] { return !capture->profilingIsRunning(); }));
        ASSERT_TRUE(settle(*capture));
    }

    // At 400 s the run is past its 300, so it is resumed only to be ended and exported; the clock
    // does not need to move.
    service->open = runRecord(6, "background-capture", clock->now() - Seconds(400));
    const auto capture = make();
    capture->restorePersistentState();
    // Waits for the end of the run rather than the running flag, which is also false before the
    // restore has done anything.
    ASSERT_TRUE(waitUntil([&] { return log.count("service.endRun 6") == 1; }));
    ASSERT_TRUE(settle(*capture));
    EXPECT_EQ(capture->profilingMessage(), std::string(kPackaged) + " " + kClearedNote);

    // A run of an unknown workflow is left alone.
    service->open = runRecord(8, "someone-else", clock->now());
    const auto other = make();
    other->restorePersistentState();
    ASSERT_TRUE(settle(*other));
    EXPECT_FALSE(other->profilingIsRunning());
}

// The match is exact: another case, a leading space or an empty id gives no workflow, and restore
// then leaves such an open run alone.
TEST(ProfilingWorkflowSourceTest, RunsAreRecognisedByTheirExactModelID) {
    const std::vector<std::pair<std::string, std::optional<ProfilingWorkflowSource>>> cases = {
        {"background-capture", ProfilingWorkflowSource::betaCapture},
        {"developer-capture", ProfilingWorkflowSource::developerTools},
        {"scripted-workload", ProfilingWorkflowSource::scriptedMatrix},
        {"Background-Capture", std::nullopt},
        {" background-capture", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [modelID, workflow] : cases) {
        ProfilingRunRecord run;
        run.modelID = modelID;
        EXPECT_EQ(CaptureWorkflow::of(run), workflow) << modelID;
    }
    // This reads the name shown to users, not the model id, and is just as strict about case.
    EXPECT_EQ(fromString<ProfilingWorkflowSource>("Scripted Matrix"),
              ProfilingWorkflowSource::scriptedMatrix);
    EXPECT_EQ(fromString<ProfilingWorkflowSource>("scripted matrix"), std::nullopt);
}

}  // namespace
}  // namespace ordax
