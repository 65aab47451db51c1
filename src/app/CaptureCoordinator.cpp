#include "app/CaptureCoordinator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <numeric>
#include <utility>

#include "app/AppBuildInfo.hpp"
#include "app/ClockTimer.hpp"
#include "app/CoreTaskQueue.hpp"
#include "app/MainThread.hpp"
#include "app/ProfilingWorkloadRunner.hpp"
#include "learning/LearningTerms.hpp"
#include "policy/ClockThrottleSignals.hpp"
#include "shared/Defaults.hpp"
#include "shared/TextTrimming.hpp"

namespace ordax {

namespace {

constexpr const char* kAdaptiveRefreshFlag = "--adaptive-refresh-after-finalization";
constexpr const char* kBetaModelID = "background-capture";
constexpr const char* kBetaModelSource = "ordax";
constexpr const char* kRowsRetainedNote =
    "Local SQLite capture rows were retained because package export did not finish.";

// Throttle detection.
constexpr double kDroopThreshold = DroopSignal::significantDroopThreshold;
constexpr double kDroopLoadPct = 70;
constexpr double kDroopPowerW = 45;
constexpr double kHeatMarginC = 18;
constexpr std::int64_t kDroopStreak = 8;
constexpr double kBurstGPUClockRateMHzPerS = 1800;
constexpr double kBurstGPUUtilPct = 80;
constexpr double kBurstGPUUtilRisePct = 18;
constexpr double kBurstPowerRateWPerS = 45;
constexpr double kBurstSmallestStepS = 0.05;
constexpr double kBurstSpacingS = 2.0;

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// --- Workflows --------------------------------------------------------------

std::string_view CaptureCoordinator::modelID(ProfilingWorkflowSource workflow) {
    switch (workflow) {
        case ProfilingWorkflowSource::betaCapture:
            return kBetaModelID;
        case ProfilingWorkflowSource::developerTools:
            return "developer-capture";
        case ProfilingWorkflowSource::scriptedMatrix:
            return "scripted-workload";
    }
    return {};
}

std::string_view CaptureCoordinator::runningMessage(ProfilingWorkflowSource workflow) {
    switch (workflow) {
        case ProfilingWorkflowSource::betaCapture:
            return "Beta capture is running in the background";
        case ProfilingWorkflowSource::developerTools:
            return "Developer capture is running in the background";
        case ProfilingWorkflowSource::scriptedMatrix:
            return "Capturing live workload data";
    }
    return {};
}

CaptureWorkflowKind CaptureCoordinator::workflowKind(ProfilingWorkflowSource workflow) {
    switch (workflow) {
        case ProfilingWorkflowSource::betaCapture:
            return CaptureWorkflowKind::betaCapture;
        case ProfilingWorkflowSource::developerTools:
            return CaptureWorkflowKind::developerCapture;
        case ProfilingWorkflowSource::scriptedMatrix:
            return CaptureWorkflowKind::scriptedMatrix;
    }
    return CaptureWorkflowKind::other;
}

std::optional<ProfilingWorkflowSource> CaptureCoordinator::workflowSource(
    const ProfilingRunRecord& run) {
    for (const auto& [workflow, raw] : EnumTraits<ProfilingWorkflowSource>::cases) {
        (void)raw;
        if (run.modelID == modelID(workflow)) {
            return workflow;
        }
    }
    return std::nullopt;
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
      profilesBaseDirectory_(std::move(setup.profilesBaseDirectory)),
      modelIdentifier_(setup.modelIdentifier ? std::move(setup.modelIdentifier)
                                             : [] { return MachineIdentity::modelIdentifier(); }),
      reveal_(std::move(setup.reveal)),
      workloadRunner_(setup.workloadRunner ? std::move(setup.workloadRunner)
                                           : std::make_shared<ProfilingWorkloadRunner>()),
      profilingBaselineModel_(Defaults::defaultModel()),
      adaptiveRefreshAfterFinalizationEnabled_(
          std::find(setup.arguments.begin(), setup.arguments.end(), kAdaptiveRefreshFlag) !=
          setup.arguments.end()),
      core_(std::make_unique<CoreTaskQueue>()),
      finalizer_(std::make_unique<CoreTaskQueue>()) {}

CaptureCoordinator::~CaptureCoordinator() {
    alive_.reset();
    autoStopTimer_.reset();
    finalizationWatchdog_.reset();
    finalizer_.reset();
    core_.reset();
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
                        betaCaptureNotes_, ProfilingWorkflowSource::betaCapture, kBetaModelID,
                        kBetaModelSource);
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
        if (request.forcedMode) {
            loop_->setMode(*request.forcedMode);
        }
        const LearnedModel baseline = loop_->model();
        onMain([this, baseline] { profilingBaselineModel_ = baseline; });
        std::int64_t runID = 0;
        try {
            runID = service_->startRun(request.scenario, request.mode, request.modelID,
                                       request.modelSource, request.notes);
        } catch (...) {
            const std::string description = describe(std::current_exception());
            loop_->setActiveProfilingRunID(std::nullopt);
            onMain([this, description] { failStart(description); });
            return;
        }
        loop_->setActiveProfilingRunID(runID);
        if (request.startWorkload) {
            workloadRunner_->start(request.scenario);
        } else {
            workloadRunner_->stop();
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
    const auto plan = CaptureAutoStopPolicy::plan(workflowKind(workflow), scenario, startWorkload,
                                                  profilingDurationMinutes_);
    if (!plan) {
        return;
    }
    const double elapsed = std::max(0.0, (clock_->now() - startedAt).count());
    const double delay = std::max(0.0, static_cast<double>(plan->durationSeconds) - elapsed);
    const bool packageBundle = plan->packageBundle;
    autoStopTimer_ = std::make_unique<ClockTimer>(
        clock_, Seconds(delay), [this, runID, workflow, packageBundle] {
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
        } found;
        try {
            found.closed = service_->closeAbandonedRuns(clock_->now());
            found.latest = service_->latestCompletedRun();
            // Read here already; used only when no capture runs by then.
            found.open = service_->latestOpenRun();
        } catch (...) {
            found.failure = describe(std::current_exception());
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
        workloadRunner_->stop();
        // The loop stops writing under the run before the run ends: a row
        // written in between would lie after the run's end and belong to none.
        loop_->setActiveProfilingRunID(std::nullopt);
        try {
            service_->endRun(runID);
        } catch (...) {
            const std::string description = describe(std::current_exception());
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
        FinalizationOutcome outcome = performFinalization(runID, packageBundle, token);
        onMain(
            [this, token, outcome = std::move(outcome)] { publishFinalization(token, outcome); });
    });
    finalizationWatchdog_ =
        std::make_unique<ClockTimer>(clock_, Seconds(finalizationWatchdogSeconds), [this, token] {
            if (!finalizationToken_->holds(token) || !profilingFinalizationInProgress_) {
                return;
            }
            assign(profilingFinalizationInProgress_, false,
                   &CaptureCoordinator::profilingFinalizationInProgressChanged);
            assign(profilingMessage_, std::string(watchdogMessage),
                   &CaptureCoordinator::profilingMessageChanged);
        });
}

CaptureCoordinator::FinalizationOutcome CaptureCoordinator::performFinalization(std::int64_t runID,
                                                                                bool packageBundle,
                                                                                const Uuid& token) {
    FinalizationOutcome outcome;
    std::vector<std::string> notes;
    const LearnedModel current = loop_->model();
    try {
        outcome.model = service_->deriveModel(runID);
        loop_->updateModel(outcome.model);
    } catch (...) {
        outcome.model = current;
        notes.push_back("Used the current model because post-run model derivation failed: " +
                        describe(std::current_exception()));
    }

    const auto reveal = [this](std::filesystem::path path) {
        onMain([this, path = std::move(path)] {
            if (reveal_) {
                reveal_(path);
            }
        });
    };
    const auto artifacts = exportProfileArtifacts(runID, outcome.model, token);
    bool exported = false;
    if (!artifacts) {
        outcome.message = "Capture stopped. Export failed.";
        if (packageBundle) {
            notes.emplace_back(kRowsRetainedNote);
        }
    } else if (!packageBundle) {
        reveal(artifacts->directory);
        outcome.message = "Capture stopped. Export created and revealed in Finder.";
        exported = true;
    } else {
        std::optional<std::filesystem::path> archive;
        try {
            archive = service_->createBundle(artifacts->directory);
        } catch (...) {
            archive.reset();
        }
        if (archive) {
            onMain([this, token, path = archive->string()] {
                // A finalisation overtaken by a newer capture must not show its
                // archive on that capture's card.
                if (finalizationToken_->holds(token)) {
                    assign(lastPackagedExportPath_, std::optional(path),
                           &CaptureCoordinator::lastPackagedExportPathChanged);
                }
            });
            reveal(*archive);
            outcome.message = "Capture stopped. Export packaged and revealed in Finder.";
            exported = true;
        } else {
            reveal(artifacts->directory);
            outcome.message =
                "Capture stopped. Export created and revealed in Finder, but packaging failed.";
            notes.emplace_back(kRowsRetainedNote);
        }
    }

    if (adaptiveRefreshAfterFinalizationEnabled_) {
        // Learning reads the run's rows, so it runs before they could go, and
        // they stay for the refreshes of later captures.
        if (finalizationToken_->holds(token)) {
            refreshAdaptiveModelAfterFinalization(runID, outcome.model);
        }
    } else if (exported) {
        try {
            const ProfilingExportPruneResult pruned = service_->pruneExportedRunData(runID);
            notes.push_back("Local SQLite capture rows were cleared after export (" +
                            std::to_string(pruned.totalRowsDeleted()) + " rows).");
            onMain([this] {
                if (historyDidChange_) {
                    historyDidChange_();
                }
            });
        } catch (...) {
            notes.push_back("Export succeeded but local SQLite cleanup failed: " +
                            describe(std::current_exception()));
        }
    }
    for (const std::string& note : notes) {
        outcome.message += " " + note;
    }
    return outcome;
}

std::optional<ProfilingExportArtifacts> CaptureCoordinator::exportProfileArtifacts(
    std::int64_t runID, const LearnedModel& model, const Uuid& token) {
    try {
        const MachineCapabilityIdentity identity{modelIdentifier_()};
        const auto calibration = loop_->hardwareCapabilityCalibrationSnapshot();
        const auto fans = loop_->currentFanInventorySnapshot();
        const std::filesystem::path folder =
            profilesBaseDirectory_() / AppBuildInfo::profileTimestampFolderName(clock_->now());
        ProfilingExportArtifacts artifacts =
            service_->exportArtifacts(runID, folder, model, identity, calibration, fans);
        onMain([this, token, path = artifacts.directory.string()] {
            if (finalizationToken_->holds(token)) {
                assign(lastExportPath_, std::optional(path),
                       &CaptureCoordinator::lastExportPathChanged);
            }
            if (historyDidChange_) {
                historyDidChange_();
            }
        });
        return artifacts;
    } catch (...) {
        return std::nullopt;
    }
}

// On the queue thread.
void CaptureCoordinator::refreshAdaptiveModelAfterFinalization(std::int64_t runID,
                                                               const LearnedModel& baselineModel) {
    AdaptiveModelRefreshResult result;
    try {
        result = service_->refreshAdaptiveModel(runID, baselineModel);
    } catch (...) {
        return;
    }
    loop_->updateAdaptiveModel(result.activeModel);
    onMain([this, model = result.activeModel] { updateAdaptivePredictorSummary(model); });
}

void CaptureCoordinator::publishFinalization(const Uuid& token,
                                             const FinalizationOutcome& outcome) {
    if (!finalizationToken_->holds(token)) {
        return;
    }
    finalizationWatchdog_.reset();
    assign(profilingFinalizationInProgress_, false,
           &CaptureCoordinator::profilingFinalizationInProgressChanged);
    assign(profilingMessage_, outcome.message, &CaptureCoordinator::profilingMessageChanged);
}

// --- Throttle events --------------------------------------------------------

void CaptureCoordinator::resetThrottleTracking() {
    lastThermalThrottleState_.reset();
    droopConsecutiveSamples_ = 0;
    droopEventLatched_ = false;
    lastProfilingSample_.reset();
    lastBurstEventAt_.reset();
}

void CaptureCoordinator::recordThrottleEvent(std::int64_t runID, const char* type,
                                             std::string severity, const TelemetrySample& sample,
                                             double cpuDrop, double gpuDrop) {
    post([this, runID, type = std::string(type), severity = std::move(severity), sample, cpuDrop,
          gpuDrop] {
        // A lost event is not retried: the tracking state already moved on, so
        // the same occurrence is not recorded twice.
        try {
            service_->recordThrottleEvent(runID, type, severity, sample, cpuDrop, gpuDrop);
        } catch (...) {
        }
    });
}

void CaptureCoordinator::evaluateProfilingThrottleSignals(const TelemetrySample& sample) {
    if (!profilingIsRunning_ || !profilingRunID_) {
        lastProfilingSample_.reset();
        return;
    }
    const std::int64_t runID = *profilingRunID_;
    const LearnedModel& baseline = profilingBaselineModel_;
    const double cpuDrop = LearningTerms::clockDrop(baseline.baselinePFreqMHz, sample.pFreqMHz);
    const double gpuDrop = LearningTerms::clockDrop(baseline.baselineGPUFreqMHz, sample.gpuFreqMHz);

    if (sample.thermalState == ThermalPressureLevel::serious ||
        sample.thermalState == ThermalPressureLevel::critical) {
        if (lastThermalThrottleState_ != sample.thermalState) {
            lastThermalThrottleState_ = sample.thermalState;
            recordThrottleEvent(runID, "thermal_pressure",
                                std::string(toString(sample.thermalState)), sample, cpuDrop,
                                gpuDrop);
        }
    } else {
        lastThermalThrottleState_.reset();
    }

    const double heat = std::max(sample.cpuTempC, sample.gpuTempC);
    const bool hot = heat >= baseline.learnedThrottleTempC - kHeatMarginC;
    const double peak =
        DroopSignal::peakAlignedDroop(cpuDrop, gpuDrop, sample.cpuUtilPct, sample.gpuUtilPct);
    const bool droops = peak >= kDroopThreshold &&
                        std::max(sample.cpuUtilPct, sample.gpuUtilPct) >= kDroopLoadPct &&
                        sample.totalPowerW >= kDroopPowerW && hot;
    if (!droops) {
        droopConsecutiveSamples_ = 0;
        droopEventLatched_ = false;
    } else {
        ++droopConsecutiveSamples_;
        if (droopConsecutiveSamples_ >= kDroopStreak && !droopEventLatched_) {
            droopEventLatched_ = true;
            recordThrottleEvent(runID, "freq_droop", "moderate", sample, cpuDrop, gpuDrop);
        }
    }

    recordBurstRampEventIfNeeded(runID, sample, cpuDrop, gpuDrop);
    lastProfilingSample_ = sample;
}

void CaptureCoordinator::recordBurstRampEventIfNeeded(std::int64_t runID,
                                                      const TelemetrySample& sample, double cpuDrop,
                                                      double gpuDrop) {
    if (!lastProfilingSample_) {
        return;
    }
    const TelemetrySample& previous = *lastProfilingSample_;
    const double dt =
        std::max((sample.timestamp - previous.timestamp).count(), kBurstSmallestStepS);
    const bool clockRamp =
        std::max(0.0, sample.gpuFreqMHz - previous.gpuFreqMHz) / dt >= kBurstGPUClockRateMHzPerS;
    const bool gpuLoaded =
        sample.gpuUtilPct >= kBurstGPUUtilPct ||
        std::max(0.0, sample.gpuUtilPct - previous.gpuUtilPct) >= kBurstGPUUtilRisePct;
    const bool powerRamp =
        std::max(0.0, sample.totalPowerW - previous.totalPowerW) / dt >= kBurstPowerRateWPerS;
    const bool hot = std::max(sample.cpuTempC, sample.gpuTempC) >=
                     profilingBaselineModel_.learnedThrottleTempC - kHeatMarginC;
    const bool spaced =
        !lastBurstEventAt_ || (sample.timestamp - *lastBurstEventAt_).count() >= kBurstSpacingS;
    if (!(clockRamp && gpuLoaded && powerRamp && hot && spaced)) {
        return;
    }
    lastBurstEventAt_ = sample.timestamp;
    recordThrottleEvent(runID, "burst_ramp", "high", sample, cpuDrop, gpuDrop);
}

}  // namespace ordax
