/*
 * Builds the running application's parts from a factory and moves work between the main thread,
 * the core queue and the control loop's own thread. A tick starts on the loop's thread, is posted
 * to the main thread, goes to the queue to read the loop's state if a refresh is due, and returns
 * to the main thread to fill the dashboard store. A mode change is stored and announced at once
 * and reaches the loop through the queue. Tasks posted to the main thread hold a weak reference to
 * alive_ and do nothing once it is gone, while queue jobs may use the object directly because the
 * destructor waits for them.
 */
#include "app/AppRuntime.hpp"

#include <QSettings>
#include <QVariant>
#include <cstdio>
#include <functional>
#include <utility>

#include "app/CaptureCardBinding.hpp"
#include "app/CaptureCoreAdapters.hpp"
#include "app/CaptureDatabaseReads.hpp"
#include "app/CoreTaskQueue.hpp"
#include "app/ExternalControlListener.hpp"
#include "app/FileRevealer.hpp"
#include "app/MainThread.hpp"
#include "control_loop/ControlLoopFailure.hpp"
#include "shared/ExternalControl.hpp"
#include "store/SQLiteStore.hpp"

namespace ordax {

namespace {

constexpr const char* kExternalControlEnabled = "External mode control enabled for this launch";
constexpr const char* kExternalControlDisabled = "External mode control disabled for this launch";
constexpr const char* kStartupBuildIdentityPrefix = "Startup build identity";
// Stands in as the reason when a fallback message carries no bracketed text.
constexpr const char* kUnavailableFanPath = "fan control path unavailable";
constexpr const char* kBullet = " \u2022 ";
constexpr const char* kAdaptiveRestoreFailed = "Failed to restore adaptive predictor: ";
constexpr const char* kRevealFailed = "The export could not be shown in the file browser: ";

// Ties a piece of event text to a notification title. The phrase is looked for as a case-sensitive
// substring of the message, so rewording an event where it is recorded silences its alert.
struct AlertRow {
    const char* phrase;
    const char* title;
};

constexpr AlertRow kFallbackAlert{"monitor+alert fallback", "Ordax fallback mode"};
constexpr AlertRow kDegradedAlert{"Fan telemetry degraded", "Ordax fan telemetry degraded"};
constexpr AlertRow kBoundaryAlert{"Repeated boundary pressure while in", "Ordax boundary warning"};
// The fallback ended by itself: the user who was told of it hears of its end,
// and who drives the fans now.
constexpr AlertRow kResumedAlert{kFanControlResumed.data(), "Ordax fan control resumed"};
// The phrase is searched for as a C string, so the constant behind data() has to end in a null
// character.
constexpr AlertRow kResumedToSystemAlert{kFanControlResumedToSystem.data(), kResumedAlert.title};

QString qText(const std::string& text) {
    return QString::fromStdString(text);
}

// Takes the last entry of the snapshot as the newest, which relies on the ring listing oldest
// first. The ring itself is asked only when the snapshot is empty, as an event may have come in
// since it was taken.
std::optional<RuntimeEvent> newestOf(const std::vector<RuntimeEvent>& recent, EventRing& ring) {
    if (!recent.empty()) {
        return recent.back();
    }
    return ring.latest();
}

}  // namespace

// Runs on the main thread and only builds and connects; starting the loop is left to runStartup.
// clock_ comes from factory_, so factory_ must stay declared before it in the class, because
// members are initialised in declaration order.
AppRuntime::AppRuntime(Setup setup, QObject* parent)
    : DashboardRuntime(parent),
      settings_(setup.settings),
      buildInfo_(std::move(setup.buildInfo)),
      options_(LaunchOptions::fromArguments(setup.arguments)),
      factory_(std::move(setup.factory)),
      bus_(std::move(setup.bus)),
      clock_(factory_->clock()) {
    // Uses bus_, not setup.bus, which has been moved from by now.
    notifications_ = std::make_unique<NotificationCoordinator>(bus_, setup.notificationService);
    // Set directly rather than through assignMode: a value just read from the settings needs
    // neither writing back nor announcing.
    mode_ = restoredMode(settings_);
    presentation_ = std::make_unique<AppPresentationStore>(settings_);
    live_ = std::make_unique<LiveDashboardStore>(buildInfo_.initialBuildVersionLabel());

    // Before anything opens the capture database.
    const OneTimeStorageResetResult reset = buildInfo_.applyOneTimeStorageResetIfNeeded(settings_);
    // The store and the profiling service get this same path, and pending exports go in its parent
    // folder, so the three stay together.
    const std::filesystem::path database = buildInfo_.defaultDatabasePath();

    auto tracker = factory_->makeCapabilityTracker();
    auto telemetry = factory_->makeTelemetryProvider();
    fanController_ = factory_->makeFanController(options_);
    acceptsExternalModeControl_ = options_.allowExternalControl;
    auto store = factory_->makeStore(database);
    eventRing_ = std::make_shared<EventRing>(eventRingCapacity, eventRingRetentionSeconds, clock_);
    // The reset has to run before the ring exists, so its outcome is kept until here and only now
    // becomes an event.
    if (const auto message = reset.startupMessage()) {
        eventRing_->append(makeRuntimeEvent(*clock_, *message,
                                            reset.warns() ? EventLevel::warning : EventLevel::info,
                                            RuntimeEventType::generic));
    }
    profilingService_ = factory_->makeProfilingService(eventRing_, database);
    controlLoop_ = std::make_shared<ControlLoop>(telemetry, fanController_, store, eventRing_,
                                                 tracker, ControlLoop::Environment{clock_});
    revealer_ = std::make_unique<FileRevealer>(
        bus_, FileRevealer::fileManagerService, FileRevealer::FolderOpener{},
        [this](const std::string& reason) {
            eventRing_->append(makeRuntimeEvent(*clock_, kRevealFailed + reason,
                                                EventLevel::warning, RuntimeEventType::generic));
        });
    CaptureCoordinator::Setup captureSetup;
    captureSetup.loop = std::make_shared<ControlLoopCaptureLoop>(controlLoop_);
    captureSetup.service = factory_->makeCaptureService(profilingService_);
    captureSetup.clock = clock_;
    captureSetup.adaptiveRefreshAfterFinalization = options_.adaptiveRefreshAfterFinalization;
    captureSetup.events = eventRing_;
    // Beside the capture database, whose runs the entries name.
    captureSetup.pendingExportsFolder = database.parent_path() / "PendingCaptureExports";
    // Holds its own copy of the build information, so the call does not depend on this object.
    captureSetup.profilesBaseDirectory = [buildInfo = buildInfo_] {
        return buildInfo.defaultProfilesBaseDirectory();
    };
    // The plain pointer stays valid because the destructor resets capture_ before the member
    // revealer_ is destroyed.
    captureSetup.reveal = [revealer = revealer_.get()](const std::filesystem::path& item,
                                                       std::function<void(bool)> answer) {
        revealer->reveal(item, std::move(answer));
    };
    captureSetup.warningOutput = [](const std::string& warning) {
        std::fprintf(stderr, "Ordax: %s\n", warning.c_str());
    };
    // Shares ownership of the service and asks for its path at each call instead of fixing the
    // path now.
    captureSetup.lastSampleAt = [service = profilingService_](const ProfilingRunRecord& run) {
        return CaptureDatabaseReads::lastSampleAt(service->dbPath(), run);
    };
    captureSetup.workloadRunner = factory_->makeWorkloadRunner();
    // Only the live SQLite store can tell why rows are lost; others are not watched.
    captureSetup.liveStore = std::dynamic_pointer_cast<SQLiteStore>(store);
    capture_ = std::make_unique<CaptureCoordinator>(std::move(captureSetup));
    // The coordinator lives as long as the runtime: plain pointers suffice.
    capture_->configure([this] { return mode_; }, [this](ControlMode mode) { assignMode(mode); },
                        [] {});
    // The failure handler captures copies of the ring and the clock rather than this, so it can
    // still report a job that fails while the runtime is being destroyed.
    core_ = std::make_unique<CoreTaskQueue>(
        [ring = eventRing_, clock = clock_](const std::string& what) {
            ring->append(
                makeRuntimeEvent(*clock, "Background task failed: " + what, EventLevel::error));
        });
    if (options_.handsFansBackAtStart()) {
        // A run of this program killed or crashed while it wrote the fans itself left them
        // as they were, and nothing else hands them back. Before the loop first starts, and
        // ahead of any command on the queue, its stop gives every fan back, as the helper
        // does when it starts. A reset refused now (no machine yet) stays pending, and the
        // loop's ticks in System mode try it again.
        core_->post([loop = controlLoop_] { loop->stop(); });
    }

    if (acceptsExternalModeControl_) {
        installExternalModeObserver();
    }
    // Applied once by hand, since the signal connected below reports later changes only.
    applyVisibilityGate(presentation_->dashboardWindowVisibility());
    connect(presentation_.get(), &AppPresentationStore::dashboardWindowVisibilityChanged, this,
            &AppRuntime::applyVisibilityGate);

    // The start-up work waits until the main thread is free, after whatever
    // created the runtime has finished.
    postToMainThread([this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) {
            runStartup();
        }
    });
}

// The order matters: the loop is stopped first, then the queue is drained, and only then do the
// flag and the coordinator go.
AppRuntime::~AppRuntime() {
    handBack();
    // The queue waits for the job under way, which may still be posting back here through
    // alive_; only once it is gone may the flag go.
    core_.reset();
    // From here on, tasks still waiting for the main thread find the weak reference empty and
    // return without touching this object.
    alive_.reset();
    capture_.reset();
    // The identifier is written by the start-up job on the queue's thread. Reading it here needs
    // no lock because that queue is already gone. It is empty if the job never ran.
    if (subscriptionID_) {
        controlLoop_->unsubscribe(*subscriptionID_);
    }
}

// Stops the loop for good. The listener goes first, so that no further outside request comes in
// while the fans are being given back.
void AppRuntime::handBack() {
    externalControl_.reset();
    {
        // Pairs with the same gate around the loop's start. Either the start has finished and the
        // stop below undoes it, or the start-up job sees the flag and never starts the loop.
        // Without the flag, a job still queued could start the loop after this stop.
        const std::lock_guard gate(loopStartGate_);
        handedBack_ = true;
    }
    // The application is the only one to hand back what it wrote itself: on
    // the local-write path no helper notices that it has gone.
    try {
        // The destructor comes through here, and an exception leaving a destructor would end the
        // program, so everything is caught.
        controlLoop_->stop();
    } catch (...) {
        // Nothing more can be done on the way out.
    }
}

// Answers false when there is no coordinator, instead of following a null pointer.
bool AppRuntime::finalizationUnderWay() const {
    return capture_ && capture_->finalizationUnderWay();
}

// The listener exists only if the launch options allowed external control, and even then it may
// not be listening.
bool AppRuntime::observesExternalControl() const {
    return externalControl_ && externalControl_->listening();
}

// Work passes from the queue to the main thread and back, so one of them being empty proves
// little; all three conditions must hold.
bool AppRuntime::idle() const {
    return core_->idle() && capture_->idle() && pendingMainThreadWork() == 0;
}

// --- Start-up ---------------------------------------------------------------

void AppRuntime::applyVisibilityGate(DashboardWindowVisibility visibility) {
    // A window counted as offscreen is treated like a visible one, so moving between those two
    // states changes nothing below and returns early.
    const bool visible = visibility == DashboardWindowVisibility::visible ||
                         visibility == DashboardWindowVisibility::offscreen;
    if (visible == live_->dashboardIsUserVisible()) {
        return;
    }
    live_->setDashboardIsUserVisible(visible);
    // What was held back while the window was hidden is published at once, rather than with the
    // next tick that is due.
    if (visible) {
        live_->publishBufferedState();
    }
}

// Copies the mode on the main thread, which owns mode_, before the job goes to the queue. A mode
// chosen meanwhile is posted as a later job and so is applied after this one.
void AppRuntime::runStartup() {
    const ControlMode persisted = mode_;
    const std::weak_ptr<bool> alive = alive_;
    core_->post([this, alive, persisted] {
        // The handler runs on the loop's thread while the loop is held: it only
        // copies the tick and posts it.
        subscriptionID_ =
            controlLoop_->subscribe([this, alive](const TelemetrySample& sample,
                                                  const std::optional<ControlDecision>& decision,
                                                  const ThrottleAssessment& assessment) {
                // The tick is copied because the handler's arguments are references that need not
                // outlive the call. The sample is copied once, into a shared block the later hops
                // pass along.
                postToMainThread([this, alive,
                                  sample = std::make_shared<const TelemetrySample>(sample),
                                  decision, assessment]() mutable {
                    if (alive.lock()) {
                        feedTick(std::move(sample), std::move(decision), assessment);
                    }
                });
            });
        {
            // The gate is held across both the check and the start, so handBack cannot slip in
            // between them. The return leaves the whole job: no mode is restored and no start-up
            // events are recorded after a hand-back.
            const std::lock_guard gate(loopStartGate_);
            if (handedBack_) {
                return;
            }
            controlLoop_->start();
        }
        controlLoop_->recordRuntimeEvent(makeRuntimeEvent(
            *clock_,
            acceptsExternalModeControl_ ? kExternalControlEnabled : kExternalControlDisabled,
            EventLevel::info, RuntimeEventType::generic));
        restorePersistedModeIfNeeded(persisted);
        // The coordinator is used from the main thread, so the job hops there. Build identity and
        // learnt state wait for its answer and then return to the queue, in that order.
        postToMainThread([this, alive] {
            if (!alive.lock()) {
                return;
            }
            capture_->restorePersistentState([this, alive] {
                if (alive.lock()) {
                    core_->post([this] {
                        recordBuildIdentity();
                        seedAdaptiveState();
                    });
                }
            });
        });
    });
}

// On the queue's thread.
void AppRuntime::seedAdaptiveState() {
    // A failed read is recorded as a warning and clears the predictor summary on the main thread;
    // the loop then simply runs without the learnt state.
    LearntAdaptiveState learnt;
    try {
        learnt = factory_->readLearntAdaptiveState(*profilingService_);
    } catch (const std::exception& error) {
        eventRing_->append(makeRuntimeEvent(*clock_,
                                            kAdaptiveRestoreFailed + std::string(error.what()),
                                            EventLevel::warning, RuntimeEventType::generic));
        postToMainThread([this, alive = std::weak_ptr<bool>(alive_)] {
            if (alive.lock()) {
                capture_->updateAdaptivePredictorSummary(std::nullopt);
            }
        });
        return;
    }
    // The learnt state goes in before the active model, and the summary is posted only after the
    // loop has been given both.
    controlLoop_->seedAdaptiveState(learnt.boundary, learnt.context, learnt.normalizers,
                                    learnt.controllerParameters);
    controlLoop_->updateAdaptiveModel(learnt.activeModel);
    postToMainThread([this, alive = std::weak_ptr<bool>(alive_), model = learnt.activeModel] {
        if (alive.lock()) {
            capture_->updateAdaptivePredictorSummary(model);
        }
    });
}

// On the queue's thread.
void AppRuntime::restorePersistedModeIfNeeded(ControlMode persisted) {
    // If the loop already stands in the stored mode, nothing is set and no refresh is posted.
    if (controlLoop_->mode() == persisted) {
        return;
    }
    controlLoop_->setMode(persisted);
    const ControlStatus status = controlLoop_->status();
    const ControlAuthorityState authority = controlLoop_->controlAuthorityState();
    // Taken after setMode, so that events recorded by the change are in the snapshot the alerts
    // are judged by.
    auto recent = eventRing_->recent(eventRingCapacity);
    postToMainThread(
        [this, alive = std::weak_ptr<bool>(alive_), status, authority, recent = std::move(recent)] {
            if (alive.lock()) {
                // Passes false to keep the preview; a mode requested through setMode clears it
                // instead.
                showLoopState(status, authority, recent, false);
            }
        });
}

// On the queue's thread: the helper's answer may take its time.
void AppRuntime::recordBuildIdentity() {
    const std::string version =
        buildInfo_.bundleValue("CFBundleShortVersionString").value_or("unknown");
    const std::string build = buildInfo_.bundleValue("CFBundleVersion").value_or("unknown");
    const std::string backend = AppBuildInfo::fanBackendLabel(*fanController_);
    const std::string helper = AppBuildInfo::resolveHelperVersion(*fanController_);
    // With version 1.2 and build 34 the summary begins "app 1.2 (34), backend ", while the shorter
    // label below begins "Build 1.2 (34)". A missing bundle value reads "unknown" in both.
    const std::string summary = "app " + version + " (" + build + "), backend " + backend +
                                ", helper " + helper + ", exe " +
                                buildInfo_.executableFingerprint() + ", bundle " +
                                buildInfo_.bundlePath().string();
    const std::string label =
        "Build " + version + " (" + build + ")" + kBullet + buildInfo_.executableBuildStamp();
    const std::string detail = "Backend " + backend + kBullet + "Helper " + helper;
    postToMainThread([this, alive = std::weak_ptr<bool>(alive_), summary, label, detail] {
        if (alive.lock()) {
            buildIdentitySummary_ = summary;
            live_->setBuildVersionLabel(label);
            live_->setBuildVersionDetail(detail);
        }
    });
    controlLoop_->recordRuntimeEvent(
        makeRuntimeEvent(*clock_, std::string(kStartupBuildIdentityPrefix) + ": " + summary,
                         EventLevel::info, RuntimeEventType::buildIdentity));
}

// --- Control mode -----------------------------------------------------------

ControlMode AppRuntime::restoredMode(const QSettings& settings) {
    // An absent key and a text that names no known mode both give systemAuto, so a damaged setting
    // cannot choose another mode.
    const QVariant stored = settings.value(modeKey);
    if (!stored.isValid()) {
        return ControlMode::systemAuto;
    }
    return fromString<ControlMode>(stored.toString().toStdString())
        .value_or(ControlMode::systemAuto);
}

void AppRuntime::persistMode(QSettings& settings, ControlMode mode) {
    // The length is passed along because the name's characters need not end in a null. The text
    // must be one fromString accepts, or the next launch falls back to systemAuto.
    settings.setValue(modeKey, QString::fromUtf8(toString(mode).data(),
                                                 static_cast<qsizetype>(toString(mode).size())));
}

// Changes the application's record of the mode but not the loop. The capture coordinator is given
// this method; setMode is the one that also commands the loop.
void AppRuntime::assignMode(ControlMode mode) {
    mode_ = mode;
    persistMode(settings_, mode);
    emit modeChanged(mode);
}

void AppRuntime::setMode(ControlMode mode) {
    assignMode(mode);
    // A job is posted only when requestMode asks for one. The job takes its batch when it runs,
    // not when it is posted, so one job can carry several requests.
    if (pendingLoopCommands_.requestMode(mode)) {
        postLoopCommands();
    }
}

// Applies at most one mode and one cooldown per batch, in the order cooldownLast tells. With the
// flag false the cooldown goes in before the mode; with it true the mode goes first.
void AppRuntime::postLoopCommands() {
    core_->post([this, alive = std::weak_ptr<bool>(alive_)] {
        const PendingLoopCommands::Batch batch = pendingLoopCommands_.take();
        const auto applyCooldown = [&] {
            if (batch.cooldown) {
                controlLoop_->setExternalCooldownMaxFans(*batch.cooldown);
            }
        };
        if (!batch.cooldownLast) {
            applyCooldown();
        }
        if (batch.mode) {
            controlLoop_->setMode(*batch.mode);
        }
        if (batch.cooldownLast) {
            applyCooldown();
        }
        // A cooldown alone posts no refresh from here; the dashboard reads the loop again with a
        // later tick.
        if (!batch.mode) {
            return;
        }
        const ControlStatus status = controlLoop_->status();
        const ControlAuthorityState authority = controlLoop_->controlAuthorityState();
        auto recent = eventRing_->recent(eventRingCapacity);
        postToMainThread([this, alive, status, authority, recent = std::move(recent)] {
            if (alive.lock()) {
                showLoopState(status, authority, recent, true);
            }
        });
    });
}

// Main thread only, as it writes the dashboard store. It sets the values without waiting for a
// refresh to fall due, so a mode change shows at once.
void AppRuntime::showLoopState(ControlStatus status, ControlAuthorityState authority,
                               const std::vector<RuntimeEvent>& recent, bool clearPreview) {
    live_->setStatus(status);
    live_->setControlAuthorityState(authority);
    if (clearPreview) {
        live_->clearPreview();
    }
    live_->applyEventSnapshot(recent);
    handleAlerts(newestOf(recent, *eventRing_));
}

// --- External control -------------------------------------------------------

void AppRuntime::installExternalModeObserver() {
    externalControl_ = std::make_unique<ExternalControlListener>(
        bus_,
        [this, alive = std::weak_ptr<bool>(alive_)](const std::string& name, const Json& userInfo) {
            if (alive.lock()) {
                receiveExternalNotification(name, userInfo);
            }
        });
}

// Unknown names and payloads without a usable value are dropped. A mode goes through the main
// thread because setMode writes settings and emits a signal; a cooldown touches neither and goes
// straight to the pending commands.
void AppRuntime::receiveExternalNotification(const std::string& name, const Json& userInfo) {
    if (name == ExternalControl::setModeNotificationName) {
        if (const auto requested = ExternalControl::requestedMode(userInfo)) {
            postToMainThread([this, alive = std::weak_ptr<bool>(alive_), mode = *requested] {
                if (alive.lock()) {
                    setMode(mode);
                }
            });
        }
    } else if (name == ExternalControl::setCooldownNotificationName) {
        if (const auto enabled = ExternalControl::requestedCooldownEnabled(userInfo)) {
            if (pendingLoopCommands_.requestCooldown(*enabled)) {
                postLoopCommands();
            }
        }
    }
}

// --- Alerts -----------------------------------------------------------------

std::string AppRuntime::fallbackAlertReason(const std::string& message) {
    // Takes the text between the last opening and the last closing bracket. For "fallback (no
    // helper)" they stand at 9 and 19, so 9 characters from position 10 give "no helper".
    const auto open = message.rfind('(');
    if (open == std::string::npos) {
        return kUnavailableFanPath;
    }
    const auto close = message.rfind(')');
    // Covers text such as "a) b (c", where the last closing bracket comes before the last opening
    // one and the length would be negative.
    if (close == std::string::npos || close < open) {
        return kUnavailableFanPath;
    }
    return message.substr(open + 1, close - open - 1);
}

// The same newest event comes back with tick after tick, so its identifier is remembered to notify
// once. The tests below do not exclude each other: a message holding two phrases posts two
// notifications, so a new phrase should not contain an existing one.
void AppRuntime::handleAlerts(const std::optional<RuntimeEvent>& event) {
    if (!event || lastNotifiedEventID_ == event->id) {
        return;
    }
    // Remembered before the phrases are tried, so an event that matches none is not searched again
    // either.
    lastNotifiedEventID_ = event->id;
    const std::string& message = event->message;
    if (message.find(kFallbackAlert.phrase) != std::string::npos) {
        notifications_->post(kFallbackAlert.title, qText("Fan control released to system auto: " +
                                                         fallbackAlertReason(message)));
    }
    if (message.find(kDegradedAlert.phrase) != std::string::npos) {
        notifications_->post(kDegradedAlert.title,
                             "Continuing with last known fan readings while retrying the helper.");
    }
    if (message.find(kBoundaryAlert.phrase) != std::string::npos) {
        notifications_->post(kBoundaryAlert.title,
                             qText("Repeated boundary pressure detected while " +
                                   std::string(displayName(mode_)) + " was active."));
    }
    if (message.find(kResumedAlert.phrase) != std::string::npos) {
        notifications_->post(kResumedAlert.title,
                             qText("The fans answer again; Ordax controls the fans in " +
                                   std::string(displayName(mode_)) + " mode again."));
    }
    if (message.find(kResumedToSystemAlert.phrase) != std::string::npos) {
        notifications_->post(
            kResumedToSystemAlert.title,
            qText("The fans answer again; Ordax is back in " + std::string(displayName(mode_)) +
                  " mode, with the system driving the fans."));
    }
}

// --- The sample feed --------------------------------------------------------

// The tick's values are handed on from hop to hop, never copied: a deep sample
// with its probes is dozens of allocations, and the closed dashboard's whole cost
// is these hops. The sample travels in a block of its own: inline, each hop's
// task would be a block of over a kilobyte, and every request that large has the
// allocator sweep up all the small blocks the last sample freed.
void AppRuntime::feedTick(std::shared_ptr<const TelemetrySample> sample,
                          std::optional<ControlDecision> decision,
                          const ThrottleAssessment& assessment) {
    // Capture gets its signals and clock from each tick that arrives here, ahead of the refresh
    // gate, so a running capture does not depend on the dashboard being open.
    capture_->evaluateProfilingThrottleSignals(*sample);
    capture_->updateProfilingClock(sample->timestamp);
    const std::optional<RuntimeEvent> latestEvent = eventRing_->latest();
    // Even without a refresh the newest event is checked, so alerts still come while the window is
    // hidden. The copy of the ring and both further hops are spared.
    if (!live_->shouldRefresh(sample->timestamp)) {
        handleAlerts(latestEvent);
        return;
    }
    auto recentEvents = eventRing_->recent(eventRingCapacity);
    core_->post([this, alive = std::weak_ptr<bool>(alive_), sample = std::move(sample),
                 decision = std::move(decision), assessment, latestEvent,
                 recentEvents = std::move(recentEvents)]() mutable {
        // The loop is asked on the queue's thread, which keeps the main thread from waiting on it,
        // and the answers travel back as one value.
        CoreReadings readings;
        readings.mode = controlLoop_->mode();
        readings.status = controlLoop_->status();
        readings.authority = controlLoop_->controlAuthorityState();
        readings.previewDecision = controlLoop_->systemPreviewDecision();
        readings.gpuConfig = controlLoop_->liveGPUClockWindowAnalysisConfig();
        postToMainThread([this, alive, sample = std::move(sample), decision = std::move(decision),
                          assessment, latestEvent, recentEvents = std::move(recentEvents),
                          readings = std::move(readings)] {
            if (alive.lock()) {
                refreshFromTick(*sample, decision, assessment, latestEvent, recentEvents, readings);
            }
        });
    });
}

void AppRuntime::refreshFromTick(const TelemetrySample& sample,
                                 const std::optional<ControlDecision>& decision,
                                 const ThrottleAssessment& assessment,
                                 const std::optional<RuntimeEvent>& latestEvent,
                                 const std::vector<RuntimeEvent>& recentEvents,
                                 const CoreReadings& readings) {
    LiveDashboardStore& live = *live_;
    // The preview is shown only in systemAuto; in other modes the card's preview is emptied below.
    const bool previewActive = readings.mode == ControlMode::systemAuto;
    // Asked again: another tick's refresh may have moved the clocks meanwhile.
    const bool trendDue = (sample.timestamp - live.lastTrendRefreshAt()).count() >=
                              LiveDashboardStore::trendRefreshIntervalSeconds ||
                          live.sampleHistory().empty();
    // Were the interval 2 seconds, a card refreshed at 10 would be due at 12 but not at 11. With
    // no sample shown yet it is due at once.
    const bool cardDue = (sample.timestamp - live.lastCardRefreshAt()).count() >=
                             LiveDashboardStore::cardRefreshIntervalSeconds ||
                         !live.latestSample().has_value();

    // The benefit figures serve both refreshes and are updated once even if both are due. The
    // summary comes last so that it includes this sample and its events.
    if (trendDue || cardDue) {
        RuntimeBenefitRegisters& benefits = live.benefitRegisters();
        benefits.recordSample(sample.timestamp, readings.authority);
        benefits.recordEvents(recentEvents, sample.timestamp);
        live.setBenefitSummary(benefits.summary(sample.timestamp));
    }
    if (cardDue) {
        live.setLastCardRefreshAt(sample.timestamp);
        live.setLatestSample(sample);
        // This and the following values are compared first, so the store is written only where
        // something changed; the sample above is set each time.
        if (live.latestDecision() != decision) {
            live.setLatestDecision(decision);
        }
        const std::optional<ControlDecision> preview =
            previewActive ? readings.previewDecision : std::nullopt;
        if (live.latestPreviewDecision() != preview) {
            live.setLatestPreviewDecision(preview);
        }
        if (live.status() != readings.status) {
            live.setStatus(readings.status);
        }
        if (live.controlAuthorityState() != readings.authority) {
            live.setControlAuthorityState(readings.authority);
        }
        if (!(live.throttleAssessment() == assessment)) {
            live.setThrottleAssessment(assessment);
        }
        if (live.throttleWarning() != assessment.isWarning) {
            live.setThrottleWarning(assessment.isWarning);
        }
        if (!(live.gpuClockWindowAnalysisConfig() == readings.gpuConfig)) {
            live.setGpuClockWindowAnalysisConfig(readings.gpuConfig);
        }
        live.applyEventSnapshot(recentEvents);
    }
    if (trendDue) {
        live.setLastTrendRefreshAt(sample.timestamp);
        // History gets the raw preview together with the flag, unlike the card, which gets an
        // empty preview when the flag is false.
        live.appendHistory(sample, readings.previewDecision, previewActive, assessment);
    }
    // Outside both branches, so the event is checked even when another tick's refresh has left
    // nothing due.
    handleAlerts(latestEvent);
}

void AppRuntime::bindCaptureCard(CaptureCard& card) {
    // The namespace is needed: without it the name would find this one-argument member and not the
    // free function.
    ordax::bindCaptureCard(card, *capture_);
}

}  // namespace ordax
