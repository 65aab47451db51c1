#include "app/CaptureCoordinator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "app/AppBuildInfo.hpp"
#include "app/ClockTimer.hpp"
#include "app/CoreTaskQueue.hpp"
#include "app/MainThread.hpp"
#include "app/ProfilingWorkloadRunner.hpp"
#include "shared/Defaults.hpp"
#include "shared/FailureText.hpp"
#include "shared/TextTrimming.hpp"
#include "store/SQLiteStore.hpp"

namespace ordax {

namespace {

constexpr const char* kRowsRetainedNote =
    "Local SQLite capture rows were retained because package export did not finish.";

}  // namespace

// --- Workflows --------------------------------------------------------------

std::string_view CaptureCoordinator::modelID(ProfilingWorkflowSource workflow) {
    return CaptureWorkflow::modelID(workflow);
}

std::string_view CaptureCoordinator::runningMessage(ProfilingWorkflowSource workflow) {
    return CaptureWorkflow::runningMessage(workflow);
}

CaptureWorkflowKind CaptureCoordinator::workflowKind(ProfilingWorkflowSource workflow) {
    return CaptureWorkflow::kind(workflow);
}

std::optional<ProfilingWorkflowSource> CaptureCoordinator::workflowSource(
    const ProfilingRunRecord& run) {
    return CaptureWorkflow::of(run);
}

// --- Construction -----------------------------------------------------------

Uuid CaptureCoordinator::TokenCell::renew() {
    std::lock_guard lock(mutex_);
    token_ = Uuid::random();
    return token_;
}

bool CaptureCoordinator::TokenCell::holds(const Uuid& token) const {
    std::lock_guard lock(mutex_);
    return token_ == token;
}

CaptureCoordinator::CaptureCoordinator(Setup setup, QObject* parent)
    : QObject(parent),
      loop_(std::move(setup.loop)),
      service_(std::move(setup.service)),
      clock_(setup.clock ? std::move(setup.clock) : std::make_shared<SystemClock>()),
      timers_(std::make_shared<TimerQueue>(clock_)),
      reveal_(std::move(setup.reveal)),
      workloadRunner_(setup.workloadRunner ? std::move(setup.workloadRunner)
                                           : std::make_shared<ProfilingWorkloadRunner>()),
      profilingBaselineModel_(Defaults::defaultModel()),
      adaptiveRefreshAfterFinalizationEnabled_(setup.adaptiveRefreshAfterFinalization),
      events_(std::move(setup.events)),
      finalization_(std::make_shared<CaptureFinalizer>(CaptureFinalizer::Setup{
          loop_, service_,
          [base = std::move(setup.profilesBaseDirectory), clock = clock_] {
              return base() / AppBuildInfo::profileTimestampFolderName(clock->now());
          },
          setup.modelIdentifier ? std::move(setup.modelIdentifier)
                                : [] { return MachineIdentity::modelIdentifier(); },
          setup.adaptiveRefreshAfterFinalization,
          setup.pendingExportsFolder.empty()
              ? nullptr
              : std::make_shared<CaptureExportJournal>(setup.pendingExportsFolder)})),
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
            onMain([this, failure] { sampleWritesChanged(failure); });
        });
    }
}

void CaptureCoordinator::queueFailed(const std::string& message) {
    recordFailure(message, EventLevel::error);
    // Whatever was under way will never report back: the coordinator must
    // still take the next start and stop.
    onMain([this] {
        startInProgress_ = false;
        assign(profilingStopInProgress_, false,
               &CaptureCoordinator::profilingStopInProgressChanged);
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
    autoStopTimer_.reset();
    finalizationWatchdog_.reset();
    // The queues wait for the job under way, which may still be posting back here through
    // alive_; only once they are gone may the flag go.
    finalizer_.reset();
    core_.reset();
    alive_.reset();
}

void CaptureCoordinator::configure(std::function<ControlMode()> currentModeProvider,
                                   std::function<void(ControlMode)> applyModeSelection,
                                   std::function<void()> historyDidChange) {
    currentModeProvider_ = std::move(currentModeProvider);
    applyModeSelection_ = std::move(applyModeSelection);
    historyDidChange_ = std::move(historyDidChange);
}

bool CaptureCoordinator::idle() const {
    return core_->idle() && finalizer_->idle();
}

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
    if (activeWorkflowSource_) {
        return std::string(toString(*activeWorkflowSource_));
    }
    if (lastCompletedWorkflowSource_) {
        return std::string(toString(*lastCompletedWorkflowSource_));
    }
    return "Idle";
}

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
    if (profilingIsRunning_ || profilingStopInProgress_ || startInProgress_) {
        return;
    }
    startProfilingAsync(std::nullopt, ProfilingScenario::realWorkflowCapture, false,
                        betaCaptureNotes_, ProfilingWorkflowSource::betaCapture,
                        std::string(CaptureWorkflow::modelID(ProfilingWorkflowSource::betaCapture)),
                        std::string(CaptureWorkflow::betaModelSource));
}

void CaptureCoordinator::startProfilingAsync(std::optional<ControlMode> forcedMode,
                                             std::optional<ProfilingScenario> scenarioOverride,
                                             bool startWorkload,
                                             std::optional<std::string> notesOverride,
                                             ProfilingWorkflowSource workflow, std::string modelID,
                                             std::string modelSource) {
    cancelFinalizationTasks(true);
    StartRequest request;
    request.forcedMode = forcedMode;
    request.scenario = scenarioOverride.value_or(profilingScenario_);
    request.mode = forcedMode             ? *forcedMode
                   : currentModeProvider_ ? currentModeProvider_()
                                          : ControlMode::systemAuto;
    request.startWorkload = startWorkload;
    request.notes = trimmingWhitespaceAndNewlines(notesOverride.value_or(std::string()));
    request.workflow = workflow;
    request.modelID = std::move(modelID);
    request.modelSource = std::move(modelSource);
    // Without this a second start in the window before the run exists would
    // pass the guard, and its startRun would close this run as abandoned.
    startInProgress_ = true;

    post([this, request] {
        std::int64_t runID = 0;
        try {
            if (request.forcedMode) {
                loop_->setMode(*request.forcedMode);
            }
            const LearnedModel baseline = loop_->model();
            onMain([this, baseline] { profilingBaselineModel_ = baseline; });
            runID = service_->startRun(request.scenario, request.mode, request.modelID,
                                       request.modelSource, request.notes);
        } catch (...) {
            const std::string description = currentFailureText();
            recordFailure("Capture start failed: " + description);
            try {
                loop_->setActiveProfilingRunID(std::nullopt);
            } catch (...) {
                recordFailure("Capture start failed: " + currentFailureText());
            }
            onMain([this, description] { failStart(description); });
            return;
        }
        try {
            loop_->setActiveProfilingRunID(runID);
            if (request.startWorkload) {
                workloadRunner_->start(request.scenario);
            } else {
                workloadRunner_->stop();
            }
        } catch (...) {
            // The run exists: the capture is shown running, so that it can be stopped.
            recordFailure("Capture run " + std::to_string(runID) +
                          " started incompletely: " + currentFailureText());
        }
        onMain([this, request, runID] { finishStart(request, runID); });
    });
}

void CaptureCoordinator::failStart(const std::string& description) {
    startInProgress_ = false;
    assign(activeWorkflowSource_, std::optional<ProfilingWorkflowSource>(),
           &CaptureCoordinator::activeWorkflowSourceChanged);
    assign(profilingMessage_, "Failed to start profiling: " + description,
           &CaptureCoordinator::profilingMessageChanged);
}

void CaptureCoordinator::finishStart(const StartRequest& request, std::int64_t runID) {
    startInProgress_ = false;
    if (request.forcedMode && applyModeSelection_) {
        applyModeSelection_(*request.forcedMode);
    }
    const Date now = clock_->now();
    assign(activeWorkflowSource_, std::optional(request.workflow),
           &CaptureCoordinator::activeWorkflowSourceChanged);
    assign(profilingScenario_, request.scenario, &CaptureCoordinator::profilingScenarioChanged);
    assign(profilingRunID_, std::optional(runID), &CaptureCoordinator::profilingRunIDChanged);
    assign(profilingStartedAt_, std::optional(now), &CaptureCoordinator::profilingStartedAtChanged);
    assign(profilingIsRunning_, true, &CaptureCoordinator::profilingIsRunningChanged);
    assign(profilingStopInProgress_, false, &CaptureCoordinator::profilingStopInProgressChanged);
    assign(profilingFinalizationInProgress_, false,
           &CaptureCoordinator::profilingFinalizationInProgressChanged);
    assign(profilingElapsed_, std::string("00:00"), &CaptureCoordinator::profilingElapsedChanged);
    assign(lastExportPath_, std::optional<std::string>(),
           &CaptureCoordinator::lastExportPathChanged);
    assign(lastPackagedExportPath_, std::optional<std::string>(),
           &CaptureCoordinator::lastPackagedExportPathChanged);
    resetThrottleTracking();
    assign(profilingMessage_,
           statusMessage(request.workflow, request.startWorkload, request.scenario),
           &CaptureCoordinator::profilingMessageChanged);
    scheduleAutoStopIfNeeded(runID, request.workflow, request.scenario, request.startWorkload,
                             profilingStartedAt_.value_or(now));
    showSampleWriteFailure();
}

std::string CaptureCoordinator::statusMessage(ProfilingWorkflowSource workflow, bool startWorkload,
                                              std::optional<ProfilingScenario> scenario) const {
    if (startWorkload) {
        return "Running scripted " + std::string(toString(scenario.value_or(profilingScenario_)));
    }
    return std::string(runningMessage(workflow));
}

// --- Automatic stop ---------------------------------------------------------

void CaptureCoordinator::scheduleAutoStopIfNeeded(std::int64_t runID,
                                                  ProfilingWorkflowSource workflow,
                                                  ProfilingScenario scenario, bool startWorkload,
                                                  Date startedAt) {
    autoStopTimer_.reset();
    const auto plan = CaptureAutoStopPolicy::plan(CaptureWorkflow::kind(workflow), scenario,
                                                  startWorkload, profilingDurationMinutes_);
    if (!plan) {
        return;
    }
    const double elapsed = std::max(0.0, (clock_->now() - startedAt).count());
    const double delay = std::max(0.0, static_cast<double>(plan->durationSeconds) - elapsed);
    const bool packageBundle = plan->packageBundle;
    autoStopTimer_ = std::make_unique<ClockTimer>(
        timers_, Seconds(delay), [this, runID, workflow, packageBundle] {
            handleAutoStopTimerFired(runID, workflow, packageBundle);
        });
}

void CaptureCoordinator::handleAutoStopTimerFired(std::int64_t expectedRunID,
                                                  ProfilingWorkflowSource expectedWorkflow,
                                                  bool packageBundle) {
    if (!profilingIsRunning_ || profilingStopInProgress_ || profilingRunID_ != expectedRunID ||
        activeWorkflowSource_ != expectedWorkflow) {
        return;
    }
    beginCaptureStop(packageBundle);
}

void CaptureCoordinator::updateProfilingClock(Date now) {
    if (profilingIsRunning_ && profilingStartedAt_) {
        assign(profilingElapsed_,
               AppBuildInfo::formatDuration((now - *profilingStartedAt_).count()),
               &CaptureCoordinator::profilingElapsedChanged);
    }
}

// --- Restore ----------------------------------------------------------------

void CaptureCoordinator::restorePersistentState(std::function<void()> done) {
    assign(profilingStopInProgress_, false, &CaptureCoordinator::profilingStopInProgressChanged);
    assign(profilingFinalizationInProgress_, false,
           &CaptureCoordinator::profilingFinalizationInProgressChanged);
    auto finish = std::make_shared<std::function<void()>>(std::move(done));
    post([this, finish] {
        struct Found {
            std::optional<std::vector<ProfilingRunRecord>> closed;
            std::optional<std::optional<ProfilingRunRecord>> latest;
            std::optional<std::optional<ProfilingRunRecord>> open;
            std::optional<std::string> failure;
            std::vector<PendingCaptureExport> unfinished;
        } found;
        try {
            found.closed = service_->closeAbandonedRuns(clock_->now());
            found.latest = service_->latestCompletedRun();
            // Read here already; used only when no capture runs by then.
            found.open = service_->latestOpenRun();
        } catch (...) {
            found.failure = currentFailureText();
            recordFailure("Capture state restore failed: " + *found.failure);
        }
        // Read after the abandoned runs are closed: a capture killed while it
        // was being stopped has ended by now.
        try {
            found.unfinished = finalization_->resumable();
        } catch (...) {
            recordFailure("Unfinished capture exports could not be read: " + currentFailureText());
        }
        onMain([this, finish, found] {
            const auto complete = [finish] {
                if (*finish) {
                    (*finish)();
                }
            };
            if (found.latest && *found.latest) {
                const ProfilingRunRecord& latest = **found.latest;
                assign(lastCompletedRunID_, std::optional(latest.id),
                       &CaptureCoordinator::lastCompletedRunIDChanged);
                assign(lastCompletedWorkflowSource_, workflowSource(latest),
                       &CaptureCoordinator::lastCompletedWorkflowSourceChanged);
            }
            if (found.closed && found.latest && !found.closed->empty()) {
                const std::size_t count = found.closed->size();
                assign(profilingMessage_,
                       "Recovered " + std::to_string(count) + " abandoned " +
                           (count == 1 ? "capture" : "captures") +
                           "; previous run state was closed.",
                       &CaptureCoordinator::profilingMessageChanged);
            }
            // Finished as they would have been, had the process not been killed;
            // the last one's outcome is what the card shows.
            for (const PendingCaptureExport& unfinished : found.unfinished) {
                assign(lastCompletedRunID_, std::optional(unfinished.runID),
                       &CaptureCoordinator::lastCompletedRunIDChanged);
                launchFinalization(unfinished.runID, unfinished.packageBundle);
            }
            if (found.failure) {
                assign(profilingMessage_, "Failed to restore capture state: " + *found.failure,
                       &CaptureCoordinator::profilingMessageChanged);
                complete();
                return;
            }
            if (profilingIsRunning_ || !*found.open) {
                complete();
                return;
            }
            const ProfilingRunRecord open = **found.open;
            const auto workflow = workflowSource(open);
            if (!workflow) {
                complete();
                return;
            }
            post([this, open, workflow = *workflow, complete] {
                loop_->setActiveProfilingRunID(open.id);
                onMain([this, open, workflow, complete] {
                    assign(activeWorkflowSource_, std::optional(workflow),
                           &CaptureCoordinator::activeWorkflowSourceChanged);
                    assign(profilingScenario_, open.scenario,
                           &CaptureCoordinator::profilingScenarioChanged);
                    assign(profilingRunID_, std::optional(open.id),
                           &CaptureCoordinator::profilingRunIDChanged);
                    assign(profilingStartedAt_, std::optional(open.startedAt),
                           &CaptureCoordinator::profilingStartedAtChanged);
                    assign(profilingIsRunning_, true,
                           &CaptureCoordinator::profilingIsRunningChanged);
                    assign(profilingElapsed_,
                           AppBuildInfo::formatDuration((clock_->now() - open.startedAt).count()),
                           &CaptureCoordinator::profilingElapsedChanged);
                    assign(profilingMessage_, std::string(runningMessage(workflow)),
                           &CaptureCoordinator::profilingMessageChanged);
                    scheduleAutoStopIfNeeded(open.id, workflow, open.scenario, false,
                                             open.startedAt);
                    showSampleWriteFailure();
                    complete();
                });
            });
        });
    });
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
    assign(adaptivePredictorDetail_,
           fmt::format("threshold {:.0f}%, avg lead {:.0f}ms, misses {}",
                       model->warningThreshold * 100, model->metrics.averageLeadTimeMs,
                       model->metrics.throttleMissCount),
           &CaptureCoordinator::adaptivePredictorDetailChanged);
}

// --- Stop -------------------------------------------------------------------

void CaptureCoordinator::beginCaptureStop(bool packageBundle) {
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
    if (!runID) {
        assign(profilingStopInProgress_, false,
               &CaptureCoordinator::profilingStopInProgressChanged);
        assign(profilingFinalizationInProgress_, false,
               &CaptureCoordinator::profilingFinalizationInProgressChanged);
        return;
    }
    autoStopTimer_.reset();
    const auto workflow = activeWorkflowSource_;
    post([this, runID = *runID, workflow, exportArtifacts, packageBundle] {
        // Remembered before the run ends, so that a kill from here on leaves
        // a run the next launch finalises.
        if (exportArtifacts) {
            try {
                finalization_->recordPending(runID, packageBundle);
            } catch (...) {
                recordFailure(
                    CaptureStepFailure{CaptureFinalizationStep::journal, currentFailureText()}
                        .eventMessage(runID));
            }
        }
        try {
            workloadRunner_->stop();
            // The loop stops writing under the run before the run ends: a row
            // written in between would lie after the run's end and belong to none.
            loop_->setActiveProfilingRunID(std::nullopt);
            service_->endRun(runID);
        } catch (...) {
            const std::string description = currentFailureText();
            recordFailure("Capture run " + std::to_string(runID) + " stop failed: " + description);
            try {
                finalization_->forgetPending(runID);
            } catch (...) {
            }
            onMain([this, description] {
                assign(profilingMessage_, "Failed to stop profiling: " + description,
                       &CaptureCoordinator::profilingMessageChanged);
                assign(profilingStopInProgress_, false,
                       &CaptureCoordinator::profilingStopInProgressChanged);
                assign(profilingFinalizationInProgress_, false,
                       &CaptureCoordinator::profilingFinalizationInProgressChanged);
            });
            return;
        }
        onMain([this, runID, workflow, exportArtifacts, packageBundle] {
            finishStop(runID, workflow, exportArtifacts, packageBundle);
        });
    });
}

void CaptureCoordinator::finishStop(std::int64_t runID,
                                    std::optional<ProfilingWorkflowSource> workflow,
                                    bool exportArtifacts, bool packageBundle) {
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
    if (resetState) {
        assign(profilingFinalizationInProgress_, false,
               &CaptureCoordinator::profilingFinalizationInProgressChanged);
    }
}

void CaptureCoordinator::launchFinalization(std::int64_t runID, bool packageBundle) {
    cancelFinalizationTasks(false);
    const Uuid token = finalizationToken_->renew();
    assign(profilingFinalizationInProgress_, true,
           &CaptureCoordinator::profilingFinalizationInProgressChanged);
    assign(profilingMessage_, std::string(finalizingMessage),
           &CaptureCoordinator::profilingMessageChanged);
    finalizer_->post([this, runID, packageBundle, token] {
        CaptureFinalizer::Progress progress;
        progress.exported = [this, token](const ProfilingExportArtifacts& artifacts) {
            onMain([this, token, path = artifacts.directory.string()] {
                if (finalizationToken_->holds(token)) {
                    assign(lastExportPath_, std::optional(path),
                           &CaptureCoordinator::lastExportPathChanged);
                }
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
        progress.reveal = [this](const std::filesystem::path& item) {
            onMain([this, item] {
                if (reveal_) {
                    reveal_(item);
                }
            });
        };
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
        progress.stillCurrent = [cell = finalizationToken_, token] { return cell->holds(token); };
        CaptureFinalization outcome = finalization_->finalize(runID, packageBundle, progress);
        onMain(
            [this, token, outcome = std::move(outcome)] { publishFinalization(token, outcome); });
    });
    finalizationWatchdog_ =
        std::make_unique<ClockTimer>(timers_, Seconds(finalizationWatchdogSeconds), [this, token] {
            if (!finalizationToken_->holds(token) || !profilingFinalizationInProgress_) {
                return;
            }
            assign(profilingFinalizationInProgress_, false,
                   &CaptureCoordinator::profilingFinalizationInProgressChanged);
            assign(profilingMessage_, std::string(watchdogMessage),
                   &CaptureCoordinator::profilingMessageChanged);
        });
}

std::string CaptureCoordinator::finalizationMessage(const CaptureFinalization& outcome) {
    std::string message;
    switch (outcome.outcome) {
        case CaptureExportOutcome::exportFailed:
            message = "Capture stopped. Export failed.";
            break;
        case CaptureExportOutcome::exported:
            message = "Capture stopped. Export created and revealed in Finder.";
            break;
        case CaptureExportOutcome::packaged:
            message = "Capture stopped. Export packaged and revealed in Finder.";
            break;
        case CaptureExportOutcome::packagingFailed:
            message =
                "Capture stopped. Export created and revealed in Finder, but packaging failed.";
            break;
    }
    std::vector<std::string> notes;
    if (const auto cause = outcome.failureOf(CaptureFinalizationStep::deriveModel)) {
        notes.push_back("Used the current model because post-run model derivation failed: " +
                        *cause);
    }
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

void CaptureCoordinator::publishFinalization(const Uuid& token,
                                             const CaptureFinalization& outcome) {
    if (finalizationToken_->holds(token)) {
        finalizationWatchdog_.reset();
        assign(profilingFinalizationInProgress_, false,
               &CaptureCoordinator::profilingFinalizationInProgressChanged);
        assign(profilingMessage_, finalizationMessage(outcome),
               &CaptureCoordinator::profilingMessageChanged);
    }
    // After the outcome, so that the cause follows the message that hid it.
    for (const CaptureStepFailure& failure : outcome.failures) {
        recordFailure(failure.eventMessage(outcome.runID));
    }
}

void CaptureCoordinator::recordFailure(const std::string& message, EventLevel level) const {
    if (events_) {
        events_->append(
            RuntimeEvent{Uuid::random(), clock_->now(), message, level, RuntimeEventType::generic});
    }
}

// --- Failed sample writes ---------------------------------------------------

void CaptureCoordinator::sampleWritesChanged(const std::optional<std::string>& failure) {
    sampleWriteFailure_ = failure;
    showSampleWriteFailure();
}

void CaptureCoordinator::showSampleWriteFailure() {
    std::optional<std::string> warning;
    if (profilingIsRunning_ && sampleWriteFailure_) {
        warning = sampleStorageWarningPrefix + *sampleWriteFailure_;
    }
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

void CaptureCoordinator::evaluateProfilingThrottleSignals(const TelemetrySample& sample) {
    if (!profilingIsRunning_ || !profilingRunID_) {
        throttleDetector_.forgetPreviousSample();
        return;
    }
    const std::int64_t runID = *profilingRunID_;
    for (const ThrottleEvent& event : throttleDetector_.evaluate(sample, profilingBaselineModel_)) {
        post([this, runID, event, sample] {
            // A lost event is not retried: the tracking state already moved on, so
            // the same occurrence is not recorded twice. It is not silent either.
            try {
                service_->recordThrottleEvent(runID, event.type, event.severity, sample,
                                              event.cpuFreqDrop, event.gpuFreqDrop);
            } catch (...) {
                recordFailure("Capture run " + std::to_string(runID) + " lost a " + event.type +
                              " throttle event: " + currentFailureText());
            }
        });
    }
}

}  // namespace ordax
