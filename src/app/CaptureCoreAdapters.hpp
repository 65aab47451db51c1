/*
 * Joins the capture coordinator to the real control loop and the real profiling service through
 * its two abstract interfaces. The coordinator calls the interfaces from its queue threads, and
 * each adapter makes the matching call on the object it holds, on that same thread. Neither
 * adapter caches a result or takes a lock, so a value read here is as fresh as the object behind
 * it. Both share ownership of what they wrap, which keeps it alive for as long as the adapter
 * exists.
 */
#pragma once

#include <functional>
#include <memory>

#include "app/CaptureCoordinator.hpp"
#include "control_loop/ControlLoop.hpp"
#include "profiling/ProfilingService.hpp"

namespace ordax {

// The capture coordinator's view of the real control loop.
class ControlLoopCaptureLoop final : public CaptureCoordinator::Loop {
  public:
    // The pointer must not be null: the methods below dereference it without a check.
    explicit ControlLoopCaptureLoop(std::shared_ptr<ControlLoop> loop) : loop_(std::move(loop)) {}

    LearnedModel model() override { return loop_->model(); }
    void setMode(ControlMode mode) override { loop_->setMode(mode); }
    // An absent ID is passed on as it is and not replaced by a number, so the loop can tell "no
    // run" from a real one.
    void setActiveProfilingRunID(std::optional<std::int64_t> runID) override {
        loop_->setActiveProfilingRunID(runID);
    }
    void updateModel(const LearnedModel& model) override { loop_->updateModel(model); }
    void updateAdaptiveModel(const std::optional<AdaptiveLeadModel>& model) override {
        loop_->updateAdaptiveModel(model);
    }
    std::optional<HardwareCapabilityCalibration> hardwareCapabilityCalibrationSnapshot() override {
        return loop_->hardwareCapabilityCalibrationSnapshot();
    }
    // Two kinds of nothing stay apart here: an absent optional means no inventory was given, while
    // a present but empty vector is an inventory with no fans in it.
    std::optional<std::vector<FanLimits>> currentFanInventorySnapshot() override {
        return loop_->currentFanInventorySnapshot();
    }

  private:
    std::shared_ptr<ControlLoop> loop_;
};

// The capture coordinator's view of the real profiling service. The archive
// packer and the adaptive refresh are handed in as functions; without one,
// that step fails (packaging then keeps the rows; a refresh changes nothing).
class ProfilingCaptureService final : public CaptureCoordinator::Service {
  public:
    using BundleMaker = std::function<std::filesystem::path(const std::filesystem::path&)>;
    using AdaptiveRefresh =
        std::function<AdaptiveModelRefreshResult(std::int64_t, const LearnedModel&)>;

    // The service must not be null, but either function may be empty: that is not checked here,
    // and only the step that needs the missing function throws.
    ProfilingCaptureService(std::shared_ptr<ProfilingService> service, BundleMaker createBundle,
                            AdaptiveRefresh refresh);

    std::int64_t startRun(ProfilingScenario scenario, ControlMode mode, const std::string& modelID,
                          const std::string& modelSource, const std::string& notes) override;
    void endRun(std::int64_t runID) override;
    void recordThrottleEvent(std::int64_t runID, const std::string& type,
                             const std::string& severity, const TelemetrySample& sample,
                             double cpuFreqDrop, double gpuFreqDrop) override;
    std::vector<ProfilingRunRecord> closeAbandonedRuns(Date endedAt) override;
    std::optional<ProfilingRunRecord> latestCompletedRun() override;
    std::optional<ProfilingRunRecord> latestOpenRun() override;
    // Absent only when the service says the run does not exist; its other failures come through as
    // exceptions, so callers must be ready for both.
    std::optional<ProfilingRunRecord> findRun(std::int64_t runID) override;
    // The model learnt from the run's own rows.
    LearnedModel deriveModel(std::int64_t runID) override;
    ProfilingExportArtifacts exportArtifacts(
        std::int64_t runID, const std::filesystem::path& directory, const LearnedModel& model,
        const MachineCapabilityIdentity& machineIdentity,
        const std::optional<HardwareCapabilityCalibration>& calibration,
        const std::optional<std::vector<FanLimits>>& observedFanInventory,
        const ExportPlacementNotice& beforePlacing) override;
    void markRunExported(std::int64_t runID) override;
    std::vector<ProfilingRunRecord> unexportedRuns() override;
    // Runs the packer on the calling thread and returns the path it answers. Throws Error when no
    // packer was given.
    std::filesystem::path createBundle(const std::filesystem::path& folder) override;
    ProfilingExportPruneResult pruneExportedRunData(std::int64_t runID) override;
    AdaptiveModelRefreshResult refreshAdaptiveModel(std::int64_t runID,
                                                    const LearnedModel& baselineModel) override;

  private:
    std::shared_ptr<ProfilingService> service_;
    BundleMaker createBundle_;
    AdaptiveRefresh refresh_;
};

}  // namespace ordax
