/*
 * Drives a capture from start through stop, export and packaging, and shows its progress through
 * Qt signals. A method on the main thread posts a task to core_ (start, stop, restore, throttle
 * events) or to finalizer_ (export); the task hands its result back through onMain, where a
 * finish, fail or publish method changes the fields through assign. The state on the card is thus
 * changed on the main thread without locks. The finalisation token has a mutex because the
 * finalizer's task can ask about it too. A new start or finalisation renews that token, which
 * keeps an older finalisation's outcome off the card.
 */
#include "app/CaptureCoordinator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "app/AppBuildInfo.hpp"
#include "app/ClockTimer.hpp"
#include "app/CoreTaskQueue.hpp"
#include "app/MainThread.hpp"
#include "app/ProfilingWorkloadRunner.hpp"
#include "shared/Defaults.hpp"
#include "store/SQLiteStore.hpp"

namespace ordax {

namespace {

// finalizationMessage adds this when packaging failed, or when the export failed for a run that
// was meant to be packaged.
constexpr const char* kRowsRetainedNote =
    "Local SQLite capture rows were retained because package export did not finish.";

// The runner as a capture's workload; it outlives no capture that uses it.
class RunnerWorkload final : public CaptureWorkload {
  public:
    explicit RunnerWorkload(std::shared_ptr<ProfilingWorkloadRunner> runner)
        : runner_(std::move(runner)) {}
    void start(ProfilingScenario scenario) override { runner_->start(scenario); }
    void stop() override { runner_->stop(); }

  private:
    // Shared with the coordinator's workloadRunner_, so the session drives the same runner that
    // the coordinator holds.
    std::shared_ptr<ProfilingWorkloadRunner> runner_;
};

}  // namespace

// --- Construction -----------------------------------------------------------

Uuid CaptureCoordinator::TokenCell::renew() {
    // Replacing the token makes holds() false for whoever kept the previous one. The lock is
    // needed because the main thread renews while a finalisation on its own queue may be asking
    // through stillCurrent.
    std::lock_guard lock(mutex_);
    token_ = Uuid::random();
    return token_;
}

bool CaptureCoordinator::TokenCell::holds(const Uuid& token) const {
    std::lock_guard lock(mutex_);
    return token_ == token;
}

// clock_ has to be initialised before timers_ and finalization_, which copy it, and
// workloadRunner_ and finalization_ before session_. setup.loop and setup.service are copied
// because several members use them, while the fields used once are moved out. Without a clock or a
// runner in setup, default ones are made; without a pending-exports folder the finalizer gets no
// journal.
CaptureCoordinator::CaptureCoordinator(Setup setup, QObject* parent)
    : QObject(parent),
      clock_(setup.clock ? std::move(setup.clock) : std::make_shared<SystemClock>()),
      timers_(std::make_shared<TimerQueue>(clock_)),
      reveal_(std::move(setup.reveal)),
      warningOutput_(std::move(setup.warningOutput)),
      workloadRunner_(setup.workloadRunner ? std::move(setup.workloadRunner)
                                           : std::make_shared<ProfilingWorkloadRunner>()),
      profilingBaselineModel_(Defaults::defaultModel()),
      events_(std::move(setup.events)),
      finalization_(std::make_shared<CaptureFinalizer>(CaptureFinalizer::Setup{
          setup.loop, setup.service,
          [base = std::move(setup.profilesBaseDirectory), clock = clock_] {
              // Evaluated when the finalizer calls it, not at construction, so the folder name
              // carries the time of that call and base() is asked afresh.
              return base() / AppBuildInfo::profileTimestampFolderName(clock->now());
          },
          std::move(setup.modelIdentifier), setup.adaptiveRefreshAfterFinalization,
          setup.pendingExportsFolder.empty()
              ? nullptr
              : std::make_shared<CaptureExportJournal>(setup.pendingExportsFolder)})),
      session_(CaptureSession::Setup{setup.loop, setup.service,
                                     std::make_shared<RunnerWorkload>(workloadRunner_),
                                     finalization_}),
      restorer_(setup.service, finalization_, std::move(setup.lastSampleAt)),
      throttleRecorder_(setup.service),
      liveStore_(std::move(setup.liveStore)),
      core_(std::make_unique<CoreTaskQueue>(
          [this](const std::string& what) { queueFailed("Capture task failed: " + what); })),
      finalizer_(std::make_unique<CoreTaskQueue>([this](const std::string& what) {
          queueFailed("Capture finalization failed: " + what);
      })) {
    if (liveStore_) {
        // Told on the loop's thread, only when writes begin or stop failing:
        // a capture whose rows are stored costs the loop nothing here.
        liveStore_->observeSampleWrites([this](const std::optional<std::string>& failure) {
            // sampleWriteFailure_ belongs to the main thread, so the loop's thread hands the
            // report over instead of storing it itself.
            onMain([this, failure] { sampleWritesChanged(failure); });
        });
    }
}

void CaptureCoordinator::queueFailed(const std::string& message) {
    // The event is recorded at once on the calling thread; the flags below are main-thread state
    // and have to wait for onMain.
    recordFailure(message, EventLevel::error);
    // Whatever was under way will never report back: the coordinator must
    // still take the next start and stop.
    onMain([this] {
        // A task that throws skips the onMain call at its end, which is what normally clears this
        // flag. Left true, it would make startBetaCapture return at its guard from then on.
        startInProgress_ = false;
        assign(profilingStopInProgress_, false,
               &CaptureCoordinator::profilingStopInProgressChanged);
        // Both queues report here, so a failed capture task also ends a finalisation's progress
        // display. Renewing the token as well keeps a result that still arrives from overwriting
        // the card.
        if (profilingFinalizationInProgress_) {
            cancelFinalizationTasks(true);
        }
    });
}

CaptureCoordinator::~CaptureCoordinator() {
    // First: once this returns, the loop's thread no longer calls in here.
    if (liveStore_) {
        liveStore_->observeSampleWrites({});
    }
    // The timers' callbacks capture this without asking alive_, so they are destroyed while the
    // members they use still exist.
    autoStopTimer_.reset();
    finalizationWatchdog_.reset();
    // The queues wait for the job under way, which may still be posting back here through
    // alive_; only once they are gone may the flag go.
    finalizer_.reset();
    core_.reset();
    // Work that is still waiting for the main thread now finds its weak_ptr expired and does
    // nothing, and so does a reveal that answers late.
    alive_.reset();
}

// Any of the three may be empty, as each use checks first. Without a mode provider a beta capture
// is started with systemAuto; without applyModeSelection a forced mode is not applied from here.
void CaptureCoordinator::configure(std::function<ControlMode()> currentModeProvider,
                                   std::function<void(ControlMode)> applyModeSelection,
                                   std::function<void()> historyDidChange) {
    currentModeProvider_ = std::move(currentModeProvider);
    applyModeSelection_ = std::move(applyModeSelection);
    historyDidChange_ = std::move(historyDidChange);
}

// A reveal answers after the finalizer's task has ended, so the queues alone would look idle while
// an outcome is still waiting to be published.
bool CaptureCoordinator::idle() const {
    return core_->idle() && finalizer_->idle() && revealsPending_ == 0;
}

bool CaptureCoordinator::finalizationUnderWay() const {
    return !finalizer_->idle();
}

// An equal value changes nothing and emits nothing, so callers may assign freely. The field is
// stored before the signals go out, so a slot reads the new value, but fields assigned later in
// the same method still hold their old ones. T is deduced from both the field and the value, so
// the two types must match exactly: that is why callers write std::string("00:00") or
// std::optional(runID) rather than a bare literal or number.
template <typename T>
void CaptureCoordinator::assign(T& field, T value, void (CaptureCoordinator::*changed)()) {
    if (field == value) {
        return;
    }
    field = std::move(value);
    emit(this->*changed)();
    emit stateChanged();
}

void CaptureCoordinator::post(std::function<void()> work) {
    core_->post(std::move(work));
}

// Safe to call from a queue's task or the loop's thread. The alive_ check comes just before the
// work and holds no lock during it, so the coordinator has to be destroyed on the main thread;
// otherwise it could vanish between the two.
void CaptureCoordinator::onMain(std::function<void()> work) {
    postToMainThread([alive = std::weak_ptr<bool>(alive_), work = std::move(work)] {
        if (alive.lock()) {
            work();
        }
    });
}

void CaptureCoordinator::setBetaCaptureNotes(const std::string& notes) {
    assign(betaCaptureNotes_, notes, &CaptureCoordinator::betaCaptureNotesChanged);
}

// --- Derived values ---------------------------------------------------------

std::string CaptureCoordinator::currentWorkflowLabel() const {
    // The running capture wins over the last completed one, so the label falls back to the latter
    // as soon as finishStop clears activeWorkflowSource_.
    if (activeWorkflowSource_) {
        return std::string(toString(*activeWorkflowSource_));
    }
    if (lastCompletedWorkflowSource_) {
        return std::string(toString(*lastCompletedWorkflowSource_));
    }
    return "Idle";
}

// A running capture does not lock interaction, since it must remain possible to stop it.
// captureActivityTint does count it as activity.
bool CaptureCoordinator::captureInteractionLocked() const {
    return profilingStopInProgress_ || profilingFinalizationInProgress_;
}

CaptureActivityTint CaptureCoordinator::captureActivityTint() const {
    return profilingIsRunning_ || profilingStopInProgress_ || profilingFinalizationInProgress_
               ? CaptureActivityTint::orange
               : CaptureActivityTint::secondary;
}

// --- Start ------------------------------------------------------------------

void CaptureCoordinator::startBetaCapture() {
    // A finalisation in progress does not block a start: startProfilingAsync takes it off the card
    // and lets it run on. startInProgress_ covers the time between this call and the session's
    // answer, when profilingIsRunning_ is still false.
    if (profilingIsRunning_ || profilingStopInProgress_ || startInProgress_) {
        return;
    }
    startProfilingAsync(CaptureStartRequest::betaCapture(
        betaCaptureNotes_,
        currentModeProvider_ ? currentModeProvider_() : ControlMode::systemAuto));
}

// Expects that no capture is running, starting or stopping; startBetaCapture checks this and this
// method does not. The session is started on core_, and the answer is turned into card state by
// finishStart or failStart on the main thread.
void CaptureCoordinator::startProfilingAsync(const CaptureStartRequest& request) {
    cancelFinalizationTasks(true);
    // Without this a second start in the window before the run exists would
    // pass the guard, and its startRun would close this run as abandoned.
    startInProgress_ = true;
    post([this, request] {
        const CaptureStart start = session_.start(request);
        recordFailures(start.events);
        onMain([this, request, start] {
            // Cleared before the outcome is looked at, so that a failed start can be tried again.
            startInProgress_ = false;
            // Kept after a failed start too: the loop's model as it was then.
            if (start.baselineModel) {
                profilingBaselineModel_ = *start.baselineModel;
            }
            if (start.runID) {
                finishStart(request, start);
            } else {
                failStart(start);
            }
        });
    });
}

// The run fields were not touched when the start was requested, so there is nothing to undo beyond
// the workflow and the message.
void CaptureCoordinator::failStart(const CaptureStart& start) {
    assign(activeWorkflowSource_, std::optional<ProfilingWorkflowSource>(),
           &CaptureCoordinator::activeWorkflowSourceChanged);
    assign(profilingMessage_, "Failed to start profiling: " + start.failure.value_or(""),
           &CaptureCoordinator::profilingMessageChanged);
}

void CaptureCoordinator::finishStart(const CaptureStartRequest& request,
                                     const CaptureStart& start) {
    // Dereferenced unchecked: the caller comes here only when the start returned a run ID.
    const std::int64_t runID = *start.runID;
    // Applied once the run exists, so a start that fails leaves the current mode selection alone.
    if (request.forcedMode && applyModeSelection_) {
        applyModeSelection_(*request.forcedMode);
    }
    // The displayed time counts from when the start reaches the main thread. publishResumed uses
    // the stored start time instead.
    const Date now = clock_->now();
    assign(activeWorkflowSource_, std::optional(request.workflow),
           &CaptureCoordinator::activeWorkflowSourceChanged);
    assign(profilingScenario_, request.scenario, &CaptureCoordinator::profilingScenarioChanged);
    assign(profilingRunID_, std::optional(runID), &CaptureCoordinator::profilingRunIDChanged);
    assign(profilingStartedAt_, std::optional(now), &CaptureCoordinator::profilingStartedAtChanged);
    // Set after the workflow, run ID and start time, so that a slot answering
    // profilingIsRunningChanged finds those of the new run.
    assign(profilingIsRunning_, true, &CaptureCoordinator::profilingIsRunningChanged);
    assign(profilingStopInProgress_, false, &CaptureCoordinator::profilingStopInProgressChanged);
    assign(profilingFinalizationInProgress_, false,
           &CaptureCoordinator::profilingFinalizationInProgressChanged);
    assign(profilingElapsed_, std::string("00:00"), &CaptureCoordinator::profilingElapsedChanged);
    assign(lastExportPath_, std::optional<std::string>(),
           &CaptureCoordinator::lastExportPathChanged);
    assign(lastPackagedExportPath_, std::optional<std::string>(),
           &CaptureCoordinator::lastPackagedExportPathChanged);
    // They were about earlier captures, which the new one's card no longer shows.
    assign(captureWarnings_, std::vector<std::string>(),
           &CaptureCoordinator::captureWarningsChanged);
    // The detector must not compare the new run's first sample with what it remembers of the
    // previous run.
    resetThrottleTracking();
    assign(profilingMessage_, request.runningMessage(),
           &CaptureCoordinator::profilingMessageChanged);
    scheduleAutoStopIfNeeded(runID, request.workflow, request.scenario, request.startWorkload,
                             profilingStartedAt_.value_or(now));
    // Writes may have begun to fail before this capture. That failure was stored but not shown,
    // and now that profilingIsRunning_ is true it becomes a warning.
    showSampleWriteFailure();
}

// --- Automatic stop ---------------------------------------------------------

void CaptureCoordinator::scheduleAutoStopIfNeeded(std::int64_t runID,
                                                  ProfilingWorkflowSource workflow,
                                                  ProfilingScenario scenario, bool startWorkload,
                                                  Date startedAt) {
    // Dropped before the plan is known, so that a capture without a plan does not inherit the
    // timer of the one before.
    autoStopTimer_.reset();
    const auto plan = CaptureAutoStopPolicy::plan(CaptureWorkflow::kind(workflow), scenario,
                                                  startWorkload, profilingDurationMinutes_);
    // Without a plan no timer is set, and the capture runs until something else asks it to stop.
    if (!plan) {
        return;
    }
    // The policy gets the run's start as well as the present time because a resumed run began
    // earlier, possibly in a previous process.
    const double delay = CaptureAutoStopPolicy::remainingSeconds(*plan, startedAt, clock_->now());
    const bool packageBundle = plan->packageBundle;
    autoStopTimer_ = std::make_unique<ClockTimer>(
        timers_, Seconds(delay), [this, runID, workflow, packageBundle] {
            handleAutoStopTimerFired(runID, workflow, packageBundle);
        });
}

void CaptureCoordinator::handleAutoStopTimerFired(std::int64_t expectedRunID,
                                                  ProfilingWorkflowSource expectedWorkflow,
                                                  bool packageBundle) {
    // A timer that outlived its run finds another run, or none, and leaves it be.
    if (!CaptureAutoStopPolicy::shouldTriggerAutoStop(
            expectedRunID, profilingRunID_, profilingIsRunning_, profilingStopInProgress_, false) ||
        activeWorkflowSource_ != expectedWorkflow) {
        return;
    }
    // Takes the same route as a stop by hand, including the guard that ignores a second stop.
    beginCaptureStop(packageBundle);
}

// The formatted text is compared in assign, so calls that come more often than the text changes
// emit no signals. Once a capture has stopped, the last value stays on show, because finishStop
// does not reset it.
void CaptureCoordinator::updateProfilingClock(Date now) {
    if (profilingIsRunning_ && profilingStartedAt_) {
        assign(profilingElapsed_,
               AppBuildInfo::formatDuration((now - *profilingStartedAt_).count()),
               &CaptureCoordinator::profilingElapsedChanged);
    }
}

// --- Restore ----------------------------------------------------------------

void CaptureCoordinator::restorePersistentState(std::function<void()> done) {
    // The flags are cleared first because no stop or finalisation counts as under way when
    // restoring begins; publishRestoration sets the finalisation flag again for each export it
    // relaunches.
    assign(profilingStopInProgress_, false, &CaptureCoordinator::profilingStopInProgressChanged);
    assign(profilingFinalizationInProgress_, false,
           &CaptureCoordinator::profilingFinalizationInProgressChanged);
    post([this, done = std::move(done)] {
        const CaptureRestoration restoration = restorer_.restore(clock_->now());
        recordFailures(restoration.events);
        onMain([this, restoration, done] { publishRestoration(restoration, done); });
    });
}

void CaptureCoordinator::publishRestoration(const CaptureRestoration& restoration,
                                            std::function<void()> done) {
    // done may be empty. Each way out of this method calls the wrapper once: after a failure, when
    // there is nothing to resume, or after the resumed run has been published.
    const auto complete = [done] {
        if (done) {
            done();
        }
    };
    if (restoration.latestCompleted) {
        assign(lastCompletedRunID_, std::optional(restoration.latestCompleted->id),
               &CaptureCoordinator::lastCompletedRunIDChanged);
        assign(lastCompletedWorkflowSource_, CaptureWorkflow::of(*restoration.latestCompleted),
               &CaptureCoordinator::lastCompletedWorkflowSourceChanged);
    }
    if (const std::size_t count = restoration.abandonedRunsClosed; count > 0) {
        // One closed run gives "Recovered 1 abandoned capture; previous run state was closed.",
        // two give "Recovered 2 abandoned captures; ...".
        assign(profilingMessage_,
               "Recovered " + std::to_string(count) + " abandoned " +
                   (count == 1 ? "capture" : "captures") + "; previous run state was closed.",
               &CaptureCoordinator::profilingMessageChanged);
    }
    warn(restoration.events);
    // Finished as they would have been, had the process not ended or the
    // export not failed, but shown in no file manager: nobody asked for them
    // at this launch. After the recovery message, the last one's outcome is
    // what the card shows.
    for (const PendingCaptureExport& unfinished : restoration.unfinished) {
        // With several unfinished exports, each launch renews the token, so only the last one
        // keeps a valid token. For runs 4, 5 and 6 three finalisations are queued, the card ends
        // with run 6 as the last completed, and the outcomes of 4 and 5 are not shown as its
        // message.
        assign(lastCompletedRunID_, std::optional(unfinished.runID),
               &CaptureCoordinator::lastCompletedRunIDChanged);
        const auto recovered = std::find_if(
            restoration.recovered.begin(), restoration.recovered.end(),
            [&unfinished](const ProfilingRunRecord& run) { return run.id == unfinished.runID; });
        // Only a run recovered in this restoration has its record at hand. For another unfinished
        // export the elapsed time is left as it was.
        if (recovered != restoration.recovered.end() && recovered->endedAt) {
            assign(
                profilingElapsed_,
                AppBuildInfo::formatDuration((*recovered->endedAt - recovered->startedAt).count()),
                &CaptureCoordinator::profilingElapsedChanged);
        }
        // The origin selects the opening words in finalizationMessage. Neither value is stop,
        // which is what keeps revealAndPublish from revealing anything.
        launchFinalization(unfinished.runID, unfinished.packageBundle,
                           recovered != restoration.recovered.end()
                               ? FinalizationOrigin::recovered
                               : FinalizationOrigin::unfinished);
    }
    // Looked at after the unfinished exports, so those are launched even when the restoration
    // reports a failure. The message replaces the one launchFinalization has just set, until an
    // outcome is published.
    if (restoration.failure) {
        assign(profilingMessage_, "Failed to restore capture state: " + *restoration.failure,
               &CaptureCoordinator::profilingMessageChanged);
        complete();
        return;
    }
    // A capture started while the restoration was being read takes precedence; publishing the old
    // run over it would lose its run ID and with it the way to stop it.
    if (profilingIsRunning_ || !restoration.resumable) {
        complete();
        return;
    }
    post([this, resumed = *restoration.resumable, complete] {
        // A loop that cannot take the run still leaves it open: it is shown
        // running all the same, so that it can be stopped and exported.
        if (const auto failure = session_.resume(resumed.run.id)) {
            recordFailure(*failure);
        }
        onMain([this, resumed, complete] {
            publishResumed(resumed);
            complete();
        });
    });
}

// The counterpart of finishStart for a run that already exists. Start time and elapsed time come
// from the stored record, so the clock carries on instead of beginning at 00:00, and no forced
// mode is applied. captureWarnings_ is not cleared here, so what the restoration put there stays.
void CaptureCoordinator::publishResumed(const ResumableCapture& resumed) {
    const ProfilingRunRecord& open = resumed.run;
    assign(activeWorkflowSource_, std::optional(resumed.workflow),
           &CaptureCoordinator::activeWorkflowSourceChanged);
    assign(profilingScenario_, open.scenario, &CaptureCoordinator::profilingScenarioChanged);
    assign(profilingRunID_, std::optional(open.id), &CaptureCoordinator::profilingRunIDChanged);
    assign(profilingStartedAt_, std::optional(open.startedAt),
           &CaptureCoordinator::profilingStartedAtChanged);
    assign(profilingIsRunning_, true, &CaptureCoordinator::profilingIsRunningChanged);
    assign(profilingElapsed_,
           AppBuildInfo::formatDuration((clock_->now() - open.startedAt).count()),
           &CaptureCoordinator::profilingElapsedChanged);
    assign(profilingMessage_, std::string(CaptureWorkflow::runningMessage(resumed.workflow)),
           &CaptureCoordinator::profilingMessageChanged);
    scheduleAutoStopIfNeeded(open.id, resumed.workflow, open.scenario, false, open.startedAt);
    showSampleWriteFailure();
}

void CaptureCoordinator::updateAdaptivePredictorSummary(
    const std::optional<AdaptiveLeadModel>& model) {
    if (!model) {
        assign(adaptivePredictorLabel_, std::string("Baseline"),
               &CaptureCoordinator::adaptivePredictorLabelChanged);
        assign(adaptivePredictorDetail_, std::string("No adaptive model active"),
               &CaptureCoordinator::adaptivePredictorDetailChanged);
        return;
    }
    assign(adaptivePredictorLabel_, model->predictorName + " v" + std::to_string(model->version),
           &CaptureCoordinator::adaptivePredictorLabelChanged);
    // The threshold is a fraction shown as a percentage: 0.8 with an average lead of 1234.6 ms and
    // 2 misses reads "threshold 80%, avg lead 1235ms, misses 2".
    assign(adaptivePredictorDetail_,
           fmt::format("threshold {:.0f}%, avg lead {:.0f}ms, misses {}",
                       model->warningThreshold * 100, model->metrics.averageLeadTimeMs,
                       model->metrics.throttleMissCount),
           &CaptureCoordinator::adaptivePredictorDetailChanged);
}

// --- Stop -------------------------------------------------------------------

void CaptureCoordinator::beginCaptureStop(bool packageBundle) {
    // The second condition makes a repeated request harmless, such as the timer firing just after
    // a stop by hand. It works because the flag is set below before the stop is posted.
    if (!profilingIsRunning_ || profilingStopInProgress_) {
        return;
    }
    assign(profilingStopInProgress_, true, &CaptureCoordinator::profilingStopInProgressChanged);
    assign(profilingMessage_, std::string(stoppingMessage),
           &CaptureCoordinator::profilingMessageChanged);
    stopProfilingAsync(true, packageBundle);
}

void CaptureCoordinator::stopProfilingAsync(bool exportArtifacts, bool packageBundle) {
    const auto runID = profilingRunID_;
    // Without a run there will be no answer from the session to clear the flags, so they are
    // cleared here; otherwise captureInteractionLocked would stay true.
    if (!runID) {
        assign(profilingStopInProgress_, false,
               &CaptureCoordinator::profilingStopInProgressChanged);
        assign(profilingFinalizationInProgress_, false,
               &CaptureCoordinator::profilingFinalizationInProgressChanged);
        return;
    }
    autoStopTimer_.reset();
    // Copied now, on the main thread, because the task runs on the queue and finishStop clears the
    // field before the capture's workflow is forgotten.
    const auto workflow = activeWorkflowSource_;
    post([this, runID = *runID, workflow, exportArtifacts, packageBundle] {
        const CaptureStop stop = session_.stop(runID, exportArtifacts, packageBundle);
        recordFailures(stop.events);
        onMain([this, runID, workflow, exportArtifacts, packageBundle, stop] {
            // ended alone decides the outcome. The events recorded above may accompany a stop that
            // succeeded.
            if (stop.ended) {
                finishStop(runID, workflow, exportArtifacts, packageBundle);
            } else {
                failStop(stop.failure.value_or(""));
            }
        });
    });
}

// profilingIsRunning_ and profilingRunID_ stay as they are, so the capture is still shown as
// running and the stop can be requested again.
void CaptureCoordinator::failStop(const std::string& description) {
    assign(profilingMessage_, "Failed to stop profiling: " + description,
           &CaptureCoordinator::profilingMessageChanged);
    assign(profilingStopInProgress_, false, &CaptureCoordinator::profilingStopInProgressChanged);
    assign(profilingFinalizationInProgress_, false,
           &CaptureCoordinator::profilingFinalizationInProgressChanged);
}

void CaptureCoordinator::finishStop(std::int64_t runID,
                                    std::optional<ProfilingWorkflowSource> workflow,
                                    bool exportArtifacts, bool packageBundle) {
    // Goes first because showSampleWriteFailure, called next, removes the storage warning only
    // when no capture is running.
    assign(profilingIsRunning_, false, &CaptureCoordinator::profilingIsRunningChanged);
    showSampleWriteFailure();
    assign(profilingStartedAt_, std::optional<Date>(),
           &CaptureCoordinator::profilingStartedAtChanged);
    assign(profilingRunID_, std::optional<std::int64_t>(),
           &CaptureCoordinator::profilingRunIDChanged);
    assign(lastCompletedRunID_, std::optional(runID),
           &CaptureCoordinator::lastCompletedRunIDChanged);
    assign(lastCompletedWorkflowSource_, workflow,
           &CaptureCoordinator::lastCompletedWorkflowSourceChanged);
    assign(activeWorkflowSource_, std::optional<ProfilingWorkflowSource>(),
           &CaptureCoordinator::activeWorkflowSourceChanged);
    resetThrottleTracking();
    // Told after the run has moved from the active to the last completed fields, so a callback
    // that reads them sees the finished state.
    if (historyDidChange_) {
        historyDidChange_();
    }
    assign(profilingStopInProgress_, false, &CaptureCoordinator::profilingStopInProgressChanged);
    if (exportArtifacts) {
        launchFinalization(runID, packageBundle);
        return;
    }
    assign(profilingFinalizationInProgress_, false,
           &CaptureCoordinator::profilingFinalizationInProgressChanged);
    // A beta capture gets "Capture stopped."; another workflow, or none at all, gets for example
    // "Run 7 completed."
    assign(profilingMessage_,
           workflow == ProfilingWorkflowSource::betaCapture
               ? std::string("Capture stopped.")
               : "Run " + std::to_string(runID) + " completed.",
           &CaptureCoordinator::profilingMessageChanged);
}

// --- Finalisation -----------------------------------------------------------

void CaptureCoordinator::cancelFinalizationTasks(bool resetState) {
    // A finalisation already under way runs to its end but, holding an old
    // token, publishes nothing and starts no refresh.
    finalizationToken_->renew();
    finalizationWatchdog_.reset();
    // launchFinalization passes false because it sets the flag to true straight afterwards.
    // Resetting it in between would send two needless change signals when one finalisation
    // replaces another.
    if (resetState) {
        assign(profilingFinalizationInProgress_, false,
               &CaptureCoordinator::profilingFinalizationInProgressChanged);
    }
}

void CaptureCoordinator::launchFinalization(std::int64_t runID, bool packageBundle,
                                            FinalizationOrigin origin) {
    cancelFinalizationTasks(false);
    // The token renewed here is the one the task, its callbacks and the watchdog carry. They
    // compare it later to learn whether a newer start or finalisation has taken over.
    const Uuid token = finalizationToken_->renew();
    assign(profilingFinalizationInProgress_, true,
           &CaptureCoordinator::profilingFinalizationInProgressChanged);
    assign(profilingMessage_, std::string(finalizingMessage),
           &CaptureCoordinator::profilingMessageChanged);
    // A queue of its own lets core_ go on starting and stopping captures during a long export. The
    // progress callbacks are called from this task, so those that touch the coordinator's state go
    // through onMain.
    finalizer_->post([this, runID, packageBundle, token, origin] {
        CaptureFinalizer::Progress progress;
        progress.exported = [this, token](const ProfilingExportArtifacts& artifacts) {
            onMain([this, token, path = artifacts.directory.string()] {
                if (finalizationToken_->holds(token)) {
                    assign(lastExportPath_, std::optional(path),
                           &CaptureCoordinator::lastExportPathChanged);
                }
                // Outside the token check: the export exists whichever capture the card now shows,
                // so the history has changed either way.
                if (historyDidChange_) {
                    historyDidChange_();
                }
            });
        };
        progress.packaged = [this, token](const std::filesystem::path& archive) {
            onMain([this, token, path = archive.string()] {
                // A finalisation overtaken by a newer capture must not show its
                // archive on that capture's card.
                if (finalizationToken_->holds(token)) {
                    assign(lastPackagedExportPath_, std::optional(path),
                           &CaptureCoordinator::lastPackagedExportPathChanged);
                }
            });
        };
        // Carries no token for the same reason: deleted rows affect the history even if a newer
        // capture has taken over the card.
        progress.pruned = [this] {
            onMain([this] {
                if (historyDidChange_) {
                    historyDidChange_();
                }
            });
        };
        progress.adaptiveModelRefreshed = [this](const std::optional<AdaptiveLeadModel>& model) {
            onMain([this, model] { updateAdaptivePredictorSummary(model); });
        };
        // Holds the token cell rather than this, and answers directly on the calling thread, so
        // the finalizer can ask in the middle of its work without waiting for the main thread.
        progress.stillCurrent = [cell = finalizationToken_, token] { return cell->holds(token); };
        CaptureFinalization outcome = finalization_->finalize(runID, packageBundle, progress);
        onMain([this, token, origin, outcome = std::move(outcome)] {
            revealAndPublish(token, outcome, origin);
        });
    });
    // The time starts when the task is posted, so waiting in the queue counts too. The watchdog
    // changes only what is shown: it neither stops the task nor renews the token, so an outcome
    // that arrives later still replaces its message.
    finalizationWatchdog_ =
        std::make_unique<ClockTimer>(timers_, Seconds(finalizationWatchdogSeconds), [this, token] {
            // The token rules out a finalisation that has been overtaken, the flag one that has
            // already been published.
            if (!finalizationToken_->holds(token) || !profilingFinalizationInProgress_) {
                return;
            }
            assign(profilingFinalizationInProgress_, false,
                   &CaptureCoordinator::profilingFinalizationInProgressChanged);
            assign(profilingMessage_, std::string(watchdogMessage),
                   &CaptureCoordinator::profilingMessageChanged);
        });
}

// Joins an opening, the export's outcome and any notes. A packaged run that was revealed and then
// pruned of 120 rows reads "Capture stopped. Export packaged and revealed in Finder. Local SQLite
// capture rows were cleared after export (120 rows)." An unfinished export from an earlier launch
// also opens with "Capture stopped."; only a recovered run has its own opening.
std::string CaptureCoordinator::finalizationMessage(const CaptureFinalization& outcome,
                                                    FinalizationOrigin origin, bool revealed) {
    std::string message = origin == FinalizationOrigin::recovered
                              ? "Capture recovered from the last session."
                              : "Capture stopped.";
    const std::string folder = outcome.artifacts ? outcome.artifacts->directory.string() : "";
    switch (outcome.outcome) {
        case CaptureExportOutcome::exportFailed:
            message += " Export failed.";
            break;
        case CaptureExportOutcome::exported:
            message += revealed ? " Export created and revealed in Finder."
                                : " Export created at " + folder + ".";
            break;
        case CaptureExportOutcome::packaged:
            // When nothing was revealed, the archive's path is named, or the export folder if the
            // outcome holds no archive.
            message += revealed ? " Export packaged and revealed in Finder."
                                : " Export packaged at " +
                                      (outcome.archive ? outcome.archive->string() : folder) + ".";
            break;
        case CaptureExportOutcome::packagingFailed:
            message += revealed ? " Export created and revealed in Finder, but packaging failed."
                                : " Export created at " + folder + ", but packaging failed.";
            break;
    }
    std::vector<std::string> notes;
    if (const auto cause = outcome.failureOf(CaptureFinalizationStep::deriveModel)) {
        notes.push_back("Used the current model because post-run model derivation failed: " +
                        *cause);
    }
    // A failed export of a run that was not to be packaged gets no such note, whereas failed
    // packaging gets it in either case.
    if ((outcome.outcome == CaptureExportOutcome::exportFailed && outcome.packageBundle) ||
        outcome.outcome == CaptureExportOutcome::packagingFailed) {
        notes.emplace_back(kRowsRetainedNote);
    }
    if (outcome.pruned) {
        notes.push_back("Local SQLite capture rows were cleared after export (" +
                        std::to_string(outcome.pruned->totalRowsDeleted()) + " rows).");
    } else if (const auto cause = outcome.failureOf(CaptureFinalizationStep::prune)) {
        notes.push_back("Export succeeded but local SQLite cleanup failed: " + *cause);
    }
    for (const std::string& note : notes) {
        message += " " + note;
    }
    return message;
}

void CaptureCoordinator::revealAndPublish(const Uuid& token, const CaptureFinalization& outcome,
                                          FinalizationOrigin origin) {
    // The archive is preferred, and the export folder is shown when there is none. If the export
    // failed and left neither, nothing is revealed.
    std::optional<std::filesystem::path> shown = outcome.archive;
    if (!shown && outcome.artifacts) {
        shown = outcome.artifacts->directory;
    }
    // Publishing with revealed set to false makes the message give the path instead of claiming
    // that the file manager shows it.
    if (origin != FinalizationOrigin::stop || !shown || !reveal_) {
        publishFinalization(token, outcome, origin, false);
        return;
    }
    // Counted before the call, so that a reveal_ which answers immediately finds the count already
    // raised.
    ++revealsPending_;
    // The answer changes main-thread state without going through onMain, so reveal_ has to deliver
    // it on the main thread, and exactly once: without an answer the outcome is not published and
    // idle() stays false.
    reveal_(*shown,
            [this, alive = std::weak_ptr<bool>(alive_), token, outcome, origin](bool revealed) {
                if (alive.lock()) {
                    --revealsPending_;
                    publishFinalization(token, outcome, origin, revealed);
                }
            });
}

void CaptureCoordinator::publishFinalization(const Uuid& token, const CaptureFinalization& outcome,
                                             FinalizationOrigin origin, bool revealed) {
    // Read once, so that the message and the warnings below agree on whether they belong on the
    // card, even if a slot starts something new in between.
    const bool current = finalizationToken_->holds(token);
    if (current) {
        // Reset only for the current token; after a newer launch this member is that
        // finalisation's watchdog.
        finalizationWatchdog_.reset();
        assign(profilingFinalizationInProgress_, false,
               &CaptureCoordinator::profilingFinalizationInProgressChanged);
        assign(profilingMessage_, finalizationMessage(outcome, origin, revealed),
               &CaptureCoordinator::profilingMessageChanged);
    }
    // After the outcome, so that the cause follows the message that hid it.
    std::vector<std::string> warnings;
    // Each failed step goes both to the runtime events and to the warnings. The notice about the
    // kept run, added below, goes to the warnings alone.
    for (const CaptureStepFailure& failure : outcome.failures) {
        warnings.push_back(failure.eventMessage(outcome.runID));
        recordFailure(warnings.back());
    }
    if (outcome.outcome == CaptureExportOutcome::exportFailed ||
        outcome.outcome == CaptureExportOutcome::packagingFailed) {
        warnings.push_back("Capture run " + std::to_string(outcome.runID) +
                           " was kept in the capture database; its export is tried again at "
                           "the next launch.");
    }
    // A finalisation overtaken by a newer capture, whose reveal may answer long after that
    // capture started, must not put its warnings on that capture's card; they still reach the
    // warning output, as its failures reach the runtime events.
    warn(warnings, current);
}

// Every message reaches the warning output, while the card is optional. Messages on the card
// accumulate over restorations and finalisations until finishStart clears them.
void CaptureCoordinator::warn(const std::vector<std::string>& messages, bool onCard) {
    if (warningOutput_) {
        for (const std::string& message : messages) {
            warningOutput_(message);
        }
    }
    if (!onCard || messages.empty()) {
        return;
    }
    // Extended as a copy, since assign has to compare old and new to notice the change and signal
    // it.
    std::vector<std::string> shown = captureWarnings_;
    shown.insert(shown.end(), messages.begin(), messages.end());
    assign(captureWarnings_, std::move(shown), &CaptureCoordinator::captureWarningsChanged);
}

void CaptureCoordinator::recordFailures(const std::vector<std::string>& messages) const {
    for (const std::string& message : messages) {
        recordFailure(message);
    }
}

// Called from the main thread and from the queues' tasks, so events_ and clock_ have to accept
// calls from several threads. Without events_ the message is dropped here.
void CaptureCoordinator::recordFailure(const std::string& message, EventLevel level) const {
    if (events_) {
        events_->append(makeRuntimeEvent(*clock_, message, level));
    }
}

// --- Failed sample writes ---------------------------------------------------

void CaptureCoordinator::sampleWritesChanged(const std::optional<std::string>& failure) {
    // Kept even when no capture is running, so that the next start can show it. An empty value
    // means that writes succeed again.
    sampleWriteFailure_ = failure;
    showSampleWriteFailure();
}

// Derives the warning from two inputs, whether a capture runs and the last reported failure, and
// so must be called after either changes. Clearing it records nothing.
void CaptureCoordinator::showSampleWriteFailure() {
    std::optional<std::string> warning;
    if (profilingIsRunning_ && sampleWriteFailure_) {
        warning = sampleStorageWarningPrefix + *sampleWriteFailure_;
    }
    // Has to come before assign, which overwrites the text compared here. The same failure is thus
    // recorded once per capture: finishStop clears the warning, so if the failure persists the
    // next capture records it again.
    if (warning && warning != sampleStorageWarning_) {
        recordFailure(*warning);
    }
    assign(sampleStorageWarning_, std::move(warning),
           &CaptureCoordinator::sampleStorageWarningChanged);
}

// --- Throttle events --------------------------------------------------------

void CaptureCoordinator::resetThrottleTracking() {
    throttleDetector_.reset();
}

// Detection runs on the calling thread against the model kept from the last start that returned
// one; storing the events is left to core_.
void CaptureCoordinator::evaluateProfilingThrottleSignals(const TelemetrySample& sample) {
    if (!profilingIsRunning_ || !profilingRunID_) {
        // Otherwise the first sample of the next capture would be compared with one from before
        // the gap.
        throttleDetector_.forgetPreviousSample();
        return;
    }
    // Copied so that an event stays with the run it was detected in, even if that run has stopped
    // by the time the task is executed.
    const std::int64_t runID = *profilingRunID_;
    for (const ThrottleEvent& event : throttleDetector_.evaluate(sample, profilingBaselineModel_)) {
        post([this, runID, event, sample] {
            // record returns a value only when the event could not be stored; the text then goes
            // to the runtime events.
            if (const auto lost = throttleRecorder_.record(runID, event, sample)) {
                recordFailure(*lost);
            }
        });
    }
}

}  // namespace ordax
