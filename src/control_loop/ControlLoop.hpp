#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "control_loop/AdaptiveNormalizers.hpp"
#include "control_loop/ControlContextWindow.hpp"
#include "control_loop/ControlLoopState.hpp"
#include "control_loop/FanActuationState.hpp"
#include "control_loop/FanAuthority.hpp"
#include "control_loop/HybridAuthority.hpp"
#include "control_loop/LoadBiases.hpp"
#include "control_loop/PerformanceWarningCounterfactual.hpp"
#include "control_loop/QuietHybridGuards.hpp"
#include "control_loop/StartupController.hpp"
#include "control_loop/StrictClockThrottleSignals.hpp"
#include "control_loop/TemperatureSlope.hpp"
#include "control_loop/ThrottleAssessor.hpp"
#include "control_loop/ThrottleBoundaryEstimator.hpp"
#include "policy/ClockWindowAnalysis.hpp"
#include "policy/HardwareCapabilityTracker.hpp"
#include "policy/PolicyContext.hpp"
#include "shared/AdaptiveControlState.hpp"
#include "shared/Clock.hpp"
#include "shared/EventRing.hpp"
#include "shared/Protocols.hpp"
#include "shared/ThrottleAssessment.hpp"
#include "shared/Uuid.hpp"

namespace ordax {

// The single live controller. Once started it takes the telemetry provider's
// newest sample four times a second, runs one control tick on it (read and
// clean the fans, estimate, assess throttling, decide and write the fans, or
// only watch while the system drives them), records what it did and hands
// every tick to its subscribers.
//
// One actor: ticks and commands (mode, cooldown, models, seeding, stop) take
// turns, so a command never lands between a tick's collaborator calls. A
// command waits for the tick in progress and applies between ticks; when it
// returns, the fans, the mode, the status and the authority agree. A command
// that acts on the fans asks the tick in progress to leave its remaining fan
// writes, so it waits at most for the fan request in flight and what the tick
// does after its writes, never for a whole walk over a stuck helper. Property
// reads and the run id take only the state lock, which the turn holder gives
// up while it waits on a collaborator (fan controller, telemetry provider,
// store, capability tracker) and while it notifies its subscribers.
//
// A helper that does not answer is asked again at most once per retry
// interval (2 s), whatever for: releasing the fans, ending the fallback, or
// reading them while the system drives them. Between those calls the ticks
// keep their 250 ms cycle.
class ControlLoop {
  public:
    // Called once per tick with its sample, its decision (absent on every path
    // that decides nothing) and its throttle assessment. Handlers run on the
    // ticking thread at the end of the tick, which still holds its turn: they
    // must return quickly. They may read the loop (the properties, inspect(),
    // the snapshots), subscribe, unsubscribe, set the run id and record an
    // event. Every command (setMode, setExternalCooldownMaxFans, updateModel,
    // updateAdaptiveModel, seedAdaptiveState, stop) fails there with
    // ControlLoopReentered before it looks at anything, one that would change
    // nothing included, and leaves the loop running as it was. A notification
    // already under way still reaches a handler unsubscribed meanwhile; once
    // stop() has returned, the loop's own cycle notifies no one.
    using Subscriber = std::function<void(
        const TelemetrySample&, const std::optional<ControlDecision>&, const ThrottleAssessment&)>;

    struct Environment {
        // Event times, start-up and hold times, and the pause between cycles;
        // null: the system clock.
        std::shared_ptr<const Clock> clock;
    };

    // No input or output, no task, no event.
    ControlLoop(std::shared_ptr<TelemetryProvider> telemetryProvider,
                std::shared_ptr<FanController> fanController,
                std::shared_ptr<PersistentStore> store, std::shared_ptr<EventRing> events,
                std::shared_ptr<HardwareCapabilityTracker> hardwareCapabilityTracker = nullptr,
                Environment environment = {});
    // Ends the loop task and waits for it; the fans are left as they are.
    ~ControlLoop();
    ControlLoop(const ControlLoop&) = delete;
    ControlLoop& operator=(const ControlLoop&) = delete;

    ControlMode mode() const;
    ControlStatus status() const;
    ControlAuthorityState controlAuthorityState() const;
    LearnedModel model() const;
    std::optional<AdaptiveLeadModel> adaptiveModel() const;
    ThrottleAssessment latestThrottleAssessment() const;
    std::optional<ControlDecision> systemPreviewDecision() const;

    // Releases the fans to the system in systemAuto and quietHybrid, clears
    // the fallback, and reads the fans once in quiet and performance; the next
    // tick writes them. The mode already chosen changes nothing: the call
    // returns at once and leaves the tick in progress alone (from a
    // subscriber it fails, as every command does there).
    void setMode(ControlMode mode);
    // Holds every fan at its maximum from the next tick on, in any mode. The
    // state already in force changes nothing, as with setMode.
    void setExternalCooldownMaxFans(bool enabled);
    void updateModel(const LearnedModel& model);
    void updateAdaptiveModel(const std::optional<AdaptiveLeadModel>& model);
    void recordRuntimeEvent(const RuntimeEvent& event);
    // Replaces the four records; an absent one clears its field. A boundary
    // also becomes the only boundary observation.
    void seedAdaptiveState(const std::optional<ThrottleBoundaryEstimate>& boundary,
                           const std::optional<ControlContextSnapshot>& context,
                           const std::optional<AdaptiveNormalizerState>& normalizers,
                           const std::optional<AdaptiveControllerParameters>& controllerParameters);
    GPUClockWindowAnalysisConfig liveGPUClockWindowAnalysisConfig();
    std::optional<HardwareCapabilityCalibration> hardwareCapabilityCalibrationSnapshot();
    // A fresh, cleaned reading of the fans; the cached readings when the read
    // fails; absent when there is nothing.
    std::optional<std::vector<FanLimits>> currentFanInventorySnapshot();
    void setActiveProfilingRunID(std::optional<std::int64_t> runID);
    Uuid subscribe(Subscriber handler);
    void unsubscribe(const Uuid& id);
    // Starts the provider (250 ms) and the loop task, unless a task was started
    // and not stopped since.
    void start();
    // Ends the loop task and waits for it, stops the provider, gives the fans
    // back to the system and clears the per-run state. On the loop's own
    // thread it fails with ControlLoopReentered and changes nothing.
    void stop();

    // The adaptive estimators' state: the slope, the five-minute windows, the
    // throttle boundary and the records rebuilt from them every tick.
    struct EstimatorState {
        TemperatureSlope slope;
        ControlContextWindow contextWindow;
        ControlContextWindow systemPreviewContextWindow;
        ThrottleBoundaryEstimator boundary;
        std::optional<ControlContextSnapshot> controlContextSnapshot;
        std::optional<AdaptiveNormalizerState> adaptiveNormalizerState;
        std::optional<AdaptiveControllerParameters> adaptiveControllerParameters;
        std::optional<AdaptiveControllerParameters> systemPreviewAdaptiveControllerParameters;
        NearFullClockWindows nearFullClockWindows;
        std::optional<std::string> lastFallbackSignature;
        bool performanceWarningCounterfactualActive = false;
    };
    // A copy of the loop's state records, for tests and diagnostics.
    struct StateView {
        // What status() reports.
        ControlStatus status;
        ControlLoopCoreState core;
        FanActuationState fans;
        FanAuthority authority;
        StartupProgressState startup;
        LoadBiasState loadBiases;
        HybridAuthorityState hybrid;
        SystemPreviewState systemPreview;
        EstimatorState estimators;
    };
    StateView inspect() const;
    // Who holds the fans and what is owed to them; a cheap part of inspect().
    FanAuthority fanAuthority() const;
    // A command is waiting for the tick in progress; for tests and diagnostics.
    bool commandWaiting() const;

    // One control tick on `sample`, on the calling thread, exactly as the loop
    // task runs it; for tests and benchmarks.
    void tickNow(const TelemetrySample& sample);
    void tickNow(TelemetrySample&& sample);

  private:
    using Lock = std::unique_lock<std::mutex>;

    // The turn of one tick or one command; taken before the state lock.
    enum class TurnKind { tick, command, fanCommand };
    class Turn {
      public:
        Turn(ControlLoop& loop, TurnKind kind);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

      private:
        ControlLoop& loop_;
        std::unique_lock<std::mutex> held_;
    };
    // Throws ControlLoopReentered on the loop's own thread (a subscriber, a
    // collaborator called by a tick, the loop task), before anything is looked at.
    void refuseReentry() const;

    using StrictThrottleEvaluation = PerformanceThrottleEvaluation;
    using WarningCounterfactual = PerformanceWarningCounterfactual;
    using GuardedDecision = ordax::GuardedDecision;
    using LoadBiases = SessionLoadBiases;
    using TakeoverVerdict = ordax::TakeoverVerdict;

    // Lifecycle and subscribers.
    void run(std::stop_token stop);
    // Takes the sample's contents for its working copy once the fans are read.
    void tick(Lock& lock, TelemetrySample& sample);
    // Runs the handlers with the state lock given up, over the list as it was
    // when the notification began.
    void notify(Lock& lock, const TelemetrySample& sample,
                const std::optional<ControlDecision>& decision,
                const ThrottleAssessment& assessment);

    // The tick's paths.
    void monitoringTick(Lock& lock, const TelemetrySample& sample);
    void fallbackEntryTick(Lock& lock, const TelemetrySample& sample, const std::string& reason);
    // `previous` is the sample of the tick before; `slope` this tick's smoothed slope.
    void decisionTick(Lock& lock, const TelemetrySample& work,
                      const std::optional<TelemetrySample>& previous,
                      const std::vector<FanLimits>& fans, double slope,
                      const StrictThrottleEvaluation& raw, const StrictThrottleEvaluation& held,
                      const ThrottleAssessment& assessment);
    bool loopOwnsFans() const;
    TelemetrySample workSample(TelemetrySample&& sample, const std::vector<FanLimits>& fans) const;
    void noteObservedSystemTargets(const std::vector<FanLimits>& fans, Date at);
    void noteStrictThrottle(const StrictThrottleEvaluation& evaluation, Date at);
    PolicyContext policyContext(const TelemetrySample& work,
                                const std::optional<TelemetrySample>& previous,
                                const std::vector<FanLimits>& fans, double tempSlopeCps,
                                double burstBoost, const LoadBiases& biases) const;
    // What the estimators and the clock-throttle signals read of the loop.
    AdaptiveEstimatorInputs estimatorInputs() const;
    // The same over another window and another held parameter record.
    AdaptiveEstimatorInputs estimatorInputs(
        const ControlContextWindow& window,
        const std::optional<AdaptiveControllerParameters>& heldParameters) const;
    ClockThrottleInputs clockThrottleInputs() const;
    std::optional<ControlDecision> syntheticSystemBaselineDecision(
        const std::vector<FanLimits>& fans, double risk, std::optional<ControlMode> mode) const;

    // Where the estimators, the throttle assessment, the burst and load
    // biases, the start-up controller, the quiet-hybrid authority and guards,
    // the event flags and the system-auto preview enter the tick. Each answers
    // what its own rules give when nothing is known yet.
    double updateTempSlope(const TelemetrySample& sample);
    // The same, handing last tick's sample to `previous` instead of copying it.
    double updateTempSlope(const TelemetrySample& sample, std::optional<TelemetrySample>& previous);
    void updateAdaptiveEstimates(Lock& lock, const TelemetrySample& work, double tempSlopeCps);
    void updateSystemPreviewSample(const TelemetrySample& work);
    StrictThrottleEvaluation strictThrottleEvaluation(const TelemetrySample& sample);
    ThrottleAssessment buildThrottleAssessment(Lock& lock, const TelemetrySample& sample,
                                               const StrictThrottleEvaluation& evaluation);
    std::optional<ControlDecision> buildSystemPreviewDecision(
        const TelemetrySample& work, const std::optional<TelemetrySample>& previous,
        const std::vector<FanLimits>& fans, double tempSlopeCps,
        const StrictThrottleEvaluation& raw, const StrictThrottleEvaluation& held);
    LoadBiases updateSessionLoadBiases(const TelemetrySample& work,
                                       const std::optional<TelemetrySample>& previous,
                                       double tempSlopeCps, const StrictThrottleEvaluation& raw);
    double updateBurstRiskBoost(Lock& lock, const TelemetrySample& work,
                                const std::optional<TelemetrySample>& previous,
                                double tempSlopeCps);
    void resetLoadBiasState();
    void updateRiskEMA(double risk);
    void updateStartupState(Lock& lock, const TelemetrySample& work, double risk);
    // What the biases, the start-up controller and the quiet-hybrid authority read of the loop.
    MachineView machineView() const;
    StartupInputs startupInputs() const;
    // Figures the estimators' window owns; the risk series falls back on riskEMA.
    StartupStatistics startupStatistics(double riskEMA) const;
    std::size_t contextWindowSize() const;
    double burstActivationThreshold() const;
    double thermalOnsetFloorC(const TelemetrySample& sample) const;
    static ThermalDebtThrottle thermalDebtThrottle(const StrictThrottleEvaluation& evaluation);
    WarningCounterfactual evaluatePerformanceWarningCounterfactual(
        const TelemetrySample& work, double risk, double tempSlopeCps,
        const StrictThrottleEvaluation& raw, const ThrottleAssessment& assessment,
        double tailSettlingBias) const;
    void reportPerformanceWarningCounterfactualIfNeeded(
        Lock& lock, const TelemetrySample& sample, const WarningCounterfactual& counterfactual);
    TakeoverVerdict evaluateHybridTakeover(const TelemetrySample& work, double risk,
                                           double tempSlopeCps, const StrictThrottleEvaluation& raw,
                                           bool systemConstraintActive) const;
    GuardedDecision enforceQuietHybridGuards(const ControlDecision& proposal,
                                             const TelemetrySample& work,
                                             const std::vector<FanLimits>& fans,
                                             const StrictThrottleEvaluation& held,
                                             double policyRisk, double tempSlopeCps);
    void maybeReleaseHybridAuthority(Lock& lock, const TelemetrySample& work, double risk,
                                     double tempSlopeCps, bool strictThrottleSignal,
                                     bool systemConstraintActive);
    bool hybridReleaseIsSafe(const TelemetrySample& work, double risk, double tempSlopeCps,
                             bool recoveredFromThrottle, bool systemConstraintActive) const;
    double instantThermalDebtTarget(const TelemetrySample& work,
                                    const std::optional<TelemetrySample>& previous,
                                    double tempSlopeCps, const StrictThrottleEvaluation& raw,
                                    double tailSettlingBias, bool systemConstraintActive) const;
    // What the guards read of the live controller.
    GuardView guardView(const MachineView& machine) const;
    // The clocks are back where the post-recovery probe may step down.
    bool clockRecoveredForProbe(const StrictThrottleEvaluation& evaluation) const;
    void maybeReportFallbackAttribution(Lock& lock, const DecisionAttribution& attribution);
    void resetHybridState();
    void resetSystemPreviewState();

    // Fans: reading, writing and the monitor+alert fallback.
    //
    // How a walk over the fans ended. A command that acts on the fans cuts the
    // walk short; that is no failure, and the command sets what follows.
    enum class FanWrite { written, failed, cutShort };
    std::vector<FanLimits> sanitize(const std::vector<FanLimits>& readings);
    bool tolerateFanTelemetryFailure(Lock& lock, const std::string& reason);
    void noteFanTelemetryRecoveredIfNeeded(Lock& lock);
    FanWrite writeFans(Lock& lock, const std::vector<FanLimits>& fans,
                       const std::vector<double>& targets);
    FanWrite apply(Lock& lock, const ControlDecision& decision, const std::vector<FanLimits>& fans);
    FanWrite applyExternalCooldownMaxFans(Lock& lock, const std::vector<FanLimits>& fans);
    FanWrite holdExternalCooldown(Lock& lock, const std::vector<FanLimits>& fans);
    // `afterWrites`: the fans read, but writes to them failed.
    void enterFallback(Lock& lock, const std::string& reason, bool afterWrites = false);
    // While the fallback holds, asks the helper again when the schedule says so,
    // with a read, which writes nothing. When the fans read, ends the fallback
    // as a change into the current mode would and returns true; a failed retry
    // changes nothing but the time of the next one.
    bool retryHelperDuringFallback(Lock& lock);
    // Tells that the fallback is over and who drives the fans now.
    void announceResumedControl(Lock& lock);
    // What entering `mode` resets, whether a command chose it or the fallback
    // gave it back; the fans and the events are the caller's.
    void resetForModeEntry(ControlMode mode);
    void trackThrottlePressure(Lock& lock, const TelemetrySample& sample);
    // resetAuto for a hand-back to the system. An owed one that goes
    // unanswered stays owed and is tried again on the contact schedule; a
    // best-effort one (the cooldown's re-assert, a release the loop keeps
    // the fans through) leaves nothing owed. Returns the failure's text,
    // absent on success.
    enum class HandBack { owed, bestEffort };
    std::optional<std::string> handFansBackToSystem(Lock& lock, HandBack kind = HandBack::owed);
    // Tries an owed hand-back again when the contact schedule lets it; true
    // when no hand-back is owed any more. A release a mode command deferred is
    // told as failed when this try of it fails.
    bool settlePendingHandBack(Lock& lock);
    // A command's hand-back: made now (answered, or failed with its text), or, once the helper
    // has not answered, deferred: owed to the tick's turn, which is no failure of the command.
    struct CommandHandBack {
        enum class Outcome { done, deferred, failed };
        Outcome outcome = Outcome::done;
        std::string failure;
    };
    CommandHandBack commandHandsBack(Lock& lock);
    // What the loop reports, derived from who holds the fans and the mode.
    ControlStatus reportedStatus() const;
    // Whether the loop writes the fans now: it claims them for a mode that
    // drives them, and no fallback holds.
    bool loopDrivesFans() const;
    // What the fans showed, and what late replies said they were told.
    void noteFansRead(const std::vector<FanLimits>& readings);
    void noteLateReplies();
    // Tells of the end of the fallback once the state shows it: Ordax drives
    // the fans, or, where the mode leaves them to it, the system has them.
    void announceResumeIfSettled(Lock& lock);

    // Runtime events.
    void raiseEvent(Lock& lock, RuntimeEvent event);
    void raise(Lock& lock, std::string message, EventLevel level,
               RuntimeEventType type = RuntimeEventType::generic);
    // Appended at once; stored, if a profiling run is active by then, when the
    // raising operation has given way.
    void raiseDeferred(std::string message, EventLevel level);
    void raiseDeferred(RuntimeEvent event);
    void flushDeferredEventWrites(Lock& lock);

    // Fetches the tracker's calibration when none is cached yet.
    void fetchCalibration(Lock& lock);
    // Runs `call` with the loop's lock given up, and takes it back afterwards,
    // also when `call` throws.
    template <class Call>
    decltype(auto) outside(Lock& lock, Call&& call);
    // A call to the fan controller, outside the lock. Late replies that came
    // before its own answer are older than it: they are heard first, so that
    // the caller's answer is the newer word on the fans.
    template <class Call>
    decltype(auto) fanCall(Lock& lock, Call&& call);

    const std::shared_ptr<TelemetryProvider> telemetryProvider_;
    const std::shared_ptr<FanController> fanController_;
    const std::shared_ptr<PersistentStore> store_;
    const std::shared_ptr<EventRing> events_;
    const std::shared_ptr<HardwareCapabilityTracker> hardwareCapabilityTracker_;
    const std::shared_ptr<const Clock> clock_;

    mutable std::mutex mutex_;
    // Held for a whole tick or command, taken before mutex_.
    std::mutex turnMutex_;
    // The thread holding the turn, so that a command from inside the loop
    // fails instead of waiting for itself.
    std::atomic<std::thread::id> turnHolder_{};
    // The loop task's thread while it runs.
    std::atomic<std::thread::id> taskThread_{};
    std::atomic<int> commandsWaiting_{0};
    // Commands waiting that act on the fans: the tick stops writing them.
    std::atomic<int> fanCommandsWaiting_{0};

    ControlLoopCoreState core_;
    FanActuationState fans_;
    // Every call to the fan controller is decided through it.
    FanAuthority authority_;
    // The mode whose release a command left to the tick's turn, until that turn has tried it.
    std::optional<ControlMode> releaseDeferredInto_;
    EstimatorState estimators_;
    ThrottleAssessor assessment_;
    StartupProgressState startup_;
    LoadBiasState loadBiases_;
    HybridAuthorityState hybrid_;
    SystemPreviewState systemPreview_;
    // Replaced, never changed in place: a notification in progress keeps the
    // list it began with while a handler subscribes or unsubscribes.
    using SubscriberList = std::vector<std::pair<Uuid, Subscriber>>;
    std::shared_ptr<const SubscriberList> subscribers_ = std::make_shared<const SubscriberList>();
    std::vector<RuntimeEvent> deferredEventWrites_;
    // The live window's proxy-risk series, from the moment the tick has
    // updated the window and its normalisers until the tick ends.
    mutable std::optional<ProxyRiskSeries> tickRisks_;
    // Whether this tick derived a new live parameter record, and then the one it replaced.
    std::optional<AdaptiveControllerParameters> tickLiveHeldParameters_;
    bool tickLiveDerived_ = false;
    // The sample of the tick before, while a tick runs. Kept between ticks so that the slope
    // step stores each new sample into the allocations of an older one.
    std::optional<TelemetrySample> tickPrevious_;
    std::optional<std::jthread> runningTask_;
};

template <class Call>
decltype(auto) ControlLoop::outside(Lock& lock, Call&& call) {
    lock.unlock();
    struct Relock {
        Lock& lock;
        ~Relock() { lock.lock(); }
    } relock{lock};
    return std::forward<Call>(call)();
}

template <class Call>
decltype(auto) ControlLoop::fanCall(Lock& lock, Call&& call) {
    struct HearLateReplies {
        ControlLoop& loop;
        ~HearLateReplies() { loop.noteLateReplies(); }
    } hear{*this};
    return outside(lock, std::forward<Call>(call));
}

}  // namespace ordax
