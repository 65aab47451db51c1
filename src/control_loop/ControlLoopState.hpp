#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "shared/AdaptiveLeadModel.hpp"
#include "shared/Clock.hpp"
#include "shared/ControlDecision.hpp"
#include "shared/ControlMode.hpp"
#include "shared/Date.hpp"
#include "shared/Defaults.hpp"
#include "shared/HardwareCapabilityCalibration.hpp"
#include "shared/LearnedModel.hpp"
#include "shared/TelemetrySample.hpp"

// The control loop's state, one plain record per concern. The loop owns one of
// each; the estimators and guards are functions over these records, so that a
// shadow controller can run them on its own copies.
namespace ordax {

// What the user chose and what the loop last did with the fans; who holds
// them, and so the status the loop reports, is FanAuthority's.
struct ControlLoopCoreState {
    ControlMode mode = ControlMode::systemAuto;
    LearnedModel model = Defaults::defaultModel();
    std::optional<AdaptiveLeadModel> adaptiveModel;
    // A learned reference model has replaced the built-in one.
    bool hasLearnedReferenceModel = false;
    // The capability tracker's calibration after the last tick, or a cached snapshot.
    std::optional<HardwareCapabilityCalibration> latestHardwareCapabilityCalibration;
    // What the loop would do while the system drives the fans; never applied.
    std::optional<ControlDecision> systemPreviewDecision;
    // The last decision written to the fans.
    std::optional<ControlDecision> lastDecision;
    // While set, samples, control events and runtime events go to the store.
    std::optional<std::int64_t> activeProfilingRunID;

    bool operator==(const ControlLoopCoreState&) const = default;
};

// Where the start-up controller stands.
struct StartupProgressState {
    StartupControlState state = StartupControlState::observe;
    std::optional<Date> enteredAt;
    std::optional<Date> lastChangeAt;

    bool operator==(const StartupProgressState&) const = default;

    // observe, with both times cleared.
    void resetCleared() { *this = StartupProgressState{}; }
    // observe, entered and changed at `now`.
    void restartAt(Date now) {
        state = StartupControlState::observe;
        enteredAt = now;
        lastChangeAt = now;
    }
};

// Burst pre-cooling and the slow session load biases.
struct LoadBiasState {
    double burstRiskBoost = 0;
    bool burstBoostActive = false;
    std::optional<Date> lastBurstUpdateAt;
    double thermalDebtBoost = 0;
    double tailSettlingBias = 0;
    double grantDeficitReleaseHoldBias = 0;
    std::optional<Date> lastLoadBiasUpdateAt;

    bool operator==(const LoadBiasState&) const = default;

    void resetBurst() {
        burstRiskBoost = 0;
        burstBoostActive = false;
        lastBurstUpdateAt.reset();
    }
    // The three load biases; the burst is left alone.
    void resetLoadBiases() {
        thermalDebtBoost = 0;
        tailSettlingBias = 0;
        grantDeficitReleaseHoldBias = 0;
        lastLoadBiasUpdateAt.reset();
    }
};

// Who holds fan authority in quiet-hybrid mode, and the cooling floors that
// guard a loop-held intervention and its recovery.
struct HybridAuthorityState {
    // Survive reset(): the smoothed policy risk and the observe-only grace after
    // entering quiet-hybrid mode have their own owners of change.
    double riskEMA = 0;
    std::optional<Date> takeoverGraceUntil;

    std::optional<Date> interventionStartedAt;
    std::int64_t releaseCandidateStreak = 0;
    std::optional<Date> lastStrictThrottleAt;
    std::int64_t strictThrottleStreak = 0;
    std::vector<double> lastObservedSystemTargets;
    std::optional<Date> lastObservedSystemTargetsAt;
    std::int64_t systemFloorActivationStreak = 0;
    std::vector<double> startupFloorTargets;
    std::int64_t recoveredHighLoadStreak = 0;
    bool postRecoveryProbeActive = false;
    std::vector<double> postRecoveryProbeFloorTargets;
    std::optional<Date> postRecoveryProbeLastStepAt;
    std::int64_t postRecoveryProbeAbortCount = 0;
    std::optional<Date> postRecoveryProbeHoldUntil;
    std::int64_t postRecoveryProbeAbortRiskStreak = 0;
    std::vector<double> hotReentryFloorTargets;
    std::optional<Date> hotReentryFloorExpiresAt;
    bool hotReentrySeededFromLowLoad = false;
    std::optional<double> recoveryRunawayTempC;
    std::optional<double> recoveryCoolestTempC;
    double recoveryRunawayLoadW = 0;
    std::optional<Date> recoveryBandLastStepAt;

    bool operator==(const HybridAuthorityState&) const = default;

    // Everything but riskEMA and takeoverGraceUntil back to its initial value.
    void reset() {
        HybridAuthorityState fresh;
        fresh.riskEMA = riskEMA;
        fresh.takeoverGraceUntil = takeoverGraceUntil;
        *this = std::move(fresh);
    }
};

// The shadow controller that runs while the system drives the fans: its own
// copy of every piece of state the quiet-hybrid path changes.
struct SystemPreviewState {
    ControlAuthorityState authorityState = ControlAuthorityState::system;
    std::optional<ControlDecision> lastDecision;
    std::optional<TelemetrySample> lastSample;
    std::optional<TelemetrySample> previousSample;
    LoadBiasState loadBiases;
    StartupProgressState startup;
    HybridAuthorityState hybrid;
};

}  // namespace ordax
