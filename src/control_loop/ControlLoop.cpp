#include "control_loop/ControlLoop.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "control_loop/ControlLoopFailure.hpp"
#include "platform/thread_name/ThreadName.hpp"
#include "shared/Defaults.hpp"

namespace ordax {

namespace {

constexpr Seconds kCyclePause{static_cast<double>(Defaults::tickIntervalMs) / 1000.0};

std::string modeChangedText(ControlMode mode) {
    return "Mode changed to " + std::string(displayName(mode));
}

}  // namespace

ControlLoop::ControlLoop(std::shared_ptr<TelemetryProvider> telemetryProvider,
                         std::shared_ptr<FanController> fanController,
                         std::shared_ptr<PersistentStore> store, std::shared_ptr<EventRing> events,
                         std::shared_ptr<HardwareCapabilityTracker> hardwareCapabilityTracker,
                         Environment environment)
    : telemetryProvider_(std::move(telemetryProvider)),
      fanController_(std::move(fanController)),
      store_(std::move(store)),
      events_(std::move(events)),
      hardwareCapabilityTracker_(std::move(hardwareCapabilityTracker)),
      clock_(environment.clock ? std::move(environment.clock) : std::make_shared<SystemClock>()) {}

void ControlLoop::refuseReentry() const {
    const std::thread::id self = std::this_thread::get_id();
    if (turnHolder_.load() == self) {
        throw ControlLoopReentered();
    }
    // The task's own thread, outside a tick: stop() would wait for the task to end.
    if (taskThread_.load() == self) {
        throw ControlLoopReentered();
    }
}

ControlLoop::Turn::Turn(ControlLoop& loop, TurnKind kind) : loop_(loop) {
    if (kind == TurnKind::tick) {
        // The loop task ticks on its own thread; only a tick inside a tick is refused.
        if (loop_.turnHolder_.load() == std::this_thread::get_id()) {
            throw ControlLoopReentered();
        }
        held_ = std::unique_lock(loop_.turnMutex_);
    } else {
        loop_.refuseReentry();
        const bool fans = kind == TurnKind::fanCommand;
        // The fan count rises first and falls last, so whoever sees a command waiting also sees
        // whether it acts on the fans.
        if (fans) {
            loop_.fanCommandsWaiting_.fetch_add(1);
        }
        loop_.commandsWaiting_.fetch_add(1);
        struct Arrived {
            ControlLoop& loop;
            bool fans;
            ~Arrived() {
                loop.commandsWaiting_.fetch_sub(1);
                if (fans) {
                    loop.fanCommandsWaiting_.fetch_sub(1);
                }
            }
        } arrived{loop_, fans};
        held_ = std::unique_lock(loop_.turnMutex_);
    }
    loop_.turnHolder_.store(std::this_thread::get_id());
}

ControlLoop::Turn::~Turn() {
    loop_.turnHolder_.store(std::thread::id{});
}

ControlLoop::~ControlLoop() {
    std::optional<std::jthread> task;
    {
        std::lock_guard lock(mutex_);
        task.swap(runningTask_);
    }
    // jthread's destructor asks the task to stop and waits for it.
}

ControlMode ControlLoop::mode() const {
    std::lock_guard lock(mutex_);
    return core_.mode;
}

ControlStatus ControlLoop::status() const {
    std::lock_guard lock(mutex_);
    return reportedStatus();
}

ControlAuthorityState ControlLoop::controlAuthorityState() const {
    std::lock_guard lock(mutex_);
    return authority_.holder();
}

LearnedModel ControlLoop::model() const {
    std::lock_guard lock(mutex_);
    return core_.model;
}

std::optional<AdaptiveLeadModel> ControlLoop::adaptiveModel() const {
    std::lock_guard lock(mutex_);
    return core_.adaptiveModel;
}

ThrottleAssessment ControlLoop::latestThrottleAssessment() const {
    std::lock_guard lock(mutex_);
    return assessment_.latestThrottleAssessment;
}

std::optional<ControlDecision> ControlLoop::systemPreviewDecision() const {
    std::lock_guard lock(mutex_);
    return core_.systemPreviewDecision;
}

bool ControlLoop::commandWaiting() const {
    return commandsWaiting_.load() > 0;
}

ControlLoop::StateView ControlLoop::inspect() const {
    std::lock_guard lock(mutex_);
    return StateView{reportedStatus(), core_,   fans_,          authority_, startup_,
                     loadBiases_,      hybrid_, systemPreview_, estimators_};
}

FanAuthority ControlLoop::fanAuthority() const {
    std::lock_guard lock(mutex_);
    return authority_;
}

// Mode changes and external operations.

void ControlLoop::resetForModeEntry(ControlMode mode) {
    loadBiases_ = LoadBiasState{};
    resetHybridState();
    resetSystemPreviewState();
    core_.mode = mode;
    fans_.readFailures = 0;
    fans_.writeFailures = 0;
    fans_.fanTelemetryDegraded = false;
    hybrid_.riskEMA = 0;
    hybrid_.takeoverGraceUntil.reset();
    const Date now = clock_->now();
    if (mode == ControlMode::quietHybrid) {
        hybrid_.takeoverGraceUntil = now + Seconds(Defaults::hybridTakeoverObserveGraceSeconds);
    }
    if (usesSystemAuthorityByDefault(mode)) {
        fans_.throttleStreak = 0;
        core_.lastDecision.reset();
        startup_.resetCleared();
        estimators_.boundary.boundaryDroopStreak = 0;
        estimators_.boundary.boundaryLastObservationAt.reset();
    } else {
        startup_.restartAt(now);
    }
}

void ControlLoop::setMode(ControlMode requested) {
    // From inside the loop even a change to nothing fails, as every command does there.
    refuseReentry();
    // Asked before the turn: waiting for it would cut the tick's fan walk for nothing.
    if (mode() == requested) {
        return;
    }
    const Turn turn(*this, TurnKind::fanCommand);
    Lock lock(mutex_);
    if (core_.mode == requested) {
        return;  // another command chose it meanwhile
    }
    noteLateReplies();
    if (authority_.inFallback() && requested != ControlMode::systemAuto) {
        raiseDeferred("Fallback cleared after mode change", EventLevel::info);
    }
    // A mode change starts afresh: a later fallback is told of again.
    authority_.forgetFallback();
    resetForModeEntry(requested);

    releaseDeferredInto_.reset();
    if (usesSystemAuthorityByDefault(requested)) {
        // Unless the release is answered, the claim stays with whoever had it:
        // the system is not in charge until a reset has gone through, which
        // the ticks retry, and fans Ordax held stay driven meanwhile in quiet
        // hybrid. One left to the tick's turn has not failed (yet).
        const CommandHandBack release = commandHandsBack(lock);
        switch (release.outcome) {
            case CommandHandBack::Outcome::done:
                authority_.setClaim(ControlAuthorityState::system);
                break;
            case CommandHandBack::Outcome::deferred:
                releaseDeferredInto_ = requested;
                break;
            case CommandHandBack::Outcome::failed:
                raiseDeferred(releaseFailedText(requested, release.failure), EventLevel::warning);
                break;
        }
        raiseDeferred(modeChangedText(requested), EventLevel::info);
    } else {
        // A change into a mode that drives the fans has ended any fallback;
        // the fans are Ordax's once its first write goes through.
        authority_.setClaim(ControlAuthorityState::ordax);
        raiseDeferred(modeChangedText(requested), EventLevel::info);
        // The fans are only read here; the next tick writes them with its first decision.
        // While the helper has not answered, the tick's own read finds out in its turn.
        const Instant startedAt = clock_->monotonicNow();
        if (authority_.commandMayCall(startedAt)) {
            std::optional<std::string> failure;
            try {
                const auto readings = fanCall(lock, [&] { return fanController_->readFans(); });
                authority_.readAnswered(FanAuthority::Call::tickRead);
                noteFansRead(readings);
                if (sanitize(readings).empty()) {
                    failure = std::string(kFanTelemetryUnavailable);
                } else {
                    noteFanTelemetryRecoveredIfNeeded(lock);
                }
            } catch (...) {
                authority_.readUnanswered(FanAuthority::Call::tickRead, startedAt, true);
                failure = std::string(kFanTelemetryReadFailure) + currentFailureText();
            }
            if (failure && !tolerateFanTelemetryFailure(lock, *failure)) {
                enterFallback(lock, *failure);
            }
        }
    }
    flushDeferredEventWrites(lock);
}

void ControlLoop::setExternalCooldownMaxFans(bool enabled) {
    refuseReentry();
    // Asked before the turn, as in setMode.
    {
        std::lock_guard lock(mutex_);
        if (enabled == fans_.externalCooldownMaxFansActive) {
            return;
        }
    }
    const Turn turn(*this, TurnKind::fanCommand);
    Lock lock(mutex_);
    if (enabled == fans_.externalCooldownMaxFansActive) {
        return;
    }
    noteLateReplies();
    fans_.externalCooldownMaxFansActive = enabled;
    fans_.externalCooldownHeldMaxOnce = false;
    fans_.externalCooldownDriftStreak = 0;
    const auto loopHolds = [this] { authority_.setClaim(ControlAuthorityState::ordax); };
    if (enabled) {
        loopHolds();
        core_.lastDecision.reset();
        raise(lock, "External cooldown max fans enabled", EventLevel::info);
        return;
    }
    if (usesSystemAuthorityByDefault(core_.mode)) {
        if (commandHandsBack(lock).outcome == CommandHandBack::Outcome::done) {
            authority_.setClaim(ControlAuthorityState::system);
        }
    } else {
        // The loop drives the fans again from the next tick; a failed reset
        // hands nothing back that anyone relies on, nor does one not made
        // while the helper has not answered.
        if (authority_.commandMayCall(clock_->monotonicNow())) {
            handFansBackToSystem(lock, HandBack::bestEffort);
        }
        loopHolds();
    }
    core_.lastDecision.reset();
    raise(lock, "External cooldown max fans released", EventLevel::info);
}

void ControlLoop::updateModel(const LearnedModel& model) {
    const Turn turn(*this, TurnKind::command);
    std::lock_guard lock(mutex_);
    core_.model = model;
    core_.hasLearnedReferenceModel = true;
}

void ControlLoop::updateAdaptiveModel(const std::optional<AdaptiveLeadModel>& model) {
    const Turn turn(*this, TurnKind::command);
    Lock lock(mutex_);
    core_.adaptiveModel = model;
    if (model) {
        raise(lock,
              "Adaptive predictor active: " + model->predictorName + " (v" +
                  std::to_string(model->version) + ")",
              EventLevel::info);
    } else {
        raise(lock, "Adaptive predictor inactive; using baseline policy", EventLevel::info);
    }
}

void ControlLoop::recordRuntimeEvent(const RuntimeEvent& event) {
    Lock lock(mutex_);
    raiseEvent(lock, event);
}

void ControlLoop::seedAdaptiveState(
    const std::optional<ThrottleBoundaryEstimate>& boundary,
    const std::optional<ControlContextSnapshot>& context,
    const std::optional<AdaptiveNormalizerState>& normalizers,
    const std::optional<AdaptiveControllerParameters>& controllerParameters) {
    const Turn turn(*this, TurnKind::command);
    std::lock_guard lock(mutex_);
    if (boundary) {
        estimators_.boundary.seed(*boundary);
    } else {
        estimators_.boundary.throttleBoundaryEstimate.reset();
    }
    estimators_.controlContextSnapshot = context;
    estimators_.adaptiveNormalizerState = normalizers;
    estimators_.adaptiveControllerParameters = controllerParameters;
}

void ControlLoop::fetchCalibration(Lock& lock) {
    if (core_.latestHardwareCapabilityCalibration || !hardwareCapabilityTracker_) {
        return;
    }
    auto calibration = outside(lock, [&] { return hardwareCapabilityTracker_->snapshot(); });
    // A tick may have cached a newer one while the tracker was asked.
    if (!core_.latestHardwareCapabilityCalibration) {
        core_.latestHardwareCapabilityCalibration = std::move(calibration);
    }
}

std::optional<HardwareCapabilityCalibration> ControlLoop::hardwareCapabilityCalibrationSnapshot() {
    Lock lock(mutex_);
    fetchCalibration(lock);
    return core_.latestHardwareCapabilityCalibration;
}

GPUClockWindowAnalysisConfig ControlLoop::liveGPUClockWindowAnalysisConfig() {
    Lock lock(mutex_);
    fetchCalibration(lock);
    const auto& calibration = core_.latestHardwareCapabilityCalibration;
    const auto& parameters = estimators_.adaptiveControllerParameters;
    const auto learntAndReady = [](const std::optional<double>& learnt, std::int64_t evidence,
                                   std::int64_t needed) {
        return learnt && std::isfinite(*learnt) && *learnt > 0 && evidence >= needed;
    };

    GPUClockWindowAnalysisConfig config;
    if (parameters && std::isfinite(parameters->strictGPUClockFloorRatio) &&
        parameters->strictGPUClockFloorRatio > 0 && parameters->strictGPUClockFloorRatio < 1) {
        config.strictFloorRatio = parameters->strictGPUClockFloorRatio;
    }
    config.baselineGPUFreqMHz = core_.model.baselineGPUFreqMHz;
    config.baselinePFreqMHz = core_.model.baselinePFreqMHz;
    if (calibration) {
        config.learnedGPUHighQualifiedMHz = calibration->gpu.learnedHighQualifiedMHz;
        config.gpuReadyForJudgment = learntAndReady(calibration->gpu.learnedHighQualifiedMHz,
                                                    calibration->gpu.readinessEvidenceCount, 4);
        config.gpuGrantedStateTrustVerdict = calibration->gpu.grantedStateTrust.verdict;
        config.learnedCPUHighQualifiedMHz = calibration->cpu.learnedHighQualifiedMHz;
        config.cpuReadyForJudgment = learntAndReady(calibration->cpu.learnedHighQualifiedMHz,
                                                    calibration->cpu.readinessEvidenceCount, 3);
    }
    return config;
}

std::optional<std::vector<FanLimits>> ControlLoop::currentFanInventorySnapshot() {
    // A command like any other: it keeps the contact schedule, and what it
    // reads of the fans counts as what any read shows.
    const Turn turn(*this, TurnKind::command);
    Lock lock(mutex_);
    noteLateReplies();
    std::vector<FanLimits> fans;
    bool read = false;
    const Instant startedAt = clock_->monotonicNow();
    if (authority_.commandMayCall(startedAt)) {
        try {
            const auto readings = fanCall(lock, [&] { return fanController_->readFans(); });
            authority_.readAnswered(FanAuthority::Call::tickRead);
            noteFansRead(readings);
            fans = sanitize(readings);
            read = true;
        } catch (...) {
            authority_.readUnanswered(FanAuthority::Call::tickRead, startedAt, loopDrivesFans());
        }
    }
    if (!read) {
        fans = cachedFanReadings(fans_);
    }
    if (fans.empty()) {
        return std::nullopt;
    }
    return fans;
}

void ControlLoop::setActiveProfilingRunID(std::optional<std::int64_t> runID) {
    std::lock_guard lock(mutex_);
    core_.activeProfilingRunID = runID;
}

// Lifecycle and subscribers.

Uuid ControlLoop::subscribe(Subscriber handler) {
    const Uuid id = Uuid::random();
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<SubscriberList>(*subscribers_);
    next->emplace_back(id, std::move(handler));
    subscribers_ = std::move(next);
    return id;
}

void ControlLoop::unsubscribe(const Uuid& id) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<SubscriberList>(*subscribers_);
    std::erase_if(*next, [&](const auto& entry) { return entry.first == id; });
    subscribers_ = std::move(next);
}

void ControlLoop::notify(Lock& lock, const TelemetrySample& sample,
                         const std::optional<ControlDecision>& decision,
                         const ThrottleAssessment& assessment) {
    const std::shared_ptr<const SubscriberList> subscribers = subscribers_;
    if (subscribers->empty()) {
        return;
    }
    // A handler that reads the loop or subscribes takes the state lock; the
    // turn stays with this tick, so a command from a handler still fails.
    outside(lock, [&] {
        for (const auto& [id, handler] : *subscribers) {
            // A failing handler costs neither the tick nor the other handlers.
            try {
                handler(sample, decision, assessment);
            } catch (...) {
            }
        }
    });
}

void ControlLoop::start() {
    std::lock_guard lock(mutex_);
    if (runningTask_) {
        return;
    }
    runningTask_.emplace([this](std::stop_token stop) { run(std::move(stop)); });
}

void ControlLoop::run(std::stop_token stop) {
    taskThread_.store(std::this_thread::get_id());
    struct Ended {
        std::atomic<std::thread::id>& thread;
        ~Ended() { thread.store(std::thread::id{}); }
    } ended{taskThread_};
    platform::nameCurrentThread("control-loop");
    try {
        telemetryProvider_->start(Defaults::tickIntervalMs);
    } catch (...) {
        // Without a provider there is no sample: the loop cycles without ticking.
    }
    while (!stop.stop_requested()) {
        try {
            if (auto sample = telemetryProvider_->latestSample()) {
                tickNow(std::move(*sample));
            }
        } catch (...) {
            // The tick handles every collaborator failure itself; anything that
            // still arrives here is recorded, and the loop keeps running.
            events_->append(makeRuntimeEvent(*clock_,
                                             "Control loop cycle failed: " + currentFailureText(),
                                             EventLevel::error, RuntimeEventType::generic));
        }
        // The pause follows the tick: a cycle lasts the tick plus 250 ms.
        clock_->sleepUntil(clock_->monotonicNow() + kCyclePause, stop);
    }
}

void ControlLoop::tickNow(const TelemetrySample& sample) {
    tickNow(TelemetrySample(sample));
}

void ControlLoop::tickNow(TelemetrySample&& sample) {
    const Turn turn(*this, TurnKind::tick);
    Lock lock(mutex_);
    // The series describes the window by address: a tick that throws must not leave it to a
    // command that reads the window after the tick changed it.
    struct ForgetTickRisks {
        std::optional<ProxyRiskSeries>& risks;
        ~ForgetTickRisks() { risks.reset(); }
    } forget{tickRisks_};
    tickRisks_.reset();
    // Commands between ticks call the fan controller outside any turn on the contact schedule.
    struct EndContactTurn {
        FanAuthority& authority;
        ~EndContactTurn() { authority.endTick(); }
    } endTurn{authority_};
    authority_.beginTick();
    tick(lock, sample);
    flushDeferredEventWrites(lock);
}

void ControlLoop::stop() {
    // From the loop's own thread it would wait for itself to end: it fails
    // before the task is touched, and the loop runs on.
    refuseReentry();
    std::optional<std::jthread> task;
    {
        std::lock_guard lock(mutex_);
        task.swap(runningTask_);
    }
    // The task ends before the fans are reset, so no tick in flight writes
    // them afterwards.
    if (task) {
        task->request_stop();
        task->join();
    }
    try {
        telemetryProvider_->stop();
    } catch (...) {
    }

    const Turn turn(*this, TurnKind::fanCommand);
    Lock lock(mutex_);
    // The fans are the system's once the reset is answered; until then the
    // hand-back is owed.
    // Nothing drives them after a stop, whatever became of the reset.
    handFansBackToSystem(lock);
    authority_.setClaim(ControlAuthorityState::system);
    estimators_.slope = TemperatureSlope{};
    fans_.throttleStreak = 0;
    authority_.forgetFallback();
    loadBiases_ = LoadBiasState{};
    estimators_.controlContextSnapshot.reset();
    estimators_.adaptiveNormalizerState.reset();
    estimators_.adaptiveControllerParameters.reset();
    estimators_.systemPreviewAdaptiveControllerParameters.reset();
    estimators_.contextWindow.clear();
    estimators_.systemPreviewContextWindow.clear();
    startup_.resetCleared();
    hybrid_.riskEMA = 0;
    hybrid_.lastObservedSystemTargets.clear();
    hybrid_.lastObservedSystemTargetsAt.reset();
    hybrid_.systemFloorActivationStreak = 0;
    estimators_.boundary.boundaryDroopStreak = 0;
    estimators_.boundary.boundaryLastObservationAt.reset();
    estimators_.lastFallbackSignature.reset();
    fans_.lastValidFanReadings.clear();
    assessment_.latestThrottleAssessment = ThrottleAssessment{};
    assessment_.throttleWarningClearCandidateAt.reset();
    fans_.externalCooldownMaxFansActive = false;
    fans_.externalCooldownHeldMaxOnce = false;
    fans_.externalCooldownDriftStreak = 0;
    resetHybridState();
    resetSystemPreviewState();
}

// Runtime events.

void ControlLoop::raiseEvent(Lock& lock, RuntimeEvent event) {
    events_->append(event);
    if (core_.activeProfilingRunID) {
        outside(lock, [&] { store_->writeRuntimeEvent(event); });
    }
}

void ControlLoop::raise(Lock& lock, std::string message, EventLevel level, RuntimeEventType type) {
    raiseEvent(lock, makeRuntimeEvent(*clock_, std::move(message), level, type));
}

void ControlLoop::raiseDeferred(std::string message, EventLevel level) {
    raiseDeferred(makeRuntimeEvent(*clock_, std::move(message), level, RuntimeEventType::generic));
}

void ControlLoop::raiseDeferred(RuntimeEvent event) {
    events_->append(event);
    deferredEventWrites_.push_back(std::move(event));
}

void ControlLoop::flushDeferredEventWrites(Lock& lock) {
    while (!deferredEventWrites_.empty()) {
        std::vector<RuntimeEvent> due;
        due.swap(deferredEventWrites_);
        for (const RuntimeEvent& event : due) {
            // The run is judged now, not when the event was raised.
            if (core_.activeProfilingRunID) {
                outside(lock, [&] { store_->writeRuntimeEvent(event); });
            }
        }
    }
}

}  // namespace ordax
