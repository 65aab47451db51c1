/*
 * Hands the calls of the capture path on to the profiling service, so that its callers need only
 * the abstract interface. Most methods pass arguments, results and exceptions through untouched.
 * Looking up one run is different: there the service's "not found" exception becomes an absent
 * value. Packing and the adaptive refresh do not reach the service at all but go to the two
 * functions given at construction, and throw when the function is empty. The class adds no
 * locking, so calls arrive at the service on the caller's own thread.
 */
#include "app/CaptureCoreAdapters.hpp"

#include "shared/Error.hpp"

namespace ordax {

ProfilingCaptureService::ProfilingCaptureService(std::shared_ptr<ProfilingService> service,
                                                 BundleMaker createBundle, AdaptiveRefresh refresh)
    : service_(std::move(service)),
      createBundle_(std::move(createBundle)),
      refresh_(std::move(refresh)) {}

std::int64_t ProfilingCaptureService::startRun(ProfilingScenario scenario, ControlMode mode,
                                               const std::string& modelID,
                                               const std::string& modelSource,
                                               const std::string& notes) {
    return service_->startRun(scenario, mode, modelID, modelSource, notes);
}

void ProfilingCaptureService::endRun(std::int64_t runID) {
    service_->endRun(runID);
}

void ProfilingCaptureService::recordThrottleEvent(std::int64_t runID, const std::string& type,
                                                  const std::string& severity,
                                                  const TelemetrySample& sample, double cpuFreqDrop,
                                                  double gpuFreqDrop) {
    service_->recordThrottleEvent(runID, type, severity, sample, cpuFreqDrop, gpuFreqDrop);
}

std::vector<ProfilingRunRecord> ProfilingCaptureService::closeAbandonedRuns(Date endedAt) {
    return service_->closeAbandonedRuns(endedAt);
}

std::optional<ProfilingRunRecord> ProfilingCaptureService::latestCompletedRun() {
    return service_->latestCompletedRun();
}

std::optional<ProfilingRunRecord> ProfilingCaptureService::latestOpenRun() {
    return service_->latestOpenRun();
}

// The service reports a missing run by throwing, while the interface promises an optional, so this
// one kind of error is turned into an absent value.
std::optional<ProfilingRunRecord> ProfilingCaptureService::findRun(std::int64_t runID) {
    try {
        return service_->runRecord(runID);
    } catch (const ProfilingServiceError& error) {
        // Any other kind is rethrown unchanged with a bare throw. Swallowing it would make a
        // failed read look like a run that does not exist.
        if (error.kind() != ProfilingServiceError::Kind::runNotFound) {
            throw;
        }
        return std::nullopt;
    }
}

LearnedModel ProfilingCaptureService::deriveModel(std::int64_t runID) {
    return service_->deriveModel(runID);
}

ProfilingExportArtifacts ProfilingCaptureService::exportArtifacts(
    std::int64_t runID, const std::filesystem::path& directory, const LearnedModel& model,
    const MachineCapabilityIdentity& machineIdentity,
    const std::optional<HardwareCapabilityCalibration>& calibration,
    const std::optional<std::vector<FanLimits>>& observedFanInventory,
    const ExportPlacementNotice& beforePlacing) {
    return service_->exportArtifacts(runID, directory, model, machineIdentity, calibration,
                                     observedFanInventory, beforePlacing);
}

void ProfilingCaptureService::markRunExported(std::int64_t runID) {
    service_->markRunExported(runID);
}

std::vector<ProfilingRunRecord> ProfilingCaptureService::unexportedRuns() {
    return service_->unexportedRuns();
}

std::filesystem::path ProfilingCaptureService::createBundle(const std::filesystem::path& folder) {
    // Calling an empty std::function would throw std::bad_function_call, whose text says nothing
    // about packaging; the check gives the caller a readable reason instead.
    if (!createBundle_) {
        throw Error("Export packaging is not available");
    }
    return createBundle_(folder);
}

ProfilingExportPruneResult ProfilingCaptureService::pruneExportedRunData(std::int64_t runID) {
    return service_->pruneExportedRunData(runID);
}

AdaptiveModelRefreshResult ProfilingCaptureService::refreshAdaptiveModel(
    std::int64_t runID, const LearnedModel& baselineModel) {
    // As with packing, a missing function shows only when a refresh is asked for, so a program
    // that never refreshes can pass an empty one.
    if (!refresh_) {
        throw Error("Adaptive model refresh is not available");
    }
    return refresh_(runID, baselineModel);
}

}  // namespace ordax
