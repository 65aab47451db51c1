/*
 * Steps a three-state machine over the policy risk. On each tick advanceStartupState works out the
 * thresholds and dwell from its inputs, picks a next state from the current one and writes the
 * result into the caller's StartupProgressState, which is all that carries over between ticks. Two
 * times in it matter: enteredAt measures the present stretch, and lastChangeAt gates the next
 * change. The inputs are only read, so statistics and running average must be up to date before
 * the call.
 */
#include "control_loop/StartupController.hpp"

#include <algorithm>
#include <cmath>

#include "control_loop/MachineView.hpp"
#include "policy/PolicyMath.hpp"
#include "shared/EnumText.hpp"

namespace ordax {

namespace {

// With fewer than two entries there is no interval to average: the tick
// interval stands in for the dwell, one second for the horizon.
constexpr double kAssumedTickIntervalS = 0.25;
constexpr double kAssumedHorizonIntervalS = 1.0;

// The learnt horizons are returned as they are; only the fallback from the tick interval is raised
// to at least one second.
double horizonSeconds(const StartupInputs& inputs) {
    if (inputs.controllerParameters) {
        return inputs.controllerParameters->horizonSeconds;
    }
    if (inputs.adaptiveModel) {
        return inputs.adaptiveModel->horizonSeconds;
    }
    return std::max(inputs.statistics.meanTickIntervalS.value_or(kAssumedHorizonIntervalS), 1.0);
}

}  // namespace

StartupTransitionParams startupThresholds(const StartupInputs& inputs,
                                          const TelemetrySample& sample, double risk) {
    if (inputs.controllerParameters) {
        return inputs.controllerParameters->startupTransitionParams;
    }
    const StartupStatistics& stats = inputs.statistics;
    // Without a quantile the larger of risk and its average stands in: risk 0.4 and average 0.3
    // give 0.4, which this tick's risk then meets.
    const double base = clamp01(stats.riskP55.value_or(std::max(risk, inputs.riskEMA)));
    StartupTransitionParams params;
    params.observeToAnticipatoryRisk = base;
    params.observeToAnticipatoryPowerW =
        std::max(sample.totalPowerW,
                 inputs.snapshot ? inputs.snapshot->quiescentTotalPowerW : sample.totalPowerW);
    params.anticipatoryToSteadyRisk = clamp01(stats.riskP85.value_or(std::max(base, risk)));
    params.anticipatoryMaxSecondsMultiplier = std::max(stats.riskStandardDeviation + 1, 1.0);
    params.steadyToObserveRisk = clamp01(stats.riskP20.value_or(std::min(inputs.riskEMA, base)));
    params.steadyToAnticipatoryRisk = clamp01(stats.riskP65.value_or(base));
    // When the window has no quantile, the sample is compared with its own value, and a
    // non-negative power is not below itself, so the tick does not count as low load.
    params.lowLoadPowerW = std::max(stats.windowPowerP35.value_or(sample.totalPowerW), 0.0);
    params.lowLoadUtilPct = std::max(stats.windowPeakUtilP35.value_or(peakUtilPct(sample)), 0.0);
    return params;
}

// Up to 16 entries the factor stays at 2, or 0.5 s at 0.25 s ticks; 64 entries give 0.5 × 8 = 4,
// or 1 s.
double startupMinimumDwellSeconds(const StartupStatistics& statistics) {
    const double interval = statistics.meanTickIntervalS.value_or(kAssumedTickIntervalS);
    const double n = static_cast<double>(std::max<std::size_t>(statistics.windowCount, 1));
    return interval * std::max(0.5 * std::sqrt(n), 2.0);
}

// A multiplier of 2 stretches a horizon of 8 s to 9.6 s; up to about 1.67 the plain horizon holds.
double startupDwellSeconds(const StartupInputs& inputs, double anticipatoryMaxSecondsMultiplier) {
    return std::max(startupMinimumDwellSeconds(inputs.statistics),
                    horizonSeconds(inputs) * std::max(0.6 * anticipatoryMaxSecondsMultiplier, 1.0));
}

std::optional<StartupControlState> advanceStartupState(StartupProgressState& state,
                                                       const StartupInputs& inputs,
                                                       const TelemetrySample& sample, double risk) {
    const Date now = sample.timestamp;
    const double elapsed = (now - state.enteredAt.value_or(now)).count();
    // After a hold the stretch start is gone but the last change remains, so the dwell may already
    // be over while elapsed is still zero.
    const double sinceChange =
        (now - state.lastChangeAt.value_or(state.enteredAt.value_or(now))).count();

    const StartupTransitionParams thresholds = startupThresholds(inputs, sample, risk);
    const double confidence = inputs.snapshot ? inputs.snapshot->contextConfidence : 0.0;
    // The margin over the running average makes steady return to anticipation on a real rise:
    // threshold 0.3, average 0.35 and deviation 0.05 give an entry of 0.4.
    const double entry =
        std::max(thresholds.observeToAnticipatoryRisk,
                 inputs.riskEMA + std::max(inputs.statistics.riskStandardDeviation, 0.001));
    const bool lowLoad = sample.totalPowerW < thresholds.lowLoadPowerW &&
                         peakUtilPct(sample) < thresholds.lowLoadUtilPct;
    const double horizon = horizonSeconds(inputs);
    const double multiplier = thresholds.anticipatoryMaxSecondsMultiplier;
    const double minimumDwell = startupMinimumDwellSeconds(inputs.statistics);
    const double dwell = startupDwellSeconds(inputs, multiplier);
    const double middle =
        clamp01((thresholds.observeToAnticipatoryRisk + thresholds.anticipatoryToSteadyRisk) / 2);

    StartupControlState next = state.state;
    if (sinceChange >= dwell) {
        switch (state.state) {
            case StartupControlState::observe:
                if (risk >= entry || risk >= thresholds.observeToAnticipatoryRisk ||
                    sample.totalPowerW >= thresholds.observeToAnticipatoryPowerW) {
                    next = StartupControlState::anticipatory;
                } else if (confidence >= middle && !lowLoad) {
                    next = StartupControlState::steady;
                }
                break;
            case StartupControlState::anticipatory:
                // With horizon 8 s and multiplier 1.5 the dwell ends at 8 s and the time limit
                // falls at 12 s, provided the minimum dwell is shorter; in between, risk or low
                // load decides.
                if (risk >= thresholds.anticipatoryToSteadyRisk ||
                    elapsed >= std::max(minimumDwell, multiplier * horizon)) {
                    next = StartupControlState::steady;
                } else if (lowLoad && elapsed >= std::max(minimumDwell, 0.5 * horizon)) {
                    next = StartupControlState::observe;
                }
                break;
            case StartupControlState::steady:
                if (lowLoad && risk < thresholds.steadyToObserveRisk &&
                    elapsed >= std::max(minimumDwell, 0.75 * horizon)) {
                    next = StartupControlState::observe;
                } else if (risk >= entry && risk < thresholds.steadyToAnticipatoryRisk) {
                    next = StartupControlState::anticipatory;
                }
                break;
        }
    }

    if (next != state.state) {
        state.state = next;
        state.enteredAt = now;
        state.lastChangeAt = now;
        return next;
    }
    // The first tick without a change starts the stretch. An existing lastChangeAt is left alone
    // so that a hold does not restart the dwell.
    if (!state.enteredAt) {
        state.enteredAt = now;
        if (!state.lastChangeAt) {
            state.lastChangeAt = now;
        }
    }
    return std::nullopt;
}

void holdStartupInObserve(StartupProgressState& state) {
    state.state = StartupControlState::observe;
    state.enteredAt.reset();
}

std::string startupStateChangedText(StartupControlState state) {
    return "Startup controller state changed to " + std::string(toString(state));
}

}  // namespace ordax
