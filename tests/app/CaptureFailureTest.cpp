/*
 * Runs a CaptureCoordinator over a fake loop, a fake service and a manual clock, and checks what
 * it reports and remembers when starting, exporting or restoring a capture fails or is cut short.
 * A test arranges the fakes, builds the coordinator with make(), triggers work and waits for
 * settle() before it reads any result. A failure is looked for in two places: the profiling
 * message shown to the user and the event ring, which carries the cause. The tests about
 * interrupted exports also open the export journal in the temporary folder themselves, as a
 * separate process would.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CaptureFakes.hpp"
#include "app/CaptureCoordinator.hpp"
#include "app/ProfilingWorkloadRunner.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

using test::CallLog;
using test::FakeCaptureLoop;
using test::FakeCaptureService;
using test::settle;

// A coordinator whose failures go to a ring the test reads, and whose stopped
// captures are remembered in a temporary folder.
class CaptureFailureTest : public ::testing::Test {
  protected:
    // Takes the fixture's members as they are at the call, so a test that swaps `service` or
    // `ring` has to do it first. A fake can still be changed afterwards, because the test holds a
    // shared pointer to it.
    std::unique_ptr<CaptureCoordinator> make(bool adaptiveRefresh = false) {
        CaptureCoordinator::Setup setup =
            test::fakeCaptureSetup(loop, service, clock, ring, folder.path());
        setup.adaptiveRefreshAfterFinalization = adaptiveRefresh;
        return std::make_unique<CaptureCoordinator>(std::move(setup));
    }

    std::vector<std::string> events() {
        std::vector<std::string> messages;
        for (const RuntimeEvent& event : ring->snapshot()) {
            messages.push_back(event.message);
        }
        return messages;
    }

    // Declaration order matters here: `loop` and `service` are built from `log`, and `ring` from
    // `clock`, so each source has to stand above its users.
    CallLog log;
    std::shared_ptr<FakeCaptureLoop> loop = std::make_shared<FakeCaptureLoop>(log);
    std::shared_ptr<FakeCaptureService> service = std::make_shared<FakeCaptureService>(log);
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<EventRing> ring = std::make_shared<EventRing>(160, 300, clock);
    test::TemporaryDirectory folder;
};

// Each of these failures used to leave nothing behind but, at best, a text
// without its cause.
TEST_F(CaptureFailureTest, EachFailureOfTheCapturePathIsRecordedWithItsCause) {
    // `failing` is the service call that is made to fail; `message` and `event` are compared as
    // whole texts.
    struct Case {
        std::string failing;
        bool adaptiveRefresh;
        std::string message;
        std::string event;
    };
    // The outcome depends on how far the export got. A failed export or packaging keeps the rows,
    // while a lost throttle event leaves the message of a full success with its 37 cleared rows.
    // With the adaptive refresh on, the message says nothing of cleared rows.
    const std::vector<Case> cases = {
        {"exportArtifacts", false,
         "Capture stopped. Export failed. Local SQLite capture rows were retained because package "
         "export did not finish.",
         "Capture run 1 export failed: disk full"},
        {"createBundle", false,
         "Capture stopped. Export created and revealed in Finder, but packaging failed. Local "
         "SQLite capture rows were retained because package export did not finish.",
         "Capture run 1 packaging failed: disk full"},
        {"refreshAdaptiveModel", true, "Capture stopped. Export packaged and revealed in Finder.",
         "Adaptive refresh after capture run 1 failed: disk full"},
        {"recordThrottleEvent", false,
         "Capture stopped. Export packaged and revealed in Finder. Local SQLite capture rows were "
         "cleared after export (37 rows).",
         "Capture run 1 lost a thermal_pressure throttle event: disk full"},
    };
    for (const Case& c : cases) {
        // A fresh service and ring for each case keep an earlier failure or event from satisfying
        // a later check.
        service = std::make_shared<FakeCaptureService>(log);
        service->failures[c.failing] = "disk full";
        ring = std::make_shared<EventRing>(160, 300, clock);
        const auto capture = make(c.adaptiveRefresh);
        capture->startBetaCapture();
        ASSERT_TRUE(settle(*capture));
        // Every case gets this sample, but only the recordThrottleEvent case checks for the event
        // that it causes. It is evaluated before the stop, while the run is still going.
        TelemetrySample serious;
        serious.thermalState = ThermalPressureLevel::serious;
        capture->evaluateProfilingThrottleSignals(serious);
        capture->beginCaptureStop(true);
        ASSERT_TRUE(settle(*capture));

        EXPECT_EQ(capture->profilingMessage(), c.message) << c.failing;
        const auto recorded = events();
        EXPECT_NE(std::find(recorded.begin(), recorded.end(), c.event), recorded.end())
            << c.failing << ": " << ::testing::PrintToString(recorded);
    }
}

TEST_F(CaptureFailureTest, AFailureBeforeTheRunExistsLeavesTheCoordinatorAbleToStart) {
    const auto capture = make();
    loop->failures["model"] = "loop gone";
    capture->startBetaCapture();
    ASSERT_TRUE(settle(*capture));
    EXPECT_EQ(capture->profilingMessage(), "Failed to start profiling: loop gone");
    EXPECT_EQ(events(), std::vector<std::string>{"Capture start failed: loop gone"});

    // The same coordinator is used again, so a start flag left set by the failed attempt would
    // show here.
    loop->failures.clear();
    capture->startBetaCapture();
    ASSERT_TRUE(settle(*capture));
    EXPECT_TRUE(capture->profilingIsRunning()) << "a later start is not ignored";
}

// A kill between the end of the run and the end of its export used to lose
// the capture: the next launch showed "Idle" and no export.
TEST_F(CaptureFailureTest, ACaptureKilledWhileBeingFinalisedIsFinishedAtTheNextLaunch) {
    {
        // Two entries as a killed process would leave them: run 5 still has its export ahead, run
        // 6 does not.
        CaptureExportJournal journal(folder / "pending");
        journal.record({5, true, std::nullopt, {}});
        journal.record({6, false, std::nullopt, {}});
    }
    service->forget(6);  // pruned before the kill: nothing left to do
    const auto capture = make();
    capture->restorePersistentState();
    ASSERT_TRUE(settle(*capture));

    EXPECT_EQ(capture->lastCompletedRunID(), 5);
    ASSERT_TRUE(capture->lastPackagedExportPath());
    EXPECT_EQ(capture->profilingMessage(),
              "Capture stopped. Export packaged at " + *capture->lastPackagedExportPath() +
                  ". Local SQLite capture rows were cleared after export (37 rows).");
    // One export for two entries: run 6 is dropped without one, yet the journal ends up empty.
    EXPECT_EQ(log.count("service.exportArtifacts"), 1U);
    EXPECT_EQ(log.count("service.pruneExportedRunData 5"), 1U);
    EXPECT_TRUE(CaptureExportJournal(folder / "pending").pending().empty());
}

TEST_F(CaptureFailureTest, AStoppedCaptureIsRememberedUntilItsFinalisationEnds) {
    const auto capture = make();
    capture->startBetaCapture();
    ASSERT_TRUE(settle(*capture));
    // Closed before the stop, so that the finalisation halts inside the export. settle() could not
    // return in that state, hence the wait for someone at the gate.
    service->exportGate.close();
    capture->beginCaptureStop(true);
    ASSERT_TRUE(test::waitUntil([&] { return service->exportGate.someoneWaits(); }));
    // A second journal object on the same folder sees what a next launch would find on disk.
    EXPECT_EQ(CaptureExportJournal(folder / "pending").pending(),
              (std::vector<PendingCaptureExport>{{1, true, std::nullopt, {}}}));
    service->exportGate.open();
    ASSERT_TRUE(settle(*capture));
    EXPECT_TRUE(CaptureExportJournal(folder / "pending").pending().empty());
}

// A loop that refused the resumed run used to end the restore without a word
// to its caller: `done` never ran, so the launch never seeded the adaptive model.
TEST_F(CaptureFailureTest, ARestoreWhoseLoopRefusesTheOpenRunStillEndsAndShowsTheRun) {
    ProfilingRunRecord open;
    open.id = 9;
    open.startedAt = clock->now() - Seconds(60);
    open.modelID = "background-capture";
    service->open = open;
    loop->failures["setActiveProfilingRunID"] = "loop gone";
    const auto capture = make();
    bool done = false;

    // The callback has to run even though the loop throws the resumed run back.
    capture->restorePersistentState([&] { done = true; });
    ASSERT_TRUE(settle(*capture));

    EXPECT_TRUE(done);
    EXPECT_TRUE(capture->profilingIsRunning()) << "shown running, so that it can be stopped";
    EXPECT_EQ(capture->profilingRunID(), 9);
    EXPECT_EQ(events(), std::vector<std::string>{"Capture run 9 resumed incompletely: loop gone"});
}

}  // namespace
}  // namespace ordax
