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

#include "profiling/CaptureAutoStopPolicy.hpp"
#include "profiling/CaptureCollaborators.hpp"
#include "profiling/CaptureFinalizer.hpp"
#include "profiling/CaptureRestorer.hpp"
#include "profiling/CaptureSession.hpp"
#include "profiling/CaptureWorkflow.hpp"
#include "profiling/ProfilingRecords.hpp"
#include "profiling/ThrottleEventDetector.hpp"
#include "profiling/ThrottleEventRecorder.hpp"
#include "shared/AdaptiveLeadModel.hpp"
#include "shared/Clock.hpp"
#include "shared/ControlMode.hpp"
#include "shared/EventRing.hpp"
#include "shared/LearnedModel.hpp"
#include "shared/TelemetrySample.hpp"
#include "shared/Uuid.hpp"

namespace ordax {

class ClockTimer;
class TimerQueue;
class CoreTaskQueue;
class ProfilingWorkloadRunner;
class SQLiteStore;

// The colour of the capture card's activity mark.
enum class CaptureActivityTint { orange, secondary };

// Runs the application's captures: a capture is one profiling run, written by
// the control loop while it is active, watched here for throttle events, and
// on stop ended, exported into a timestamped folder, packed into an archive
// when asked, shown in the file manager and pruned from the database.
//
// The steps are not taken here: CaptureSession starts and stops a run,
// CaptureRestorer reads back what an earlier process left, CaptureFinalizer
// turns a stopped run into files, ThrottleEventDetector and
// ThrottleEventRecorder find and store throttle events. This class decides
// when they run, and publishes what they answer with its texts.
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
    // The control loop and the profiling service as the capture sees them;
    // called on the queue threads.
    using Loop = CaptureLoop;
    using Service = CaptureService;

    struct Setup {
        std::shared_ptr<Loop> loop;
        std::shared_ptr<Service> service;
        std::shared_ptr<const Clock> clock;
        // Launched with --adaptive-refresh-after-finalization: each finished
        // capture refreshes the adaptive model and keeps its rows.
        bool adaptiveRefreshAfterFinalization = false;
        // Where the failures of the capture path are recorded; null: nowhere.
        std::shared_ptr<EventRing> events;
        // The folder that remembers stopped captures until their finalisation
        // has ended, so that one interrupted by a kill is finished at the next
        // launch; empty: not remembered.
        std::filesystem::path pendingExportsFolder;
        // The folder under which each export gets its timestamped folder.
        std::function<std::filesystem::path()> profilesBaseDirectory;
        // The machine's model identifier, "unknown" when unreadable.
        std::function<std::string()> modelIdentifier;
        // Shows a file or folder selected in the file manager and answers, on
        // the main thread, whether it was shown; called on the main thread. The
        // card says "revealed" only on that answer. Empty: nothing is shown.
        std::function<void(const std::filesystem::path&, std::function<void(bool revealed)>)>
            reveal;
        // Where the warnings shown on the card are written as well (the
        // program's error output); empty: nowhere else.
        std::function<void(const std::string&)> warningOutput;
        // The time of a run's last stored sample: a capture an earlier process
        // left running ends there. Empty: at the launch that finds it.
        CaptureRestorer::LastSampleReader lastSampleAt;
        // Null: an idle runner of the default environment, made here.
        std::shared_ptr<ProfilingWorkloadRunner> workloadRunner;
        // The store the control loop writes the capture's samples into; its
        // failed writes are shown while a capture runs. Null: not watched.
        std::shared_ptr<SQLiteStore> liveStore;
    };

    static constexpr std::int64_t betaCaptureDurationSeconds = 300;
    static constexpr double finalizationWatchdogSeconds = 15;
    static constexpr const char* idleMessage = "Idle";
    static constexpr const char* stoppingMessage = "Stopping capture...";
    static constexpr const char* finalizingMessage = "Capture stopped. Finalizing export...";
    static constexpr const char* sampleStorageWarningPrefix =
        "Capture samples are not being stored: ";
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
    // completed run, resumes an open run of a known workflow and finalises
    // every ended run whose export is not complete (the closed ones among
    // them); `done` runs on the main thread once the restore has finished,
    // whatever the outcome, without waiting for those finalisations.
    void restorePersistentState(std::function<void()> done = {});
    void updateAdaptivePredictorSummary(const std::optional<AdaptiveLeadModel>& model);
    // Looks at one live sample for thermal pressure, clock droop and burst ramps.
    void evaluateProfilingThrottleSignals(const TelemetrySample& sample);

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
    // While a capture runs and its samples fail to be stored: why.
    const std::optional<std::string>& sampleStorageWarning() const { return sampleStorageWarning_; }
    // What went wrong with the captures and exports since the last start: a
    // journal entry that does not read, a step of a finalisation that failed,
    // an export kept for the next launch. Oldest first.
    const std::vector<std::string>& captureWarnings() const { return captureWarnings_; }

    // Derived values.
    std::string currentWorkflowLabel() const;
    bool captureInteractionLocked() const;
    // Orange while a capture runs, stops or is finalised; the secondary colour otherwise.
    CaptureActivityTint captureActivityTint() const;

    ProfilingWorkloadRunner& workloadRunner() { return *workloadRunner_; }
    // Nothing queued or under way on the queue threads, and no outcome waiting
    // for the file manager; for tests that let the coordinator settle.
    bool idle() const;
    // A finalisation (export, archive, prune) is queued or running; the
    // journal finishes one cut short at the next launch.
    bool finalizationUnderWay() const;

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
    void sampleStorageWarningChanged();
    void captureWarningsChanged();

  private:
    // What brought a run to its finalisation, which the card's outcome tells.
    enum class FinalizationOrigin {
        // Stopped in this process: its export is shown in the file manager.
        stop,
        // Stopped by an earlier process, whose export did not finish.
        unfinished,
        // Running when an earlier process ended; closed at this launch.
        recovered,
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

    void startProfilingAsync(const CaptureStartRequest& request);
    void finishStart(const CaptureStartRequest& request, const CaptureStart& start);
    void failStart(const CaptureStart& start);
    void scheduleAutoStopIfNeeded(std::int64_t runID, ProfilingWorkflowSource workflow,
                                  ProfilingScenario scenario, bool startWorkload, Date startedAt);
    void handleAutoStopTimerFired(std::int64_t expectedRunID,
                                  ProfilingWorkflowSource expectedWorkflow, bool packageBundle);
    void stopProfilingAsync(bool exportArtifacts, bool packageBundle);
    void finishStop(std::int64_t runID, std::optional<ProfilingWorkflowSource> workflow,
                    bool exportArtifacts, bool packageBundle);
    void failStop(const std::string& description);
    // What a launch found of the captures an earlier process left; then `done`.
    void publishRestoration(const CaptureRestoration& restoration, std::function<void()> done);
    void publishResumed(const ResumableCapture& resumed);
    void cancelFinalizationTasks(bool resetState);
    void launchFinalization(std::int64_t runID, bool packageBundle,
                            FinalizationOrigin origin = FinalizationOrigin::stop);
    // Shows the export of a stopped capture, then publishes the outcome.
    void revealAndPublish(const Uuid& token, const CaptureFinalization& outcome,
                          FinalizationOrigin origin);
    void publishFinalization(const Uuid& token, const CaptureFinalization& outcome,
                             FinalizationOrigin origin, bool revealed);
    void resetThrottleTracking();
    // The live store's sample writes began or stopped failing; on the main thread.
    void sampleWritesChanged(const std::optional<std::string>& failure);
    // Shows the current failure of sample writes while a capture runs, and
    // records it once for the capture and streak.
    void showSampleWriteFailure();
    // The capture card's outcome text: the outcome, then the notes of the
    // steps that explain it. `revealed`: the export was shown in the file
    // manager; otherwise the text names where it is.
    static std::string finalizationMessage(const CaptureFinalization& outcome,
                                           FinalizationOrigin origin, bool revealed);
    // Writes warnings to the warning output and, unless `onCard` is false,
    // shows them on the card.
    void warn(const std::vector<std::string>& messages, bool onCard = true);
    // A job of either queue failed outside its own handling; on the queue thread.
    void queueFailed(const std::string& message);
    // A failure of the capture path as a runtime event with its cause; any thread.
    void recordFailure(const std::string& message, EventLevel level = EventLevel::warning) const;
    void recordFailures(const std::vector<std::string>& messages) const;

    const std::shared_ptr<const Clock> clock_;
    // One thread waits for every timer of the capture: the automatic stop and the
    // finalisation watchdog.
    const std::shared_ptr<TimerQueue> timers_;
    const std::function<void(const std::filesystem::path&, std::function<void(bool)>)> reveal_;
    const std::function<void(const std::string&)> warningOutput_;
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
    std::optional<std::string> sampleStorageWarning_;
    std::vector<std::string> captureWarnings_;

    std::function<ControlMode()> currentModeProvider_;
    std::function<void(ControlMode)> applyModeSelection_;
    std::function<void()> historyDidChange_;
    // Exports being shown whose answer has not come yet; their outcome waits for it.
    int revealsPending_ = 0;
    // A start is under way: between the request and the run existing, the
    // published flags do not show it yet.
    bool startInProgress_ = false;
    std::unique_ptr<ClockTimer> autoStopTimer_;
    LearnedModel profilingBaselineModel_;
    ThrottleEventDetector throttleDetector_;
    std::unique_ptr<ClockTimer> finalizationWatchdog_;
    // Renewed by every launch and every cancel of a finalisation; a finalisation
    // publishes only while it still holds the token it was given.
    const std::shared_ptr<TokenCell> finalizationToken_ = std::make_shared<TokenCell>();
    const std::shared_ptr<EventRing> events_;
    // Used on the queue threads only, after construction.
    const std::shared_ptr<CaptureFinalizer> finalization_;
    // Used on the core queue only, after construction.
    CaptureSession session_;
    CaptureRestorer restorer_;
    ThrottleEventRecorder throttleRecorder_;
    const std::shared_ptr<SQLiteStore> liveStore_;
    // The store's reason while its sample writes fail, captured or not.
    std::optional<std::string> sampleWriteFailure_;

    // Last, so that they go first: nothing runs on them once the rest is gone.
    std::unique_ptr<CoreTaskQueue> core_;
    // Finalisations run apart, so that a new capture can start while an
    // earlier one is still being exported and packed.
    std::unique_ptr<CoreTaskQueue> finalizer_;
};

}  // namespace ordax
