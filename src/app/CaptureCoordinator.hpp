#pragma once

#include <QObject>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "learning/AdaptiveModelRefresh.hpp"
#include "profiling/CaptureAutoStopPolicy.hpp"
#include "profiling/ProfilingRecords.hpp"
#include "shared/AdaptiveLeadModel.hpp"
#include "shared/Clock.hpp"
#include "shared/ControlMode.hpp"
#include "shared/EnumText.hpp"
#include "shared/FanLimits.hpp"
#include "shared/HardwareCapabilityCalibration.hpp"
#include "shared/LearnedModel.hpp"
#include "shared/MachineIdentity.hpp"
#include "shared/TelemetrySample.hpp"
#include "shared/ThermalLevels.hpp"
#include "shared/Uuid.hpp"

namespace ordax {

class ClockTimer;
class CoreTaskQueue;
class ProfilingWorkloadRunner;

// Which workflow a capture belongs to; read back from a run's model id.
enum class ProfilingWorkflowSource { betaCapture, developerTools, scriptedMatrix };

template <>
struct EnumTraits<ProfilingWorkflowSource> {
    static constexpr std::array<std::pair<ProfilingWorkflowSource, std::string_view>, 3> cases{{
        {ProfilingWorkflowSource::betaCapture, "Beta Capture"},
        {ProfilingWorkflowSource::developerTools, "Developer Tools"},
        {ProfilingWorkflowSource::scriptedMatrix, "Scripted Matrix"},
    }};
};

// The colour of the capture card's activity mark.
enum class CaptureActivityTint { orange, secondary };

// Runs the application's captures: a capture is one profiling run, written by
// the control loop while it is active, watched here for throttle events, and
// on stop ended, exported into a timestamped folder, packed into an archive
// when asked, shown in the file manager and pruned from the database.
//
// Lives on the main thread. Every call into the control loop and the profiling
// service runs on a queue thread of its own and hands its result back to the
// main thread; the main thread never waits for them. Finalisations (export,
// archive, prune) run on a second queue thread. Each published field has
// a getter named as the field and a signal sent right after it changes;
// stateChanged() follows every change of any of them.
class CaptureCoordinator final : public QObject {
    Q_OBJECT

  public:
    // What a capture needs of the control loop. Called on the queue thread.
    class Loop {
      public:
        virtual ~Loop() = default;
        virtual LearnedModel model() = 0;
        virtual void setMode(ControlMode mode) = 0;
        virtual void setActiveProfilingRunID(std::optional<std::int64_t> runID) = 0;
        virtual void updateModel(const LearnedModel& model) = 0;
        virtual void updateAdaptiveModel(const std::optional<AdaptiveLeadModel>& model) = 0;
        virtual std::optional<HardwareCapabilityCalibration>
        hardwareCapabilityCalibrationSnapshot() = 0;
        virtual std::optional<std::vector<FanLimits>> currentFanInventorySnapshot() = 0;
    };

    // What a capture needs of the profiling service, the learning steps and the
    // archive packer. Called on the queue thread; failures are exceptions whose
    // what() is the text shown to the user.
    class Service {
      public:
        virtual ~Service() = default;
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
        virtual LearnedModel deriveModel(std::int64_t runID) = 0;
        virtual ProfilingExportArtifacts exportArtifacts(
            std::int64_t runID, const std::filesystem::path& directory, const LearnedModel& model,
            const MachineCapabilityIdentity& machineIdentity,
            const std::optional<HardwareCapabilityCalibration>& calibration,
            const std::optional<std::vector<FanLimits>>& observedFanInventory) = 0;
        // The archive "<folder>.zip" beside the folder; answers its location.
        virtual std::filesystem::path createBundle(const std::filesystem::path& folder) = 0;
        virtual ProfilingExportPruneResult pruneExportedRunData(std::int64_t runID) = 0;
        virtual AdaptiveModelRefreshResult refreshAdaptiveModel(
            std::int64_t runID, const LearnedModel& baselineModel) = 0;
    };

    struct Setup {
        std::shared_ptr<Loop> loop;
        std::shared_ptr<Service> service;
        std::shared_ptr<const Clock> clock;
        // The process's argument list; only --adaptive-refresh-after-finalization is read.
        std::vector<std::string> arguments;
        // The folder under which each export gets its timestamped folder.
        std::function<std::filesystem::path()> profilesBaseDirectory;
        // The machine's model identifier, "unknown" when unreadable.
        std::function<std::string()> modelIdentifier;
        // Shows a file or folder selected in the file manager; on the main thread.
        std::function<void(const std::filesystem::path&)> reveal;
        // Null: an idle runner of the default environment, made here.
        std::shared_ptr<ProfilingWorkloadRunner> workloadRunner;
    };

    static constexpr std::int64_t betaCaptureDurationSeconds = 300;
    static constexpr double finalizationWatchdogSeconds = 15;
    static constexpr const char* idleMessage = "Idle";
    static constexpr const char* stoppingMessage = "Stopping capture...";
    static constexpr const char* finalizingMessage = "Capture stopped. Finalizing export...";
    static constexpr const char* watchdogMessage =
        "Capture stopped. Finalization is taking longer than expected. Finder will open when the "
        "export is ready.";

    explicit CaptureCoordinator(Setup setup, QObject* parent = nullptr);
    // Waits for the call under way on the queue thread; drops the rest.
    ~CaptureCoordinator() override;

    void configure(std::function<ControlMode()> currentModeProvider,
                   std::function<void(ControlMode)> applyModeSelection,
                   std::function<void()> historyDidChange);

    // Starts a beta capture unless one is running, stopping or being started.
    void startBetaCapture();
    // Requests a stop of the running capture; returns at once.
    void beginCaptureStop(bool packageBundle);
    // Refreshes the elapsed time of the running capture.
    void updateProfilingClock(Date now);
    // Closes the runs an earlier process left open, reads back the last
    // completed run and resumes an open run of a known workflow; `done` runs on
    // the main thread once it has finished, whatever the outcome.
    void restorePersistentState(std::function<void()> done = {});
    void updateAdaptivePredictorSummary(const std::optional<AdaptiveLeadModel>& model);
    // Looks at one live sample for thermal pressure, clock droop and burst ramps.
    void evaluateProfilingThrottleSignals(const TelemetrySample& sample);

    static std::optional<ProfilingWorkflowSource> workflowSource(const ProfilingRunRecord& run);
    static std::string_view modelID(ProfilingWorkflowSource workflow);
    static std::string_view runningMessage(ProfilingWorkflowSource workflow);
    static CaptureWorkflowKind workflowKind(ProfilingWorkflowSource workflow);

    // Published fields.
    const std::string& betaCaptureNotes() const { return betaCaptureNotes_; }
    void setBetaCaptureNotes(const std::string& notes);
    ProfilingScenario profilingScenario() const { return profilingScenario_; }
    std::int64_t profilingDurationMinutes() const { return profilingDurationMinutes_; }
    bool profilingIsRunning() const { return profilingIsRunning_; }
    std::optional<std::int64_t> profilingRunID() const { return profilingRunID_; }
    std::optional<Date> profilingStartedAt() const { return profilingStartedAt_; }
    const std::string& profilingElapsed() const { return profilingElapsed_; }
    const std::string& profilingMessage() const { return profilingMessage_; }
    std::optional<std::int64_t> lastCompletedRunID() const { return lastCompletedRunID_; }
    const std::optional<std::string>& lastExportPath() const { return lastExportPath_; }
    const std::optional<std::string>& lastPackagedExportPath() const {
        return lastPackagedExportPath_;
    }
    const std::string& adaptivePredictorLabel() const { return adaptivePredictorLabel_; }
    const std::string& adaptivePredictorDetail() const { return adaptivePredictorDetail_; }
    bool profilingStopInProgress() const { return profilingStopInProgress_; }
    bool profilingFinalizationInProgress() const { return profilingFinalizationInProgress_; }
    std::optional<ProfilingWorkflowSource> activeWorkflowSource() const {
        return activeWorkflowSource_;
    }
    std::optional<ProfilingWorkflowSource> lastCompletedWorkflowSource() const {
        return lastCompletedWorkflowSource_;
    }

    // Derived values.
    std::string currentWorkflowLabel() const;
    bool captureInteractionLocked() const;
    // Orange while a capture runs, stops or is finalised; the secondary colour otherwise.
    CaptureActivityTint captureActivityTint() const;

    bool adaptiveRefreshAfterFinalizationEnabled() const {
        return adaptiveRefreshAfterFinalizationEnabled_;
    }
    ProfilingWorkloadRunner& workloadRunner() { return *workloadRunner_; }
    // Nothing queued or under way on the queue thread; for tests that let the
    // coordinator settle.
    bool idle() const;

  signals:
    void stateChanged();
    void betaCaptureNotesChanged();
    void profilingScenarioChanged();
    void profilingIsRunningChanged();
    void profilingRunIDChanged();
    void profilingStartedAtChanged();
    void profilingElapsedChanged();
    void profilingMessageChanged();
    void lastCompletedRunIDChanged();
    void lastExportPathChanged();
    void lastPackagedExportPathChanged();
    void adaptivePredictorLabelChanged();
    void adaptivePredictorDetailChanged();
    void profilingStopInProgressChanged();
    void profilingFinalizationInProgressChanged();
    void activeWorkflowSourceChanged();
    void lastCompletedWorkflowSourceChanged();

  private:
    struct StartRequest {
        std::optional<ControlMode> forcedMode;
        ProfilingScenario scenario = ProfilingScenario::realWorkflowCapture;
        ControlMode mode = ControlMode::systemAuto;
        bool startWorkload = false;
        std::string notes;
        ProfilingWorkflowSource workflow = ProfilingWorkflowSource::betaCapture;
        std::string modelID;
        std::string modelSource;
    };
    // What a finalisation found, handed back to the main thread.
    struct FinalizationOutcome {
        std::string message;
        LearnedModel model;
    };
    // The current finalisation token, read on the queue thread too.
    class TokenCell {
      public:
        Uuid renew();
        bool holds(const Uuid& token) const;

      private:
        mutable std::mutex mutex_;
        Uuid token_ = Uuid::random();
    };

    template <typename T>
    void assign(T& field, T value, void (CaptureCoordinator::*changed)());
    void post(std::function<void()> work);
    void onMain(std::function<void()> work);

    void startProfilingAsync(std::optional<ControlMode> forcedMode,
                             std::optional<ProfilingScenario> scenarioOverride, bool startWorkload,
                             std::optional<std::string> notesOverride,
                             ProfilingWorkflowSource workflow, std::string modelID,
                             std::string modelSource);
    void finishStart(const StartRequest& request, std::int64_t runID);
    void failStart(const std::string& description);
    std::string statusMessage(ProfilingWorkflowSource workflow, bool startWorkload,
                              std::optional<ProfilingScenario> scenario) const;
    void scheduleAutoStopIfNeeded(std::int64_t runID, ProfilingWorkflowSource workflow,
                                  ProfilingScenario scenario, bool startWorkload, Date startedAt);
    void handleAutoStopTimerFired(std::int64_t expectedRunID,
                                  ProfilingWorkflowSource expectedWorkflow, bool packageBundle);
    void stopProfilingAsync(bool exportArtifacts, bool packageBundle);
    void finishStop(std::int64_t runID, std::optional<ProfilingWorkflowSource> workflow,
                    bool exportArtifacts, bool packageBundle);
    void cancelFinalizationTasks(bool resetState);
    void launchFinalization(std::int64_t runID, bool packageBundle);
    // On the queue thread.
    FinalizationOutcome performFinalization(std::int64_t runID, bool packageBundle,
                                            const Uuid& token);
    std::optional<ProfilingExportArtifacts> exportProfileArtifacts(std::int64_t runID,
                                                                   const LearnedModel& model,
                                                                   const Uuid& token);
    void refreshAdaptiveModelAfterFinalization(std::int64_t runID,
                                               const LearnedModel& baselineModel);
    void publishFinalization(const Uuid& token, const FinalizationOutcome& outcome);
    void resetThrottleTracking();
    void recordThrottleEvent(std::int64_t runID, const char* type, std::string severity,
                             const TelemetrySample& sample, double cpuDrop, double gpuDrop);
    void recordBurstRampEventIfNeeded(std::int64_t runID, const TelemetrySample& sample,
                                      double cpuDrop, double gpuDrop);

    const std::shared_ptr<Loop> loop_;
    const std::shared_ptr<Service> service_;
    const std::shared_ptr<const Clock> clock_;
    const std::function<std::filesystem::path()> profilesBaseDirectory_;
    const std::function<std::string()> modelIdentifier_;
    const std::function<void(const std::filesystem::path&)> reveal_;
    std::shared_ptr<ProfilingWorkloadRunner> workloadRunner_;
    // Work posted to the main thread checks this first: it may outlive the coordinator.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    std::string betaCaptureNotes_;
    ProfilingScenario profilingScenario_ = ProfilingScenario::realWorkflowCapture;
    std::int64_t profilingDurationMinutes_ = 15;
    bool profilingIsRunning_ = false;
    std::optional<std::int64_t> profilingRunID_;
    std::optional<Date> profilingStartedAt_;
    std::string profilingElapsed_ = "00:00";
    std::string profilingMessage_ = idleMessage;
    std::optional<std::int64_t> lastCompletedRunID_;
    std::optional<std::string> lastExportPath_;
    std::optional<std::string> lastPackagedExportPath_;
    std::string adaptivePredictorLabel_ = "Baseline";
    std::string adaptivePredictorDetail_ = "No adaptive model active";
    bool profilingStopInProgress_ = false;
    bool profilingFinalizationInProgress_ = false;
    std::optional<ProfilingWorkflowSource> activeWorkflowSource_;
    std::optional<ProfilingWorkflowSource> lastCompletedWorkflowSource_;

    std::function<ControlMode()> currentModeProvider_;
    std::function<void(ControlMode)> applyModeSelection_;
    std::function<void()> historyDidChange_;
    // A start is under way: between the request and the run existing, the
    // published flags do not show it yet.
    bool startInProgress_ = false;
    std::unique_ptr<ClockTimer> autoStopTimer_;
    LearnedModel profilingBaselineModel_;
    std::optional<ThermalPressureLevel> lastThermalThrottleState_;
    std::int64_t droopConsecutiveSamples_ = 0;
    bool droopEventLatched_ = false;
    std::optional<TelemetrySample> lastProfilingSample_;
    std::optional<Date> lastBurstEventAt_;
    std::unique_ptr<ClockTimer> finalizationWatchdog_;
    // Renewed by every launch and every cancel of a finalisation; a finalisation
    // publishes only while it still holds the token it was given.
    const std::shared_ptr<TokenCell> finalizationToken_ = std::make_shared<TokenCell>();
    const bool adaptiveRefreshAfterFinalizationEnabled_;

    // Last, so that they go first: nothing runs on them once the rest is gone.
    std::unique_ptr<CoreTaskQueue> core_;
    // Finalisations run apart, so that a new capture can start while an
    // earlier one is still being exported and packed.
    std::unique_ptr<CoreTaskQueue> finalizer_;
};

}  // namespace ordax
