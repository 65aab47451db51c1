#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "learning/AdaptiveModelRefresh.hpp"
#include "profiling/ProfilingRecords.hpp"
#include "shared/AdaptiveLeadModel.hpp"
#include "shared/ControlMode.hpp"
#include "shared/Date.hpp"
#include "shared/FanLimits.hpp"
#include "shared/HardwareCapabilityCalibration.hpp"
#include "shared/LearnedModel.hpp"
#include "shared/MachineIdentity.hpp"
#include "shared/TelemetrySample.hpp"

namespace ordax {

// What a capture needs of the control loop. Called off the main thread, one
// call at a time.
class CaptureLoop {
  public:
    virtual ~CaptureLoop() = default;
    virtual LearnedModel model() = 0;
    virtual void setMode(ControlMode mode) = 0;
    virtual void setActiveProfilingRunID(std::optional<std::int64_t> runID) = 0;
    virtual void updateModel(const LearnedModel& model) = 0;
    virtual void updateAdaptiveModel(const std::optional<AdaptiveLeadModel>& model) = 0;
    virtual std::optional<HardwareCapabilityCalibration>
    hardwareCapabilityCalibrationSnapshot() = 0;
    virtual std::optional<std::vector<FanLimits>> currentFanInventorySnapshot() = 0;
};

// The synthetic load a capture may run beside the user's own work. Called off
// the main thread, one call at a time.
class CaptureWorkload {
  public:
    virtual ~CaptureWorkload() = default;
    // Stops any load first, then starts the one the scenario asks for.
    virtual void start(ProfilingScenario scenario) = 0;
    virtual void stop() = 0;
};

// What a capture needs of the profiling service, the learning steps and the
// archive packer. Called off the main thread; failures are exceptions whose
// what() is the text shown to the user.
class CaptureService {
  public:
    virtual ~CaptureService() = default;
    virtual std::int64_t startRun(ProfilingScenario scenario, ControlMode mode,
                                  const std::string& modelID, const std::string& modelSource,
                                  const std::string& notes) = 0;
    virtual void endRun(std::int64_t runID) = 0;
    virtual void recordThrottleEvent(std::int64_t runID, const std::string& type,
                                     const std::string& severity, const TelemetrySample& sample,
                                     double cpuFreqDrop, double gpuFreqDrop) = 0;
    virtual std::vector<ProfilingRunRecord> closeAbandonedRuns(Date endedAt) = 0;
    virtual std::optional<ProfilingRunRecord> latestCompletedRun() = 0;
    virtual std::optional<ProfilingRunRecord> latestOpenRun() = 0;
    // The run, or nothing when no run has that id (a pruned run, say).
    virtual std::optional<ProfilingRunRecord> findRun(std::int64_t runID) = 0;
    virtual LearnedModel deriveModel(std::int64_t runID) = 0;
    // `beforePlacing` is told the folder's final name and files just before
    // the complete folder takes that name.
    virtual ProfilingExportArtifacts exportArtifacts(
        std::int64_t runID, const std::filesystem::path& directory, const LearnedModel& model,
        const MachineCapabilityIdentity& machineIdentity,
        const std::optional<HardwareCapabilityCalibration>& calibration,
        const std::optional<std::vector<FanLimits>>& observedFanInventory,
        const ExportPlacementNotice& beforePlacing) = 0;
    // Notes that the run's export (and archive, when asked for) is complete.
    virtual void markRunExported(std::int64_t runID) = 0;
    // The ended runs still waiting for their export, oldest end first.
    virtual std::vector<ProfilingRunRecord> unexportedRuns() = 0;
    // The archive "<folder>.zip" beside the folder; answers its location.
    virtual std::filesystem::path createBundle(const std::filesystem::path& folder) = 0;
    virtual ProfilingExportPruneResult pruneExportedRunData(std::int64_t runID) = 0;
    virtual AdaptiveModelRefreshResult refreshAdaptiveModel(std::int64_t runID,
                                                            const LearnedModel& baselineModel) = 0;
};

}  // namespace ordax
