/*
 * Lets a finalizer run in tests against real storage with little else around it. One class passes
 * the calls of a finalisation on to a profiling service and the archive bundler; the other answers
 * for the loop with fixed values and ignores what it is told. What a test observes therefore comes
 * from the service's data and the files on disk. Calls that belong to starting, stopping,
 * restoring or refreshing throw, so they surface as errors and do not pass with a made-up answer.
 */
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "profiling/CaptureCollaborators.hpp"
#include "profiling/ProfileExportBundler.hpp"
#include "profiling/ProfilingService.hpp"
#include "shared/Defaults.hpp"

namespace ordax::test {

// What a finalisation asks of the capture side, answered by the real profiling
// service on a real database and the real archive tools. `beforePrune`, when
// given, runs just before each prune.
class ServiceOnDisk final : public CaptureService {
  public:
    explicit ServiceOnDisk(ProfilingService& service, std::function<void()> beforePrune = {})
        : service_(service), beforePrune_(std::move(beforePrune)) {}

    LearnedModel deriveModel(std::int64_t runID) override { return service_.deriveModel(runID); }
    ProfilingExportArtifacts exportArtifacts(
        std::int64_t runID, const std::filesystem::path& directory, const LearnedModel& model,
        const MachineCapabilityIdentity& machineIdentity,
        const std::optional<HardwareCapabilityCalibration>& calibration,
        const std::optional<std::vector<FanLimits>>& observedFanInventory,
        const ExportPlacementNotice& beforePlacing) override {
        // `beforePlacing` is handed on as it came, so the finalizer's notice is given by the
        // service during the export and not by this class.
        return service_.exportArtifacts(runID, directory, model, machineIdentity, calibration,
                                        observedFanInventory, beforePlacing);
    }
    void markRunExported(std::int64_t runID) override { service_.markRunExported(runID); }
    std::filesystem::path createBundle(const std::filesystem::path& folder) override {
        // Packing needs only the finished folder, so it goes to the bundler and does not involve
        // the service or its database.
        return ProfileExportBundler::createBundle(folder);
    }
    ProfilingExportPruneResult pruneExportedRunData(std::int64_t runID) override {
        // Calling an empty std::function throws std::bad_function_call, hence the check. If the
        // hook itself throws, the prune is not reached and the rows stay.
        if (beforePrune_) {
            beforePrune_();
        }
        return service_.pruneExportedRunData(runID);
    }

    // Not asked by a finalisation without the adaptive refresh.
    std::int64_t startRun(ProfilingScenario, ControlMode, const std::string&, const std::string&,
                          const std::string&) override {
        throw std::logic_error("not part of a finalisation");
    }
    void endRun(std::int64_t) override { throw std::logic_error("not part of a finalisation"); }
    void recordThrottleEvent(std::int64_t, const std::string&, const std::string&,
                             const TelemetrySample&, double, double) override {
        throw std::logic_error("not part of a finalisation");
    }
    // A finalizer asks for this and for findRun when it looks for unfinished exports at a launch,
    // so this class serves finalize() but not resumable().
    std::vector<ProfilingRunRecord> unexportedRuns() override {
        throw std::logic_error("not part of a finalisation");
    }
    std::vector<ProfilingRunRecord> closeAbandonedRuns(Date) override {
        throw std::logic_error("not part of a finalisation");
    }
    std::optional<ProfilingRunRecord> latestCompletedRun() override {
        throw std::logic_error("not part of a finalisation");
    }
    std::optional<ProfilingRunRecord> latestOpenRun() override {
        throw std::logic_error("not part of a finalisation");
    }
    std::optional<ProfilingRunRecord> findRun(std::int64_t) override {
        throw std::logic_error("not part of a finalisation");
    }
    AdaptiveModelRefreshResult refreshAdaptiveModel(std::int64_t, const LearnedModel&) override {
        throw std::logic_error("not part of a finalisation");
    }

  private:
    // Not owned: the service has to outlive this object.
    ProfilingService& service_;
    std::function<void()> beforePrune_;
};

// A loop that holds the default model and knows nothing of the machine.
class FixedLoop final : public CaptureLoop {
  public:
    LearnedModel model() override { return Defaults::defaultModel(); }
    void setMode(ControlMode) override {}
    void setActiveProfilingRunID(std::optional<std::int64_t>) override {}
    // The model is dropped, and model() goes on returning the default. A test that wants the
    // derived model has to read it from the outcome.
    void updateModel(const LearnedModel&) override {}
    void updateAdaptiveModel(const std::optional<AdaptiveLeadModel>&) override {}
    // This and the fan inventory are empty optionals, so an export has to manage without either.
    std::optional<HardwareCapabilityCalibration> hardwareCapabilityCalibrationSnapshot() override {
        return std::nullopt;
    }
    std::optional<std::vector<FanLimits>> currentFanInventorySnapshot() override {
        return std::nullopt;
    }
};

}  // namespace ordax::test
