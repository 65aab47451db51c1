#pragma once

#include <optional>

#include "control_loop/ControlLoopState.hpp"
#include "control_loop/MachineView.hpp"
#include "shared/AdaptiveControlState.hpp"
#include "shared/ControlMode.hpp"
#include "shared/Date.hpp"
#include "shared/LearnedModel.hpp"
#include "shared/TelemetrySample.hpp"

// Four slow biases that let the fan policy see load patterns one sample does
// not show: the burst boost cools ahead of a load burst; the thermal debt
// builds while the machine runs flat out near its throttle boundary; the
// tail-settling bias marks the tail after a heavy load, so the fans settle
// instead of chasing a falling temperature; the grant-deficit hold marks a GPU
// that asks for more performance than it is granted. The functions work on a
// LoadBiasState they are handed, so a shadow controller can run them on its
// own copy. None of them fails: missing inputs read as the Part's fallbacks.
namespace ordax {

// What the strict clock-throttle signals said this tick, as the thermal debt
// reads it.
struct ThermalDebtThrottle {
    bool cpuThrottled = false;
    bool gpuThrottled = false;
    std::optional<double> gpuReferenceMaxMHz;
};

// A clock running near its high reference under load, in a mode that cools.
bool isHighClockBurstSignal(const TelemetrySample& sample, ControlMode activeMode,
                            const LearnedModel& model);

// 0..1: how strongly clocks, load, power and temperature are ramping into a
// burst while the chip nears its thermal onset floor (a floor of 0 or less
// gives 0).
double instantaneousBurstSignal(const MachineView& inputs, const TelemetrySample& sample,
                                const std::optional<TelemetrySample>& previousSample,
                                double tempSlopeCps, ControlMode activeMode,
                                double thermalOnsetFloorC);

enum class BurstTransition { none, activated, cleared };

struct BurstUpdate {
    double boost = 0;
    BurstTransition transition = BurstTransition::none;
};

// Decays the boost (τ 6 s), raises it to the signal for signalMode (at most
// 0.3), and activates at the threshold t or clears at t × t. No mode gate: the
// caller decides whether its mode runs the boost at all.
BurstUpdate updateBurstRiskBoost(LoadBiasState& state, const MachineView& inputs,
                                 const TelemetrySample& sample,
                                 const std::optional<TelemetrySample>& previousSample,
                                 double tempSlopeCps, ControlMode signalMode,
                                 double activationThreshold, double thermalOnsetFloorC);

// "Burst pre-cooling activated (Quiet mode)" and "Burst pre-cooling cleared";
// empty for no transition.
std::string burstTransitionText(BurstTransition transition, ControlMode mode);

// 0..1: the machine has just come off a heavy load and is settling.
// stickyBias is the tail-settling bias already held (above 0.2 it counts as
// evidence of a drop by itself).
double instantTailSettlingSignal(const MachineView& inputs, const TelemetrySample& sample,
                                 const std::optional<TelemetrySample>& previousSample,
                                 double tempSlopeCps, double stickyBias);

// 0..0.24: the level the thermal debt moves toward.
double instantThermalDebtTarget(const MachineView& inputs, const TelemetrySample& sample,
                                double tempSlopeCps, const ThermalDebtThrottle& throttle,
                                double tailSettlingBias, bool systemConstraintActive);

// 0..1: a busy GPU that asks for a higher performance state than it is granted.
double instantGrantDeficitRecoveryHoldSignal(const TelemetrySample& sample);

struct SessionLoadBiases {
    double thermalDebtBoost = 0;
    double tailSettlingBias = 0;
    double grantDeficitReleaseHoldBias = 0;
};

// Decays and raises the three biases once. stickyTailBias is what the
// tail-settling signal reads as the bias already held; absent: the state's own
// bias after its decay.
SessionLoadBiases updateSessionLoadBiases(LoadBiasState& state, const MachineView& inputs,
                                          const TelemetrySample& sample,
                                          const std::optional<TelemetrySample>& previousSample,
                                          double tempSlopeCps, const ThermalDebtThrottle& throttle,
                                          bool systemConstraintActive,
                                          std::optional<double> stickyTailBias = std::nullopt);

// Seconds from last to now for a decay: 0.05 s when there is no last time, and
// never less than that (nor undefined).
double decaySeconds(Date now, const std::optional<Date>& last);

}  // namespace ordax
