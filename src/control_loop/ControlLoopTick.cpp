// One control tick: read and clean the fans, estimate, assess throttling, then
// exactly one path (monitoring, fallback entry, external cooldown,
// system-automatic, quiet-hybrid observe, or decide and write), ending with
// one notification of the subscribers.

#include <algorithm>
#include <utility>

#include "control_loop/AdaptiveControllerParametersDerivation.hpp"
#include "control_loop/ControlEventFlags.hpp"
#include "control_loop/ControlLoop.hpp"
#include "control_loop/ControlLoopFailure.hpp"
#include "control_loop/HybridAuthority.hpp"
#include "control_loop/QuietHybridReasons.hpp"
#include "control_loop/RecoveryFloors.hpp"
#include "control_loop/SystemPreview.hpp"
#include "policy/CPUCapacityProfile.hpp"
#include "policy/CapacityUtilizationNormalizer.hpp"
#include "policy/ControlPolicy.hpp"
#include "policy/FanTargetSmoothing.hpp"

namespace ordax {

// Fan ownership is settled before the read, and it decides what a failed read means: bridged or
// fallback when the loop owns the fans, simply no fans when the system does. The cleaned readings
// then go into the work sample, and the later steps build on one another: calibration, slope,
// window and parameters, preview sample, throttle evaluation, assessment. The external cooldown is
// tested before the mode, so it drives the fans to maximum whatever mode is chosen. Early returns
// each notify before leaving, so a new path must do so too.
void ControlLoop::tick(Lock& lock, TelemetrySample& sample) {
    // A reply that came late counts from the tick after it came.
    noteLateReplies();
    // In System mode too: there the fallback holds only where the external
    // cooldown drove the fans, and it ends, as everywhere, through the retry.
    if (authority_.inFallback()) {
        // The raw sample is passed on as it came, because this path returns before the fans are
        // read, the sample is normalised or the context window grows.
        monitoringTick(lock, sample);
        return;
    }

    // Whether the loop drives the fans is settled once, before the read.
    const bool ownsFans = loopOwnsFans();
    std::vector<FanLimits> readings;
    bool readSucceeded = false;
    // While the system drives the fans a failed read costs nothing: the tick
    // goes on without fans. After one, reads wait for the helper schedule.
    const Instant startedAt = clock_->monotonicNow();
    const bool readWaits = !ownsFans && authority_.systemReadsWait();
    // readWaits is false whenever the loop owns the fans, so such a tick reads without asking
    // mayCall(). When the system drives them and the turn has not come, the read is skipped:
    // readings stay empty and readSucceeded stays false, and the rest of the tick goes on as it
    // does after a failed read.
    if (!readWaits ||
        authority_.mayCall(FanAuthority::Call::tickRead, startedAt, authority_.handBackOwed())) {
        try {
            readings = fanCall(lock, [&] { return fanController_->readFans(); });
            readSucceeded = true;
            authority_.readAnswered(FanAuthority::Call::tickRead);
            noteFansRead(readings);
        } catch (...) {
            authority_.readUnanswered(FanAuthority::Call::tickRead, startedAt, ownsFans);
            if (ownsFans) {
                // currentFailureText() describes the exception being handled, so the text has to
                // be built inside this catch block. The prefix also keeps the reason different
                // from kFanTelemetryUnavailable, which fallbackEntryTick() tests for.
                const std::string reason =
                    std::string(kFanTelemetryReadFailure) + currentFailureText();
                // A failure is bridged while there are valid readings to fall back on and the
                // streak is below Defaults::maxFallbackReadFailures. With a limit of N, failures 1
                // to N-1 in a row are bridged and the Nth enters the fallback; with no valid
                // reading ever cached, the first one does.
                if (!tolerateFanTelemetryFailure(lock, reason)) {
                    fallbackEntryTick(lock, sample, reason);
                    return;
                }
                readings = cachedFanReadings(fans_);
            }
        }
    }
    // An answer without fans is not a recovery. It is counted as one more failure further down,
    // and clearing the streak here first would start the count over on every such tick, so the
    // limit would not be approached.
    if (readSucceeded && ownsFans && !readings.empty()) {
        noteFanTelemetryRecoveredIfNeeded(lock);
    }
    std::vector<FanLimits> fans = sanitize(readings);
    // Targets are noted while the claim is the system's, because once the loop has taken over, the
    // targets read back are the ones Ordax wrote and would pass for the system's own.
    if (core_.mode == ControlMode::quietHybrid &&
        authority_.claim() == ControlAuthorityState::system && !fans.empty()) {
        noteObservedSystemTargets(fans, sample.timestamp);
    }
    // Covers a read that was answered but left no usable fan. It shares the failure count with
    // reads that threw, so a mixture of the two still adds up to the fallback. When the system
    // drives the fans an empty list is accepted, since nothing is to be written.
    if (ownsFans && fans.empty()) {
        const std::string reason(kFanTelemetryUnavailable);
        if (!tolerateFanTelemetryFailure(lock, reason)) {
            fallbackEntryTick(lock, sample, reason);
            return;
        }
        fans = sanitize(cachedFanReadings(fans_));
    }

    // The sample is moved from here, so nothing below may read `sample` again. Both calls of
    // fallbackEntryTick() come earlier and return, which is why they can still pass it on whole.
    TelemetrySample work = workSample(std::move(sample), fans);
    // The calibration is first taken into a local and stored once both tracker calls have
    // returned, so an exception from either leaves the earlier calibration in place and the tick
    // goes on.
    if (hardwareCapabilityTracker_) {
        try {
            auto calibration = outside(lock, [&] {
                hardwareCapabilityTracker_->ingest(work);
                return hardwareCapabilityTracker_->snapshot();
            });
            core_.latestHardwareCapabilityCalibration = std::move(calibration);
        } catch (...) {
            // A learner that fails keeps the calibration it had.
        }
    }
    // Placed after the tracker so that it works with this tick's calibration, and before the
    // slope, the window and the throttle evaluation, which all read the work sample.
    CapacityUtilizationNormalizer::normalize(work, core_.latestHardwareCapabilityCalibration,
                                             CPUCapacityProfile::current());

    // A reference, bound before the slope step fills tickPrevious_, so it shows the sample before
    // this one once that step has run. After it, estimators_.slope.previousSample is already this
    // tick's sample and cannot stand in for it.
    const std::optional<TelemetrySample>& previous = tickPrevious_;
    const double slope = updateTempSlope(work, tickPrevious_);
    // The live estimates must be derived before the preview's, which takes over the live result
    // when both started from the same window and parameters.
    updateAdaptiveEstimates(lock, work, slope);
    updateSystemPreviewSample(work);

    // Two readings of the throttle are carried on. `raw` is what this sample shows and feeds the
    // takeover, the load biases and the release; `held` is the same evaluation after the
    // assessment has had its say, and feeds the guards, the strict throttle streak and the
    // preview's recovery test.
    const StrictThrottleEvaluation raw = strictThrottleEvaluation(work);
    noteStrictThrottle(raw, work.timestamp);
    const ThrottleAssessment assessment = buildThrottleAssessment(lock, work, raw);
    const StrictThrottleEvaluation held = raw.heldBy(assessment);

    // A preview makes sense while the system alone drives the fans. In other modes, or during the
    // cooldown, the old one is cleared so that no stale preview is left standing.
    if (core_.mode == ControlMode::systemAuto && !fans_.externalCooldownMaxFansActive) {
        core_.systemPreviewDecision =
            buildSystemPreviewDecision(work, previous, fans, slope, raw, held);
    } else {
        core_.systemPreviewDecision.reset();
    }

    if (core_.activeProfilingRunID) {
        // Mode and holder are copied to locals before the store is called, so the callback takes
        // them from this tick's copies and not from the loop's state.
        const ControlMode mode = core_.mode;
        const ControlAuthorityState authority = authority_.holder();
        outside(lock, [&] { store_->writeSample(work, mode, authority); });
    }

    if (fans_.externalCooldownMaxFansActive) {
        // The maximum is no policy decision, so lastDecision is cleared and a later decision does
        // not continue from an outdated one. After a failed or cut-short walk the claim is left
        // alone: writeFans() may have entered the fallback, and claiming the fans for Ordax here
        // would contradict it.
        if (holdExternalCooldown(lock, fans) == FanWrite::written) {
            authority_.setClaim(ControlAuthorityState::ordax);
            core_.lastDecision.reset();
        }
        notify(lock, work, std::nullopt, assessment);
        return;
    }

    if (core_.mode == ControlMode::systemAuto) {
        // After a failed hand-back the system is named in charge only once a
        // retried reset has gone through.
        if (settlePendingHandBack(lock)) {
            authority_.setClaim(ControlAuthorityState::system);
            announceResumeIfSettled(lock);
        }
        core_.lastDecision.reset();
        // A throttle streak or load bias gathered in a mode that drives the fans must not carry on
        // into the next one, so both start from zero for as long as System mode lasts.
        fans_.throttleStreak = 0;
        resetLoadBiasState();
        reportPerformanceWarningCounterfactualIfNeeded(lock, work,
                                                       WarningCounterfactual::passive(work));
        notify(lock, work, std::nullopt, assessment);
        return;
    }

    decisionTick(lock, work, previous, fans, slope, raw, held, assessment);
}

// Turns the estimates into one written decision, or ends early as an observation while the system
// holds the fans in Quiet Hybrid. Load biases and burst boost go into the policy context, the
// context gives the risk, the risk moves the smoothed risk, and that moves the start-up state. The
// policy's proposal then passes the guards, and what they return is written. Claim, last decision
// and stored event follow a complete write.
void ControlLoop::decisionTick(Lock& lock, const TelemetrySample& work,
                               const std::optional<TelemetrySample>& previous,
                               const std::vector<FanLimits>& fans, double slope,
                               const StrictThrottleEvaluation& raw,
                               const StrictThrottleEvaluation& held,
                               const ThrottleAssessment& assessment) {
    const bool systemConstraint = systemConstraintFlag(work);

    const LoadBiases biases = updateSessionLoadBiases(work, previous, slope, raw);
    const double burstBoost = updateBurstRiskBoost(lock, work, previous, slope);
    PolicyContext context = policyContext(work, previous, fans, slope, burstBoost, biases);
    const double risk = ControlPolicy::riskBreakdown(context).score;
    updateRiskEMA(risk);
    updateStartupState(lock, work, risk);
    // The context had to be built before the start-up state could advance, because the risk comes
    // from it. Without this refresh decide() would work with the state from before this tick's
    // change.
    context.startupState = startup_.state;
    // Evaluated before the takeover below, since it reads the claim. Once the claim has passed to
    // Ordax, the question whether the loop would take over would be put in a different situation.
    const WarningCounterfactual counterfactual = evaluatePerformanceWarningCounterfactual(
        work, risk, slope, raw, assessment, biases.tailSettlingBias);
    reportPerformanceWarningCounterfactualIfNeeded(lock, work, counterfactual);

    // Counts consecutive throttled ticks in Quiet Hybrid, judged by the held evaluation:
    // throttled, throttled, clear, throttled gives 1, 2, 0, 1. Any other mode keeps it at zero.
    if (core_.mode == ControlMode::quietHybrid && held.anyThrottled()) {
        hybrid_.strictThrottleStreak += 1;
    } else {
        hybrid_.strictThrottleStreak = 0;
    }
    if (core_.mode == ControlMode::quietHybrid &&
        authority_.claim() == ControlAuthorityState::system) {
        const TakeoverVerdict takeover =
            evaluateHybridTakeover(work, risk, slope, raw, systemConstraint);
        // A takeover without fans would have nothing to write, so the tick stays an observation
        // even when the verdict asks for one. Clearing lastDecision matters for later: the first
        // decision after a takeover then starts from the fans as the system left them.
        if (!takeover.shouldTakeOver || fans.empty()) {
            if (settlePendingHandBack(lock)) {
                announceResumeIfSettled(lock);
            }
            core_.lastDecision.reset();
            trackThrottlePressure(lock, work);
            notify(lock, work, std::nullopt, assessment);
            return;
        }
        // The claim changes before the policy runs because the guards and the release step read
        // it. From here loopOwnsFans() is true, although the tick began, and read the fans, with
        // the system in charge.
        authority_.setClaim(ControlAuthorityState::ordax);
        // Counted in sample time, as are the other times in the hybrid state, so that they can be
        // compared with one another. The release streak starts over so that candidates from an
        // earlier intervention do not shorten this one.
        hybrid_.interventionStartedAt = work.timestamp;
        hybrid_.releaseCandidateStreak = 0;
        raise(lock, std::string(hybrid_reason::takeoverEventPrefix) + takeover.reason,
              EventLevel::info);
        // Observing ticks clear lastDecision, so a takeover usually has no decision to continue
        // from. A baseline made from the fans' present readings lets the policy start from what
        // the system was doing.
        if (!context.previousDecision) {
            context.previousDecision = syntheticSystemBaselineDecision(fans, risk, std::nullopt);
        }
    }

    const ControlDecision proposal = ControlPolicy::decide(context);
    // The proposal is not written as it stands: the guards may raise or hold it, and from here on
    // the guarded decision is the one that is flagged, written and reported.
    const GuardedDecision guarded =
        enforceQuietHybridGuards(proposal, work, fans, held, risk, slope);
    const ControlDecision& decision = guarded.decision;
    // Second step of the smoothed risk in this tick, now with the risk of the decision itself. An
    // observing tick has returned before this and takes a single step, so the smoothing moves at a
    // different pace there.
    updateRiskEMA(decision.risk);
    // The context is done with: the flags take it.
    const double appliedBurstBoost = context.externalBurstBoost;
    // The context is moved into this call, and C++ does not fix the order in which arguments are
    // evaluated; that is why the burst boost was copied out first. The flags are made whether or
    // not the write succeeds, but they are stored only after a complete one.
    const std::vector<ControlEventFlag> flags = ordax::controlEventFlags(
        decision, std::move(context), appliedBurstBoost,
        GuardOutcome{guarded.startupHoldApplied, guarded.systemFloorApplied}, systemConstraint,
        counterfactual);
    if (decision.attribution) {
        maybeReportFallbackAttribution(lock, *decision.attribution);
    }

    const FanWrite written = apply(lock, decision, fans);
    // lastDecision must match what the fans were told, because the next tick's policy and guards
    // continue from it. If one fan of two is written and the second fails, the decision is neither
    // recorded here nor stored as an event.
    if (written == FanWrite::written) {
        authority_.setClaim(ControlAuthorityState::ordax);
        core_.lastDecision = decision;
        if (const auto runID = core_.activeProfilingRunID) {
            const ControlAuthorityState authority = authority_.holder();
            outside(lock, [&] {
                store_->writeControlEvent(decision, runID, flags, decision.attribution, authority);
            });
        }
        // Considered after lastDecision has been updated, because the safety test looks at it. A
        // release clears it again, so the next tick observes without a decision to continue from.
        if (core_.mode == ControlMode::quietHybrid) {
            maybeReleaseHybridAuthority(lock, work, decision.risk, slope, raw.anyThrottled(),
                                        systemConstraint);
        }
    } else if (written == FanWrite::failed) {
        authority_.writeFailed();
    }
    // A walk cut short leaves the status and the authority to the command that cut it.
    trackThrottlePressure(lock, work);
    // The subscribers get the decision even when the write failed or was cut short. It tells what
    // the loop wanted; lastDecision tells what was written.
    notify(lock, work, decision, assessment);
}

// The tick of a running fallback: it keeps slope, throttle state and warnings current but decides
// nothing. The context window and the estimates built on it stand still meanwhile, and the sample
// keeps its own fan values.
void ControlLoop::monitoringTick(Lock& lock, const TelemetrySample& sample) {
    core_.systemPreviewDecision.reset();
    updateTempSlope(sample);
    const StrictThrottleEvaluation raw = strictThrottleEvaluation(sample);
    noteStrictThrottle(raw, sample.timestamp);
    const ThrottleAssessment assessment = buildThrottleAssessment(lock, sample, raw);
    // The fallback released the fans; if that went unanswered, it is tried
    // again here rather than leaving them where the loop last put them. It
    // shares the contact turn with the retry read: the one that went
    // unanswered last goes second, and follows when the first is answered.
    const bool handBackFirst = authority_.handBackFirst(clock_->monotonicNow());
    if (handBackFirst) {
        settlePendingHandBack(lock);
    }
    if (core_.activeProfilingRunID) {
        const ControlMode mode = core_.mode;
        const ControlAuthorityState authority = authority_.holder();
        outside(lock, [&] { store_->writeSample(sample, mode, authority); });
    }
    reportPerformanceWarningCounterfactualIfNeeded(lock, sample,
                                                   WarningCounterfactual::passive(sample));
    trackThrottlePressure(lock, sample);
    // Late, so that the subscribers hear of a resumed control with this tick;
    // the next tick writes the fans.
    const bool resumed = retryHelperDuringFallback(lock);
    // After a resume the hand-back must not be tried again: the retry has either claimed the fans
    // for Ordax, and a reset would release what the next tick is to write, or has already
    // attempted the hand-back itself.
    if (!handBackFirst && !resumed) {
        settlePendingHandBack(lock);
    }
    notify(lock, sample, std::nullopt, assessment);
}

// Ends the tick in which a missing reading can no longer be bridged. It needs the sample before
// workSample() has moved it, and notifies without a decision. The ticks that follow go through
// monitoringTick() until a retry ends the fallback.
void ControlLoop::fallbackEntryTick(Lock& lock, const TelemetrySample& sample,
                                    const std::string& reason) {
    // Compared by content. The reason of a read that threw carries the read-failure prefix and
    // does not match, so in that case the preview decision is left as it was.
    if (reason == kFanTelemetryUnavailable) {
        core_.systemPreviewDecision.reset();
    }
    const StrictThrottleEvaluation raw = strictThrottleEvaluation(sample);
    noteStrictThrottle(raw, sample.timestamp);
    const ThrottleAssessment assessment = buildThrottleAssessment(lock, sample, raw);
    enterFallback(lock, reason);
    reportPerformanceWarningCounterfactualIfNeeded(lock, sample,
                                                   WarningCounterfactual::passive(sample));
    notify(lock, sample, std::nullopt, assessment);
}

// Takes the sample over and replaces its fan columns with the cleaned readings. The three lists
// stay parallel, so index i is the same fan in each: readings of 1200/1500/6000 and 1300/1500/6200
// (current, target, maximum) give actual {1200, 1300}, target {1500, 1500} and maximum {6000,
// 6200}. With no fans the sample's own columns are kept.
TelemetrySample ControlLoop::workSample(TelemetrySample&& sample,
                                        const std::vector<FanLimits>& fans) const {
    TelemetrySample work = std::move(sample);
    if (!fans.empty()) {
        work.fanActualRPM.clear();
        work.fanTargetRPM.clear();
        work.fanMaxRPM.clear();
        for (const FanLimits& fan : fans) {
            work.fanActualRPM.push_back(fan.currentRPM);
            work.fanTargetRPM.push_back(fan.targetRPM);
            work.fanMaxRPM.push_back(fan.maxRPM);
        }
    }
    return work;
}

// The targets and their time are replaced together, so the time is that of the reading the targets
// came from.
void ControlLoop::noteObservedSystemTargets(const std::vector<FanLimits>& fans, Date at) {
    hybrid_.lastObservedSystemTargets = observedSystemTargets(fans);
    hybrid_.lastObservedSystemTargetsAt = at;
}

// A clear evaluation leaves the time untouched: throttled at second 100 and clear at 102 and 104,
// it still says 100. The release step measures recovery from this time.
void ControlLoop::noteStrictThrottle(const StrictThrottleEvaluation& evaluation, Date at) {
    if (evaluation.anyThrottled()) {
        hybrid_.lastStrictThrottleAt = at;
    }
}

PolicyContext ControlLoop::policyContext(const TelemetrySample& work,
                                         const std::optional<TelemetrySample>& previous,
                                         const std::vector<FanLimits>& fans, double tempSlopeCps,
                                         double burstBoost, const LoadBiases& biases) const {
    return ordax::policyContext(
        machineView(), core_.adaptiveModel, estimators_.adaptiveControllerParameters, core_.mode,
        startup_.state, core_.lastDecision, work, previous, fans, tempSlopeCps, burstBoost, biases);
}

// Without a mode given, the baseline is made for the current one.
std::optional<ControlDecision> ControlLoop::syntheticSystemBaselineDecision(
    const std::vector<FanLimits>& fans, double risk, std::optional<ControlMode> mode) const {
    return ordax::syntheticSystemBaselineDecision(fans, risk, mode.value_or(core_.mode));
}

AdaptiveEstimatorInputs ControlLoop::estimatorInputs() const {
    return estimatorInputs(estimators_.contextWindow, estimators_.adaptiveControllerParameters);
}

// Used for the live window and the preview's alike; models, normalisers and smoothed risk are the
// live ones in both cases. The tick's risk series is lent only if it describes the given window,
// otherwise the pointer is null. It points into tickRisks_, which is rebuilt on the next update,
// so the inputs must not be kept beyond that.
AdaptiveEstimatorInputs ControlLoop::estimatorInputs(
    const ControlContextWindow& window,
    const std::optional<AdaptiveControllerParameters>& heldParameters) const {
    return {window,
            core_.model,
            core_.adaptiveModel,
            estimators_.boundary.throttleBoundaryEstimate,
            estimators_.adaptiveNormalizerState,
            heldParameters,
            hybrid_.riskEMA,
            tickRisks_ && tickRisks_->describes(window) ? &*tickRisks_ : nullptr};
}

// The leading flag tells whether a tracker exists at all; an absent calibration alone would not
// show that, since a tracker may not have produced one yet.
ClockThrottleInputs ControlLoop::clockThrottleInputs() const {
    return {hardwareCapabilityTracker_ != nullptr,    core_.latestHardwareCapabilityCalibration,
            core_.hasLearnedReferenceModel,           core_.model,
            estimators_.adaptiveControllerParameters, estimators_.boundary.throttleBoundaryEstimate,
            estimators_.controlContextSnapshot,       estimators_.contextWindow};
}

double ControlLoop::updateTempSlope(const TelemetrySample& sample) {
    // The tick calls this before it appends its own entry to the window.
    return ordax::updateTempSlope(estimators_.slope, sample, estimators_.contextWindow.size());
}

// Besides the slope, this hands out the sample that came before, which the same step replaces with
// the new one in the slope record.
double ControlLoop::updateTempSlope(const TelemetrySample& sample,
                                    std::optional<TelemetrySample>& previous) {
    return ordax::updateTempSlope(estimators_.slope, sample, estimators_.contextWindow.size(),
                                  previous);
}

// Each step reads what the one before left in estimators_, so the order matters: window, boundary,
// context snapshot, normalisers, risk series, controller parameters. The boundary step still sees
// the previous tick's snapshot, as the new one is built after it. Normalisers or parameters that
// cannot be derived leave the earlier ones in force.
void ControlLoop::updateAdaptiveEstimates(Lock&, const TelemetrySample& work, double tempSlopeCps) {
    appendControlContextSample(estimators_.contextWindow, ControlContextSample::from(work));
    if (auto event = updateThrottleBoundaryEstimate(estimators_.boundary, work,
                                                    estimators_.contextWindow, core_.model,
                                                    estimators_.controlContextSnapshot, *clock_)) {
        raiseDeferred(std::move(*event));
    }
    estimators_.controlContextSnapshot = buildControlContextSnapshot(
        work, tempSlopeCps, estimators_.contextWindow, estimators_.controlContextSnapshot,
        estimators_.boundary.throttleBoundaryObservations.size());
    if (auto normalizers = buildAdaptiveNormalizerState(estimatorInputs(), work, tempSlopeCps)) {
        estimators_.adaptiveNormalizerState = std::move(normalizers);
    }
    // Dropped before the inputs for its successor are gathered. Otherwise those inputs could carry
    // a pointer to the old series, which emplace() destroys while building the new one.
    tickRisks_.reset();
    if (estimators_.adaptiveNormalizerState && !estimators_.contextWindow.empty()) {
        tickRisks_.emplace(estimatorInputs(), *estimators_.adaptiveNormalizerState);
    }
    // The record the derivation started from is kept only when a new one replaces it: the
    // preview reads it only then, and a copy every tick would allocate for nothing.
    tickLiveDerived_ = false;
    if (auto parameters = buildAdaptiveControllerParameters(estimatorInputs(), work)) {
        tickLiveHeldParameters_ =
            std::exchange(estimators_.adaptiveControllerParameters, std::move(parameters));
        // Without a derivation this tick, tickLiveHeldParameters_ may date from an earlier one.
        // updateSystemPreviewSample() therefore tests this flag before it compares the parameters.
        tickLiveDerived_ = true;
    }
}

// The caller names the smoothed risk because the shadow controller keeps one of its own. It has an
// effect only when no shared risk series is available: with one, the percentiles and the deviation
// come from the live series whatever value is passed.
StartupStatistics ControlLoop::startupStatistics(double riskEMA) const {
    AdaptiveEstimatorInputs inputs = estimatorInputs();
    inputs.riskEMA = riskEMA;
    std::optional<ProxyRiskSeries> ownRisks;
    if (!inputs.proxyRisks) {
        // Without normalisers the series is the smoothed risk alone.
        ownRisks.emplace(riskSeriesFallback(inputs));
    }
    // ownRisks is filled exactly when the shared pointer is null, so one of the two can be
    // dereferenced. It is declared outside the branch so that this reference stays valid to the
    // end of the method.
    ProxyRiskSeries& risk = inputs.proxyRisks ? *inputs.proxyRisks : *ownRisks;
    const ControlContextWindow& window = estimators_.contextWindow;
    StartupStatistics statistics;
    statistics.riskP20 = risk.percentile(0.2);
    statistics.riskP55 = risk.percentile(0.55);
    statistics.riskP65 = risk.percentile(0.65);
    statistics.riskP85 = risk.percentile(0.85);
    statistics.riskStandardDeviation = risk.standardDeviation();
    statistics.windowPowerP35 = window.totalPowers().value(0.35);
    statistics.windowPeakUtilP35 = window.peakUtils().value(0.35);
    statistics.windowCount = window.size();
    statistics.meanTickIntervalS = meanTickInterval(window);
    return statistics;
}

std::size_t ControlLoop::contextWindowSize() const {
    return estimators_.contextWindow.size();
}

double ControlLoop::burstActivationThreshold() const {
    return burstActivationRiskThreshold(estimatorInputs());
}

double ControlLoop::thermalOnsetFloorC(const TelemetrySample& sample) const {
    return performanceThrottleThermalOnsetFloorC(clockThrottleInputs(), sample);
}

ThermalDebtThrottle ControlLoop::thermalDebtThrottle(const StrictThrottleEvaluation& evaluation) {
    return {evaluation.cpu.isThrottled, evaluation.gpu.isThrottled, evaluation.gpu.referenceMaxMHz};
}

bool ControlLoop::clockRecoveredForProbe(const StrictThrottleEvaluation& evaluation) const {
    return performanceThrottleRecoveredForPostRecoveryProbe(
        evaluation, strictGPUClockFloorRatio(estimators_.adaptiveControllerParameters));
}

// The preview keeps its own window and controller parameters; they are
// derived exactly as the live ones, from the preview's samples, with the live
// normalisers, models and smoothed risk.
void ControlLoop::updateSystemPreviewSample(const TelemetrySample& work) {
    // The preview sample two ticks old lends this tick's its storage.
    TelemetrySample preview = reclaimSystemPreviewSample(systemPreview_);
    assignSystemPreviewSample(systemPreview_, work, preview);
    appendControlContextSample(estimators_.systemPreviewContextWindow,
                               ControlContextSample::from(preview));
    // Until the preview has derived parameters of its own it borrows the live ones. By then the
    // live ones are already this tick's, so on its first tick they normally differ from what the
    // live derivation held and the preview derives for itself. The reference may name the very
    // member assigned below, so it must be read before that assignment.
    const auto& heldParameters = estimators_.systemPreviewAdaptiveControllerParameters
                                     ? estimators_.systemPreviewAdaptiveControllerParameters
                                     : estimators_.adaptiveControllerParameters;
    // While the preview drives no fans of its own its window is the live one,
    // entry for entry, and from its second tick on it holds what the live
    // derivation held: the live result is its result. The preview sample
    // differs from the work sample only in fans the derivation does not read.
    if (tickLiveDerived_ && heldParameters == tickLiveHeldParameters_ &&
        std::ranges::equal(estimators_.systemPreviewContextWindow, estimators_.contextWindow)) {
        estimators_.systemPreviewAdaptiveControllerParameters =
            estimators_.adaptiveControllerParameters;
    } else if (auto parameters = buildAdaptiveControllerParameters(
                   // The preview's window holds the live readings with other
                   // fans once both span the same ticks: the risk series is the same.
                   estimatorInputs(estimators_.systemPreviewContextWindow, heldParameters),
                   preview)) {
        estimators_.systemPreviewAdaptiveControllerParameters = std::move(parameters);
    }
    // Moved away last, after the window entry and the derivation have used it.
    // buildSystemPreviewDecision() picks it up later in the tick as systemPreview_.lastSample.
    noteSystemPreviewSample(systemPreview_, std::move(preview));
}

// Not const, since the near-full-clock windows are passed along to be updated. Each path through a
// tick therefore calls this once and hands the evaluation on, so that one sample does not enter
// the windows twice.
ControlLoop::StrictThrottleEvaluation ControlLoop::strictThrottleEvaluation(
    const TelemetrySample& sample) {
    return evaluatePerformanceThrottle(estimators_.nearFullClockWindows, clockThrottleInputs(),
                                       sample);
}

ThrottleAssessment ControlLoop::buildThrottleAssessment(
    Lock&, const TelemetrySample& sample, const StrictThrottleEvaluation& evaluation) {
    AssessedThrottle assessed =
        ordax::buildThrottleAssessment(assessment_, sample, evaluation, *clock_);
    if (assessed.event) {
        raiseDeferred(std::move(*assessed.event));
    }
    return assessed.assessment;
}

// Runs the shadow controller on its own state in systemPreview_ and returns what it would do;
// nothing is written to the fans. Live values go in as inputs, so the live hybrid, start-up and
// bias records are not changed by it.
std::optional<ControlDecision> ControlLoop::buildSystemPreviewDecision(
    const TelemetrySample& work, const std::optional<TelemetrySample>& previous,
    const std::vector<FanLimits>& fans, double tempSlopeCps, const StrictThrottleEvaluation& raw,
    const StrictThrottleEvaluation& held) {
    const MachineView machine = machineView();
    const std::vector<FanLimits> cached = cachedFanReadings(fans_);
    const auto& policyParameters = estimators_.systemPreviewAdaptiveControllerParameters
                                       ? estimators_.systemPreviewAdaptiveControllerParameters
                                       : estimators_.adaptiveControllerParameters;
    // The start-up statistics go in as a function, not as a value, because they depend on a
    // smoothed risk and the shadow follows its own.
    const SystemPreviewInputs inputs{
        core_.mode,
        machine,
        core_.adaptiveModel,
        policyParameters,
        [this](double riskEMA) { return startupStatistics(riskEMA); },
        contextWindowSize(),
        loadBiases_.tailSettlingBias,
        estimators_.slope.lastInstantTempSlopeCps,
        estimators_.slope.emaTempSlopeCps,
        burstActivationThreshold(),
        // The preview sample differs from the work sample only in its fans,
        // which the onset floor does not read: no copy of the sample for it.
        thermalOnsetFloorC(work),
        cached,
    };
    const ThermalDebtThrottle debt = thermalDebtThrottle(raw);
    // The thermal debt part comes from the raw evaluation, while the throttle signal and the
    // probe's recovery test come from the held one, matching what the live path gives its biases
    // and guards.
    const SystemPreviewThrottle throttle{debt.cpuThrottled, debt.gpuThrottled,
                                         debt.gpuReferenceMaxMHz, held.anyThrottled(),
                                         clockRecoveredForProbe(held)};
    // This tick's preview sample was noted when the preview's window took it; nothing the
    // shadow's fans depend on has changed since.
    if (const auto& preview = systemPreview_.lastSample) {
        return ordax::buildSystemPreviewDecision(systemPreview_, inputs, work, *preview, previous,
                                                 fans, tempSlopeCps, throttle);
    }
    return ordax::buildSystemPreviewDecision(systemPreview_, inputs, work, previous, fans,
                                             tempSlopeCps, throttle);
}

ControlLoop::LoadBiases ControlLoop::updateSessionLoadBiases(
    const TelemetrySample& work, const std::optional<TelemetrySample>& previous,
    double tempSlopeCps, const StrictThrottleEvaluation& raw) {
    // The stored biases are cleared along with the empty result, so that a later change of mode
    // does not bring an old bias back.
    if (core_.mode == ControlMode::systemAuto) {
        loadBiases_.resetLoadBiases();
        return {};
    }
    return ordax::updateSessionLoadBiases(loadBiases_, machineView(), work, previous, tempSlopeCps,
                                          thermalDebtThrottle(raw), work.systemConstraintActive());
}

double ControlLoop::updateBurstRiskBoost(Lock& lock, const TelemetrySample& work,
                                         const std::optional<TelemetrySample>& previous,
                                         double tempSlopeCps) {
    const ControlMode mode = core_.mode;
    if (mode == ControlMode::systemAuto) {
        loadBiases_.resetBurst();
        return 0;
    }
    const BurstUpdate update =
        ordax::updateBurstRiskBoost(loadBiases_, machineView(), work, previous, tempSlopeCps, mode,
                                    burstActivationThreshold(), thermalOnsetFloorC(work));
    // The event marks a change of the burst boost; ticks in which it merely stays on or off raise
    // nothing.
    if (update.transition != BurstTransition::none) {
        raise(lock, burstTransitionText(update.transition, mode), EventLevel::info);
    }
    return loadBiases_.burstRiskBoost;
}

void ControlLoop::resetLoadBiasState() {
    loadBiases_.resetLoadBiases();
}

void ControlLoop::updateRiskEMA(double risk) {
    hybrid_.riskEMA = nextRiskEMA(hybrid_.riskEMA, risk, contextWindowSize());
}

void ControlLoop::updateStartupState(Lock& lock, const TelemetrySample& work, double risk) {
    if (core_.mode == ControlMode::systemAuto) {
        holdStartupInObserve(startup_);
        return;
    }
    // The smoothed risk inside startupInputs() already includes this tick, as decisionTick()
    // updates it first. An event is raised for a change of state, not for each tick spent in one.
    if (const auto changed = advanceStartupState(startup_, startupInputs(), work, risk)) {
        raise(lock, startupStateChangedText(*changed), EventLevel::info,
              RuntimeEventType::startupStateChanged);
    }
}

// Gathered anew for each use because the estimates change within a tick; a view from before
// updateAdaptiveEstimates() would not match the decisions that follow it.
MachineView ControlLoop::machineView() const {
    return {core_.model, estimators_.adaptiveNormalizerState,
            estimators_.adaptiveControllerParameters, estimators_.controlContextSnapshot,
            estimators_.boundary.throttleBoundaryEstimate};
}

StartupInputs ControlLoop::startupInputs() const {
    return {estimators_.adaptiveControllerParameters, core_.adaptiveModel,
            estimators_.controlContextSnapshot, hybrid_.riskEMA,
            startupStatistics(hybrid_.riskEMA)};
}

ControlLoop::WarningCounterfactual ControlLoop::evaluatePerformanceWarningCounterfactual(
    const TelemetrySample& work, double risk, double tempSlopeCps,
    const StrictThrottleEvaluation& raw, const ThrottleAssessment& assessment,
    double tailSettlingBias) const {
    const CounterfactualSituation situation{core_.mode, authority_.claim(),
                                            hybrid_.lastStrictThrottleAt, assessment};
    // The slope step has already made this tick's sample the previous one.
    const std::optional<TelemetrySample>& previous = estimators_.slope.previousSample;
    // The three questions are passed as functions with the system constraint, and for the release
    // the recovery, as arguments, so they can be answered for a situation other than the actual
    // one. They call const methods and so change none of the loop's state. They capture this
    // call's parameters by reference and must not outlive it.
    const CounterfactualDecisions decisions{
        .takesOver =
            [&](bool constraint) {
                return evaluateHybridTakeover(work, risk, tempSlopeCps, raw, constraint)
                    .shouldTakeOver;
            },
        .releaseIsSafe =
            [&](bool recovered, bool constraint) {
                return hybridReleaseIsSafe(work, risk, tempSlopeCps, recovered, constraint);
            },
        .thermalDebtTarget =
            [&](bool constraint) {
                return instantThermalDebtTarget(work, previous, tempSlopeCps, raw, tailSettlingBias,
                                                constraint);
            },
    };
    return ordax::evaluatePerformanceWarningCounterfactual(work, situation, decisions);
}

void ControlLoop::reportPerformanceWarningCounterfactualIfNeeded(
    Lock& lock, const TelemetrySample& sample, const WarningCounterfactual& counterfactual) {
    if (auto event = ordax::reportPerformanceWarningCounterfactualIfNeeded(
            estimators_.performanceWarningCounterfactualActive, sample, counterfactual, *clock_)) {
        raiseEvent(lock, std::move(*event));
    }
}

ControlLoop::TakeoverVerdict ControlLoop::evaluateHybridTakeover(
    const TelemetrySample& work, double risk, double tempSlopeCps,
    const StrictThrottleEvaluation& raw, bool systemConstraintActive) const {
    return ordax::evaluateHybridTakeover(machineView(), core_.mode, authority_.claim(), work, risk,
                                         tempSlopeCps, raw.cpu.isThrottled, raw.gpu.isThrottled,
                                         systemConstraintActive, hybrid_.takeoverGraceUntil);
}

// The machine view comes from the caller, which keeps it in a local for as long as the guard view
// is in use.
GuardView ControlLoop::guardView(const MachineView& machine) const {
    return {machine,
            core_.lastDecision,
            loadBiases_,
            estimators_.slope.lastInstantTempSlopeCps,
            estimators_.slope.emaTempSlopeCps,
            authority_.claim()};
}

// decisionTick() sends every proposal through here without testing the mode first. The guards get
// hybrid_ itself, not a copy, so the floors and streaks they change carry over to the next tick.
ControlLoop::GuardedDecision ControlLoop::enforceQuietHybridGuards(
    const ControlDecision& proposal, const TelemetrySample& work,
    const std::vector<FanLimits>& fans, const StrictThrottleEvaluation& held, double policyRisk,
    double tempSlopeCps) {
    const MachineView machine = machineView();
    return ordax::enforceQuietHybridGuards(
        hybrid_, guardView(machine), proposal, work, fans,
        GuardThrottle{held.anyThrottled(), clockRecoveredForProbe(held)}, policyRisk, tempSlopeCps);
}

// Judges by the cached readings, not by this tick's fan list. The last decision it sees depends on
// the caller: during the release step it is the one just written, while the warning evaluation
// runs earlier and still sees the one before.
bool ControlLoop::hybridReleaseIsSafe(const TelemetrySample& work, double risk, double tempSlopeCps,
                                      bool recoveredFromThrottle,
                                      bool systemConstraintActive) const {
    const std::vector<FanLimits> cached = cachedFanReadings(fans_);
    const ReleaseView view{loadBiases_.tailSettlingBias, loadBiases_.grantDeficitReleaseHoldBias,
                           core_.lastDecision, cached, QuiescentFanPairing::cachedReadings};
    return ordax::hybridReleaseIsSafe(machineView(), view, work, risk, tempSlopeCps,
                                      recoveredFromThrottle, systemConstraintActive);
}

// A pure calculation for the warning evaluation: it returns the target and leaves the accumulated
// thermal debt in loadBiases_ untouched. The previous sample is accepted but has no influence.
double ControlLoop::instantThermalDebtTarget(const TelemetrySample& work,
                                             const std::optional<TelemetrySample>&,
                                             double tempSlopeCps,
                                             const StrictThrottleEvaluation& raw,
                                             double tailSettlingBias,
                                             bool systemConstraintActive) const {
    return ordax::instantThermalDebtTarget(machineView(), work, tempSlopeCps,
                                           thermalDebtThrottle(raw), tailSettlingBias,
                                           systemConstraintActive);
}

// Gives the fans back to the system once an intervention in Quiet Hybrid is no longer needed. A
// strict throttle in the raw evaluation rules the release out at once, before the safety test is
// made. Claim, last decision and probe state change only after the system has accepted the fans.
void ControlLoop::maybeReleaseHybridAuthority(Lock& lock, const TelemetrySample& work, double risk,
                                              double tempSlopeCps, bool strictThrottleSignal,
                                              bool systemConstraintActive) {
    if (core_.mode != ControlMode::quietHybrid ||
        authority_.claim() != ControlAuthorityState::ordax) {
        return;
    }
    const Date now = work.timestamp;
    const bool safe =
        !strictThrottleSignal &&
        hybridReleaseIsSafe(work, risk, tempSlopeCps,
                            hybridRecoveredFromThrottle(hybrid_.lastStrictThrottleAt, now),
                            systemConstraintActive);
    // Called on unsafe ticks as well, since it keeps the release streak and has to learn that a
    // run of safe ticks was broken.
    if (!advanceHybridRelease(hybrid_, now, strictThrottleSignal, safe, true)) {
        return;
    }
    // The loop keeps the fans until the system has them: a refused reset is
    // tried again on the next safe tick.
    if (const auto failure = handFansBackToSystem(lock, HandBack::bestEffort)) {
        // The best-effort kind records no owed hand-back, so no other step releases the fans
        // meanwhile. The claim is still Ordax's and lastDecision stands, so the next tick goes on
        // driving from there.
        raise(lock, std::string(hybrid_reason::releaseFailedEventPrefix) + *failure,
              EventLevel::warning);
        return;
    }
    authority_.setClaim(ControlAuthorityState::system);
    core_.lastDecision.reset();
    completeHybridRelease(hybrid_, startup_, now);
    clearPostRecoveryProbeState(hybrid_, true);
    raise(lock, std::string(hybrid_reason::releasedEvent), EventLevel::info);
}

void ControlLoop::maybeReportFallbackAttribution(Lock& lock,
                                                 const DecisionAttribution& attribution) {
    // The last signature is kept in estimators_ between ticks, which lets an attribution be
    // compared with the one reported before.
    if (auto event =
            ordax::maybeReportFallbackAttribution(estimators_.lastFallbackSignature, attribution,
                                                  estimators_.contextWindow.size(), *clock_)) {
        raiseEvent(lock, std::move(*event));
    }
}

// The warning flag is cleared with the hybrid state it was judged from, so that a warning active
// before the reset does not count as still active afterwards.
void ControlLoop::resetHybridState() {
    hybrid_.reset();
    estimators_.performanceWarningCounterfactualActive = false;
}

// State, window and parameters are dropped together because they describe the same stretch of
// ticks. With its parameters gone, the next preview starts from the live ones again.
void ControlLoop::resetSystemPreviewState() {
    systemPreview_ = SystemPreviewState{};
    core_.systemPreviewDecision.reset();
    estimators_.systemPreviewContextWindow.clear();
    estimators_.systemPreviewAdaptiveControllerParameters.reset();
}

}  // namespace ordax
