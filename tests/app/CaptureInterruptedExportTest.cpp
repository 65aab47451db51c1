/*
 * Kills a capture's finalisation at a chosen point and checks that the next launch completes the
 * export. A gate inside the capture service blocks the first runtime in the middle of its stop.
 * The test copies the state folder while that thread waits, then opens the gate so the runtime can
 * finish and shut down. The finished state is replaced by the copy, and a second runtime starts on
 * the same folder with an open gate. What that runtime reports and leaves on disk is then compared
 * with a normal, complete export.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AppRuntimeHarness.hpp"
#include "app/CaptureCoordinator.hpp"
#include "support/CaptureFakes.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

namespace fs = std::filesystem;

// Where the finalisation is caught: before the export, right after the export
// folder took its name, or after the export and before its archive.
enum class KillPoint { beforeExport, afterPlacing, beforeArchive };

// The product's capture service whose finalisation waits at a gate: while it
// waits, the disk holds exactly what a kill at that point would leave.
class GatedCaptureService final : public CaptureService {
  public:
    // The gate is shared with the factory, so the test can close it and see the waiter while the
    // runtime owns this service.
    GatedCaptureService(std::shared_ptr<CaptureService> inner, std::shared_ptr<test::Gate> gate,
                        KillPoint at)
        : inner_(std::move(inner)), gate_(std::move(gate)), at_(at) {}

    // Forwards straight to the wrapped service, as do the other overrides except exportArtifacts
    // and createBundle. Runs, events and models therefore end up in the product's own storage,
    // which is what the test copies.
    std::int64_t startRun(ProfilingScenario scenario, ControlMode mode, const std::string& modelID,
                          const std::string& modelSource, const std::string& notes) override {
        return inner_->startRun(scenario, mode, modelID, modelSource, notes);
    }
    void endRun(std::int64_t runID) override { inner_->endRun(runID); }
    void recordThrottleEvent(std::int64_t runID, const std::string& type,
                             const std::string& severity, const TelemetrySample& sample,
                             double cpuFreqDrop, double gpuFreqDrop) override {
        inner_->recordThrottleEvent(runID, type, severity, sample, cpuFreqDrop, gpuFreqDrop);
    }
    std::vector<ProfilingRunRecord> closeAbandonedRuns(Date endedAt) override {
        return inner_->closeAbandonedRuns(endedAt);
    }
    std::optional<ProfilingRunRecord> latestCompletedRun() override {
        return inner_->latestCompletedRun();
    }
    std::optional<ProfilingRunRecord> latestOpenRun() override { return inner_->latestOpenRun(); }
    std::optional<ProfilingRunRecord> findRun(std::int64_t runID) override {
        return inner_->findRun(runID);
    }
    LearnedModel deriveModel(std::int64_t runID) override { return inner_->deriveModel(runID); }
    // Holds two of the three kill points, one on each side of the real export. The caller gets the
    // artifacts only after the second wait, so at afterPlacing the folder is on disk while the
    // coordinator has not yet heard of it.
    ProfilingExportArtifacts exportArtifacts(
        std::int64_t runID, const fs::path& directory, const LearnedModel& model,
        const MachineCapabilityIdentity& machineIdentity,
        const std::optional<HardwareCapabilityCalibration>& calibration,
        const std::optional<std::vector<FanLimits>>& observedFanInventory,
        const ExportPlacementNotice& beforePlacing) override {
        if (at_ == KillPoint::beforeExport) {
            gate_->pass();
        }
        // The placement notice is passed on untouched, so whatever the caller does just before the
        // folder takes its name still happens, and its effect is part of the copied state.
        ProfilingExportArtifacts artifacts =
            inner_->exportArtifacts(runID, directory, model, machineIdentity, calibration,
                                    observedFanInventory, beforePlacing);
        if (at_ == KillPoint::afterPlacing) {
            gate_->pass();
        }
        return artifacts;
    }
    void markRunExported(std::int64_t runID) override { inner_->markRunExported(runID); }
    std::vector<ProfilingRunRecord> unexportedRuns() override { return inner_->unexportedRuns(); }
    // Waiting here rather than at the end of exportArtifacts lets the caller receive the artifacts
    // and carry on up to the archive. That is how beforeArchive differs from afterPlacing,
    // although the export folder exists at both.
    fs::path createBundle(const fs::path& folder) override {
        if (at_ == KillPoint::beforeArchive) {
            gate_->pass();
        }
        return inner_->createBundle(folder);
    }
    ProfilingExportPruneResult pruneExportedRunData(std::int64_t runID) override {
        return inner_->pruneExportedRunData(runID);
    }
    AdaptiveModelRefreshResult refreshAdaptiveModel(std::int64_t runID,
                                                    const LearnedModel& baselineModel) override {
        return inner_->refreshAdaptiveModel(runID, baselineModel);
    }

  private:
    std::shared_ptr<CaptureService> inner_;
    std::shared_ptr<test::Gate> gate_;
    KillPoint at_;
};

// The test factory with the product's capture service behind the gate.
class GatedExportFactory final : public test::TestCoreFactory {
  public:
    GatedExportFactory(fs::path folder, KillPoint at)
        : TestCoreFactory(std::move(folder)), at(at) {}

    // The call qualified with AppCoreFactory skips virtual dispatch, so the wrapped service is the
    // one the base factory builds and not one chosen by a subclass.
    std::shared_ptr<CaptureCoordinator::Service> makeCaptureService(
        std::shared_ptr<ProfilingService> service) override {
        return std::make_shared<GatedCaptureService>(
            AppCoreFactory::makeCaptureService(std::move(service)), gate, at);
    }

    // Public so that the test can close and open it. Each factory has its own gate, so closing the
    // first runtime's gate does not hold up the second launch.
    std::shared_ptr<test::Gate> gate = std::make_shared<test::Gate>();
    KillPoint at;
};

// Runs once per KillPoint; GetParam() hands the value to both factories of a run.
class CaptureInterruptedExportTest : public ::testing::TestWithParam<KillPoint>,
                                     protected test::RuntimeFixture {
  protected:
    // Everything the process keeps on disk, but the settings the fixture holds open.
    void copyState(const fs::path& from, const fs::path& to) {
        // The target must not already hold these files, because fs::copy without an overwrite
        // option treats an existing file as an error. Subfolders are copied with all their
        // contents.
        for (const auto& entry : fs::directory_iterator(from)) {
            if (entry.path().filename() != "settings.ini") {
                fs::copy(entry.path(), to / entry.path().filename(), fs::copy_options::recursive);
            }
        }
    }
    // Has to run before a copy is put back. It removes what the first runtime finished after the
    // gate opened, and skips the same settings file as copyState, so the one in use stays where it
    // is.
    void clearState(const fs::path& folder) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().filename() != "settings.ini") {
                fs::remove_all(entry.path());
            }
        }
    }
};

// A capture killed while being finalised used to be closed with its
// rows kept and never exported: the next launch said "Idle" and "No export yet".
TEST_P(CaptureInterruptedExportTest, AKilledFinalisationIsCompletedAtTheNextLaunch) {
    // The launch under test has to end with a zip archive, so the case is skipped on machines
    // without the tool.
    if (::access("/usr/bin/zip", X_OK) != 0) {
        GTEST_SKIP() << "zip is not installed";
    }
    test::TemporaryDirectory killed;
    std::int64_t runID = 0;
    fs::path profiles;
    {
        // The inner block makes sure the first runtime is destroyed before its folder is cleared
        // and refilled, so two runtimes never work on the same files.
        auto factory = std::make_shared<GatedExportFactory>(folder_.path(), GetParam());
        auto runtime = start({"Ordax"}, QDBusConnection::sessionBus(), QString(), factory);
        ASSERT_TRUE(test::settle(*runtime));
        runtime->capture().startBetaCapture();
        ASSERT_TRUE(test::settle(*runtime));
        ASSERT_TRUE(runtime->capture().profilingIsRunning());
        // Kept for after the restart, where it proves that the interrupted run itself was
        // completed and not some other one.
        runID = *runtime->capture().profilingRunID();
        test::tickCaptureSamples(*runtime, *factory, 12);
        ASSERT_TRUE(test::settle(*runtime));

        // Closed only once the samples are settled, so the stop is the first work that can meet a
        // closed gate.
        factory->gate->close();
        runtime->capture().beginCaptureStop(true);
        // The stop runs on another thread, so the copy must wait until that thread is really
        // blocked. Copying sooner could catch a state from before the chosen kill point.
        ASSERT_TRUE(test::waitUntil([&] { return factory->gate->someoneWaits(); }));
        EXPECT_EQ(runtime->capture().profilingMessage(), CaptureCoordinator::finalizingMessage);
        copyState(folder_.path(), killed.path());
        // Opened before the block ends, because the blocked finalisation has to return before the
        // runtime can settle.
        factory->gate->open();
        ASSERT_TRUE(test::settle(*runtime));
    }
    clearState(folder_.path());
    copyState(killed.path(), folder_.path());

    // Uses the same folder path as the first launch, so any path stored before the kill still
    // points to the right place.
    auto factory = std::make_shared<GatedExportFactory>(folder_.path(), GetParam());
    auto runtime = start({"Ordax"}, QDBusConnection::sessionBus(), QString(), factory);
    // No stop is requested in this launch; settling alone has to bring the leftover run to its
    // end.
    ASSERT_TRUE(test::settle(*runtime));
    const CaptureCoordinator& capture = runtime->capture();
    EXPECT_EQ(capture.lastCompletedRunID(), runID);
    ASSERT_TRUE(capture.lastExportPath());
    ASSERT_TRUE(capture.lastPackagedExportPath());
    // Finished at launch, when nobody asked to see it: named, not revealed.
    EXPECT_EQ(capture.profilingMessage().rfind("Capture stopped. Export packaged at " +
                                                   *capture.lastPackagedExportPath() +
                                                   ". Local SQLite capture rows were cleared "
                                                   "after export (",
                                               0),
              0U)
        << capture.profilingMessage();
    const fs::path exported = *capture.lastExportPath();
    for (const char* file : {"summary.md", "samples.csv", "model.json", "machine.json"}) {
        // file_size throws for a missing file, so this checks that each file exists as well as
        // that it has content.
        EXPECT_GT(fs::file_size(exported / file), 0U) << file;
    }
    EXPECT_TRUE(fs::is_regular_file(*capture.lastPackagedExportPath()));
    EXPECT_EQ(fs::path(*capture.lastPackagedExportPath()).parent_path(), exported.parent_path());

    // Nothing else under the profiles folder: no partial folder, no second export.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(exported.parent_path())) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order. After sorting, the folder name comes before the same
    // name with ".zip", since a prefix sorts before the longer string.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{exported.filename().string(),
                                               exported.filename().string() + ".zip"}));
}

// The last argument turns each kill point into the test name's suffix, which must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(KillPoints, CaptureInterruptedExportTest,
                         ::testing::Values(KillPoint::beforeExport, KillPoint::afterPlacing,
                                           KillPoint::beforeArchive),
                         [](const ::testing::TestParamInfo<KillPoint>& info) {
                             switch (info.param) {
                                 case KillPoint::beforeExport:
                                     return "BeforeExport";
                                 case KillPoint::afterPlacing:
                                     return "AfterPlacing";
                                 case KillPoint::beforeArchive:
                                     // Leaves the switch for the shared return below, so the
                                     // lambda returns a name on every path while the switch still
                                     // lists each enumerator.
                                     break;
                             }
                             return "BeforeArchive";
                         });

}  // namespace
}  // namespace ordax
