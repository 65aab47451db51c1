#pragma once

#include <optional>
#include <vector>

#include "control_loop/ControlLoopState.hpp"
#include "control_loop/MachineView.hpp"
#include "shared/ControlDecision.hpp"
#include "shared/ControlMode.hpp"
#include "shared/FanLimits.hpp"
#include "shared/TelemetrySample.hpp"

// While the loop holds fan authority in quiet-hybrid mode, the policy's
// decision passes through these guards before the fans are written. They keep
// the quiet controller from undoing cooling the situation still needs: each
// fan is raised to its floors (the system's own recent targets, a start-up
// hold, a hidden GPU grant-deficit hold, the recovery floors), pushed up fast
// while the chip is clock-throttled (the escape ramp), and kept from falling
// fast while a throttle episode is recent. They choose the reason text and
// only ever raise the risk. All of it works on the guard state it is handed,
// so a shadow controller can guard its own decisions with its own copy.
namespace ordax {

// What the guards read beside their own state.
struct GuardView {
    const MachineView& machine;
    // The controller's last applied decision: its targets are where the fans
    // are coming from, its reason says which episode the fans are in.
    const std::optional<ControlDecision>& lastDecision;
    const LoadBiasState& biases;
    double lastInstantTempSlopeCps = 0;
    double emaTempSlopeCps = 0;
    ControlAuthorityState authority = ControlAuthorityState::system;
};

// The clock-throttle verdict as the guards read it.
struct GuardThrottle {
    bool strict = false;
    // The clocks are back where the post-recovery probe may step down.
    bool clockRecovered = true;
};

struct GuardedDecision {
    ControlDecision decision;
    bool systemFloorApplied = false;
    bool startupHoldApplied = false;
};

GuardedDecision enforceQuietHybridGuards(HybridAuthorityState& state, const GuardView& view,
                                         const ControlDecision& decision,
                                         const TelemetrySample& sample,
                                         const std::vector<FanLimits>& fans,
                                         const GuardThrottle& throttle, double policyRisk,
                                         double tempSlopeCps);

// The system's recent targets once they should hold as a floor (after 6
// qualifying ticks in a row, or at once when urgent); counts the qualifying
// ticks in the state.
std::optional<std::vector<double>> realtimeHybridSystemFloor(HybridAuthorityState& state,
                                                             const GuardView& view,
                                                             const TelemetrySample& sample,
                                                             bool strictClockThrottle,
                                                             ControlMode activeMode);
bool shouldApplyRealtimeHybridSystemFloor(const GuardView& view, const TelemetrySample& sample,
                                          bool strictClockThrottle, ControlMode activeMode,
                                          ControlAuthorityState activeAuthority);

// 0..1: how loaded the CPU (from 25 to 70 %) or the GPU (from 55 to 90 %) is.
double performanceLoadGate(const TelemetrySample& sample);
bool performanceHighLoadActive(const TelemetrySample& sample);
bool performanceProbeLoadActive(const TelemetrySample& sample);
bool startupHoldLoadActive(const TelemetrySample& sample, double powerFloorW);

// How far a fan may fall while a busy GPU is denied its performance states:
// 1.8 RPM a tick at full bias, about 10 at the release threshold; absent when
// the bias or the load does not call for a hold.
std::optional<double> hybridGrantDeficitRecoveryHoldFloor(const MachineView& machine,
                                                          const TelemetrySample& sample,
                                                          double previousTarget,
                                                          const FanLimits& fan, double holdBias);

}  // namespace ordax
