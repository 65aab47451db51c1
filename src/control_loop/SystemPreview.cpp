/*
 * Runs one tick at a time of a quiet-hybrid controller that touches only its own
 * SystemPreviewState. A tick updates biases, burst boost and risk, advances start-up, then either
 * returns the system baseline or sends a policy proposal through the guards and the release check.
 * authorityState and lastDecision link the ticks: while the shadow holds the fans, its last
 * command is projected onto the next sample and fan list. buildSystemPreviewDecision does not
 * shift the stored samples, so noteSystemPreviewSample must run before it for state.previousSample
 * to be the preceding tick's.
 */
#include "control_loop/SystemPreview.hpp"

#include <algorithm>

#include "control_loop/HybridAuthority.hpp"
#include "control_loop/LoadBiases.hpp"
#include "control_loop/QuietHybridGuards.hpp"
#include "control_loop/QuietHybridReasons.hpp"
#include "control_loop/StrictClockThrottleSignals.hpp"
#include "policy/ControlPolicy.hpp"
#include "shared/Defaults.hpp"

namespace ordax {

namespace {

constexpr double kBaselineConfidence = 0.2;

// A fan missing from a reading list counts as 0, so it drops out of the maximum taken in
// projectedSystemPreviewShadowRPM as long as another figure is positive.
double entryOrZero(const std::vector<double>& list, std::size_t i) {
    return i < list.size() ? list[i] : 0.0;
}

}  // namespace

double observedSystemTarget(const FanLimits& fan) {
    double target = std::max(fan.targetRPM, fan.currentRPM);
    if (target <= 0) {
        target = fan.minRPM;
    }
    // The upper limit is applied last, so a range with minRPM above maxRPM yields maxRPM, where
    // std::clamp would be undefined. With a range of 1200 to 2500, a target of 2000 and a speed of
    // 2600 give 2500.
    return std::min(std::max(target, fan.minRPM), fan.maxRPM);
}

std::vector<double> observedSystemTargets(const std::vector<FanLimits>& fans) {
    std::vector<double> targets;
    targets.reserve(fans.size());
    for (const FanLimits& fan : fans) {
        targets.push_back(observedSystemTarget(fan));
    }
    return targets;
}

std::optional<ControlDecision> syntheticSystemBaselineDecision(const std::vector<FanLimits>& fans,
                                                               double risk, ControlMode mode) {
    if (fans.empty()) {
        return std::nullopt;
    }
    ControlDecision decision;
    decision.mode = mode;
    decision.requestedRPM = observedSystemTargets(fans);
    // The observed targets are already limited to each fan's range, so the requested and clamped
    // lists are the same, one entry per fan in the order of fans.
    decision.clampedRPM = decision.requestedRPM;
    decision.reason = hybrid_reason::systemBaseline;
    decision.confidence = kBaselineConfidence;
    decision.risk = risk;
    return decision;
}

PolicyContext policyContext(const MachineView& machine,
                            const std::optional<AdaptiveLeadModel>& adaptiveModel,
                            const std::optional<AdaptiveControllerParameters>& policyParameters,
                            ControlMode mode, StartupControlState startupState,
                            const std::optional<ControlDecision>& previousDecision,
                            const TelemetrySample& sample,
                            const std::optional<TelemetrySample>& previousSample,
                            const std::vector<FanLimits>& fans, double tempSlopeCps,
                            double burstBoost, const SessionLoadBiases& biases) {
    PolicyContext context;
    context.sample = sample;
    context.previousSample = previousSample;
    context.mode = mode;
    context.model = machine.model;
    context.adaptiveModel = adaptiveModel;
    context.throttleBoundaryEstimate = machine.boundary;
    context.controlContextSnapshot = machine.snapshot;
    context.adaptiveNormalizerState = machine.normalizers;
    // Taken from the argument, not from machine.controllerParameters, so the policy can run on
    // other parameters than the start-up controller reads.
    context.adaptiveControllerParameters = policyParameters;
    context.startupState = startupState;
    context.fans = fans;
    context.previousDecision = previousDecision;
    // The nominal tick length, not the time measured between the two samples.
    context.sampleIntervalMs = Defaults::tickIntervalMs;
    context.tempSlopeCps = tempSlopeCps;
    context.externalBurstBoost = burstBoost;
    context.externalThermalDebtBoost = biases.thermalDebtBoost;
    context.externalTailSettlingBias = biases.tailSettlingBias;
    context.externalGrantDeficitReleaseHoldBias = biases.grantDeficitReleaseHoldBias;
    return context;
}

std::optional<std::vector<double>> projectedSystemPreviewShadowRPM(const SystemPreviewState& state,
                                                                   const TelemetrySample& sample) {
    // The empty check keeps commanded.back() valid and makes the result at least one entry long,
    // which projectedSystemPreviewFans relies on for shadow->back().
    if (state.authorityState != ControlAuthorityState::ordax || !state.lastDecision ||
        state.lastDecision->clampedRPM.empty()) {
        return std::nullopt;
    }
    const std::vector<double>& commanded = state.lastDecision->clampedRPM;
    const std::size_t n =
        std::max({sample.fanActualRPM.size(), sample.fanTargetRPM.size(), commanded.size()});
    std::vector<double> shadow(n);
    for (std::size_t i = 0; i < n; ++i) {
        // With speeds of 2000 and 2600, no targets and a single command of 2500, the second fan
        // reuses 2500 and the result is 2500 and 2600.
        const double command = i < commanded.size() ? commanded[i] : commanded.back();
        shadow[i] = std::max(
            {entryOrZero(sample.fanActualRPM, i), entryOrZero(sample.fanTargetRPM, i), command});
    }
    return shadow;
}

TelemetrySample systemPreviewSample(const SystemPreviewState& state,
                                    const TelemetrySample& sample) {
    TelemetrySample preview;
    assignSystemPreviewSample(state, sample, preview);
    return preview;
}

void assignSystemPreviewSample(const SystemPreviewState& state, const TelemetrySample& sample,
                               TelemetrySample& into) {
    into = sample;
    if (auto shadow = projectedSystemPreviewShadowRPM(state, sample)) {
        // The copy has to come before the move; the other way round, fanTargetRPM would be filled
        // from a moved-from list.
        into.fanTargetRPM = *shadow;
        into.fanActualRPM = std::move(*shadow);
    }
}

TelemetrySample reclaimSystemPreviewSample(SystemPreviewState& state) {
    if (!state.previousSample) {
        return {};
    }
    TelemetrySample storage = std::move(*state.previousSample);
    // Moving out of an optional leaves it engaged with a moved-from sample. The reset makes it
    // truly empty, so a reader falls back instead of using what is left.
    state.previousSample.reset();
    return storage;
}

std::vector<FanLimits> projectedSystemPreviewFans(const SystemPreviewState& state,
                                                  const std::vector<FanLimits>& fans,
                                                  const TelemetrySample& sample) {
    const auto shadow = projectedSystemPreviewShadowRPM(state, sample);
    if (!shadow || fans.empty()) {
        return fans;
    }
    std::vector<FanLimits> projected = fans;
    for (std::size_t i = 0; i < projected.size(); ++i) {
        // The shadow list follows the sample and the command, not this fan list, so their lengths
        // can differ: extra fans take the last entry and extra entries are ignored. The fans'
        // limits stay as they were.
        const double rpm = i < shadow->size() ? (*shadow)[i] : shadow->back();
        projected[i].currentRPM = rpm;
        projected[i].targetRPM = rpm;
    }
    return projected;
}

void noteSystemPreviewSample(SystemPreviewState& state, TelemetrySample previewSample) {
    // The old last sample has to move out before the new one is stored. After samples A, B and C,
    // lastSample is C and previousSample is B.
    state.previousSample = std::move(state.lastSample);
    state.lastSample = std::move(previewSample);
}

std::optional<ControlDecision> buildSystemPreviewDecision(
    SystemPreviewState& state, const SystemPreviewInputs& inputs, const TelemetrySample& sample,
    const std::optional<TelemetrySample>& previousSample, const std::vector<FanLimits>& fans,
    double tempSlopeCps, const SystemPreviewThrottle& throttle) {
    // The overload below makes the same test; making it here first spares a whole sample copy when
    // there is nothing to preview.
    if (inputs.loopMode != ControlMode::systemAuto || fans.empty()) {
        return std::nullopt;
    }
    return buildSystemPreviewDecision(state, inputs, sample, systemPreviewSample(state, sample),
                                      previousSample, fans, tempSlopeCps, throttle);
}

std::optional<ControlDecision> buildSystemPreviewDecision(
    SystemPreviewState& state, const SystemPreviewInputs& inputs, const TelemetrySample& sample,
    const TelemetrySample& preview, const std::optional<TelemetrySample>& previousSample,
    const std::vector<FanLimits>& fans, double tempSlopeCps,
    const SystemPreviewThrottle& throttle) {
    // Returning here leaves the state untouched, so authority, streaks and smoothed risk keep
    // their values until the preview runs again.
    if (inputs.loopMode != ControlMode::systemAuto || fans.empty()) {
        return std::nullopt;
    }
    // Taken before a takeover can change authorityState, so on a takeover tick the policy and the
    // guards still see the fans as the system runs them.
    const std::vector<FanLimits> previewFans = projectedSystemPreviewFans(state, fans, sample);
    // The shadow's own previous sample comes first because its fan lists may hold projected
    // speeds. This binds without a copy, so state.previousSample must not be replaced before the
    // function ends.
    const std::optional<TelemetrySample>& previous =
        state.previousSample ? state.previousSample : previousSample;
    const bool constraint = systemConstraintFlag(preview);
    const Date now = preview.timestamp;

    // The biases, on the shadow's own copy and without the live mode gates or
    // reports. The tail signal asks with the live controller's held bias.
    const SessionLoadBiases biases = updateSessionLoadBiases(
        state.loadBiases, inputs.machine, preview, previous, tempSlopeCps,
        ThermalDebtThrottle{throttle.rawCPU, throttle.rawGPU, throttle.rawGPUReferenceMaxMHz},
        constraint, inputs.liveTailSettlingBias);
    const double burst =
        updateBurstRiskBoost(state.loadBiases, inputs.machine, preview, previous, tempSlopeCps,
                             ControlMode::quietHybrid, inputs.burstActivationThreshold,
                             inputs.thermalOnsetFloorC)
            .boost;

    // The mode is quietHybrid although the loop itself is in systemAuto. The start-up state is
    // still last tick's, since the risk must be scored before start-up can advance.
    PolicyContext context =
        policyContext(inputs.machine, inputs.adaptiveModel, inputs.policyParameters,
                      ControlMode::quietHybrid, state.startup.state, state.lastDecision, preview,
                      previous, previewFans, tempSlopeCps, burst, biases);

    const double risk = ControlPolicy::riskBreakdown(context).score;
    HybridAuthorityState& hybrid = state.hybrid;
    // The first of two updates in a tick: this one takes the policy's risk, so that start-up reads
    // a current figure, and the one after the guards takes the decision's. A tick that ends in the
    // system baseline makes only this one.
    hybrid.riskEMA = nextRiskEMA(hybrid.riskEMA, risk, inputs.liveWindowCount);

    // The start-up controller runs here, in system mode, on the shadow's state.
    const StartupInputs startup{inputs.machine.controllerParameters, inputs.adaptiveModel,
                                inputs.machine.snapshot, hybrid.riskEMA,
                                inputs.startupStatistics(hybrid.riskEMA)};
    advanceStartupState(state.startup, startup, preview, risk);
    // Refreshes the copy made when the context was built; without it the policy would decide on
    // last tick's start-up state.
    context.startupState = state.startup.state;

    // The streak counts consecutive held ticks: held, held, clear, held gives 1, 2, 0, 1. The time
    // of the last throttle survives a clear tick, because the release check measures recovery from
    // it.
    if (throttle.held) {
        hybrid.lastStrictThrottleAt = now;
        hybrid.strictThrottleStreak += 1;
    } else {
        hybrid.strictThrottleStreak = 0;
    }

    // Under system authority no shadow speed is projected, so the targets recorded here are the
    // system's own. The takeover test reads the raw verdicts, while the streak and the guards use
    // the held one.
    if (state.authorityState == ControlAuthorityState::system) {
        hybrid.lastObservedSystemTargets = observedSystemTargets(previewFans);
        hybrid.lastObservedSystemTargetsAt = now;
        // No grace: the preview takes over as soon as the live rules would.
        const TakeoverVerdict takeover = evaluateHybridTakeover(
            inputs.machine, ControlMode::quietHybrid, ControlAuthorityState::system, preview, risk,
            tempSlopeCps, throttle.rawCPU, throttle.rawGPU, constraint, std::nullopt);
        if (!takeover.shouldTakeOver) {
            // No shadow command may outlive system authority, so the next tick again starts
            // without a previous decision. The baseline returned is not stored.
            state.lastDecision.reset();
            return syntheticSystemBaselineDecision(fans, risk, ControlMode::quietHybrid);
        }
        // A takeover does not end the tick: it goes on to propose and guard a first command at
        // once.
        state.authorityState = ControlAuthorityState::ordax;
        hybrid.interventionStartedAt = now;
        hybrid.releaseCandidateStreak = 0;
    }
    // On a takeover tick the policy starts from what the system is running. Only the context gets
    // this baseline; state.lastDecision stays empty, and that is what the guards are given.
    if (!context.previousDecision) {
        context.previousDecision =
            syntheticSystemBaselineDecision(fans, risk, ControlMode::quietHybrid);
    }

    const ControlDecision proposal = ControlPolicy::decide(context);
    const GuardView view{inputs.machine,         state.lastDecision,
                         state.loadBiases,       inputs.lastInstantTempSlopeCps,
                         inputs.emaTempSlopeCps, ControlAuthorityState::ordax};
    const ControlDecision decision =
        enforceQuietHybridGuards(hybrid, view, proposal, preview, previewFans,
                                 GuardThrottle{throttle.held, throttle.heldClockRecovered}, risk,
                                 tempSlopeCps)
            .decision;
    hybrid.riskEMA = nextRiskEMA(hybrid.riskEMA, decision.risk, inputs.liveWindowCount);
    // Stored only after the guards have read the previous decision, and before the release view,
    // which needs this tick's. It is also the command projected onto the next tick's fans.
    state.lastDecision = decision;

    // The shadow's release needs only its 24 safe ticks; it resets no fans and
    // leaves the probe as it is.
    const ReleaseView release{state.loadBiases.tailSettlingBias,
                              state.loadBiases.grantDeficitReleaseHoldBias, state.lastDecision,
                              inputs.cachedFans, QuiescentFanPairing::sampleFans};
    const bool safe = hybridReleaseIsSafe(
        inputs.machine, release, preview, decision.risk, tempSlopeCps,
        hybridRecoveredFromThrottle(hybrid.lastStrictThrottleAt, now), constraint);
    if (advanceHybridRelease(hybrid, now, false, safe, false)) {
        state.authorityState = ControlAuthorityState::system;
        // Clearing the stored decision does not affect the local copy, so a release tick still
        // returns its guarded decision. The handback shows from the next tick, when fans are no
        // longer projected.
        state.lastDecision.reset();
        completeHybridRelease(hybrid, state.startup, now);
    }
    return decision;
}

}  // namespace ordax
