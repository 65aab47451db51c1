#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "policy/PolicyContext.hpp"
#include "shared/AdaptiveControlState.hpp"
#include "shared/ControlMode.hpp"
#include "shared/TelemetrySample.hpp"

// How the fan policy keeps fans from pumping: small changes are held (a dead
// band), large ones are rate limited, and in the quiet modes every step is
// capped so the fans never audibly jump. The lists are per-fan targets in RPM,
// in fan order; lists of unequal length are paired up to the shorter one.
// Every function is pure and never throws.
namespace ordax::ControlPolicy {

// The targets to smooth against: the previous decision's, or the request itself
// when there is none to compare with. In the quiet modes a previous target is
// pulled towards what the fans really do, so smoothing never ramps from a
// target the fans did not follow.
std::vector<double> effectivePreviousRPM(const PolicyContext& context,
                                         const std::vector<double>& requested);

// Per fan, the speed it is heading to: its target while it is still spinning up
// to it, otherwise its actual speed.
std::vector<double> observedFanAnchorRPM(const PolicyContext& context);
void observedFanAnchorRPM(const PolicyContext& context, std::span<double> out);

// Holds a fan at its previous target while the change is inside the band. With
// no learnt band, the band is the median of this evaluation's changes.
std::vector<double> applyHysteresis(const std::vector<double>& requested,
                                    const std::vector<double>& previous, ControlMode mode,
                                    double burstComponent, double burstActivationRisk,
                                    const std::optional<HysteresisParams>& params, double risk,
                                    double warningThreshold, double droopComponent);

// Moves each fan from its previous target towards the request at most at the
// ramp rate (faster under pressure); with no learnt rates, the rate is the 75th
// percentile of this evaluation's changes per second.
std::vector<double> applyRamp(const std::vector<double>& requested,
                              const std::vector<double>& previous, ControlMode mode,
                              std::int64_t intervalMs, const std::optional<RampParams>& params,
                              const TelemetrySample& sample,
                              const std::optional<StartupTransitionParams>& startupTransitionParams,
                              std::optional<double> lowLoadRampDownMultiplier, double risk,
                              double previousRisk, double warningThreshold, double droopComponent,
                              double burstComponent, double burstActivationRisk);

// The largest step up a quiet-mode fan may take in one evaluation, 60..180 RPM.
double quietStepClampRPM(double risk, double warningThreshold, double droopComponent,
                         double burstComponent, double burstActivationRisk);

// Below both learnt low-load bounds; never without them.
bool isLowLoad(const TelemetrySample& sample,
               const std::optional<StartupTransitionParams>& startupTransitionParams);

// The three smoothing steps as the decision runs them, written into `out`,
// which has room for the result: as many entries as requested for the
// previous targets, as many as the shorter list for hysteresis and ramp. They
// return how many entries they wrote, so an evaluation smooths its targets
// without allocating.
std::size_t effectivePreviousRPM(const PolicyContext& context, std::span<const double> requested,
                                 std::span<double> out);
std::size_t applyHysteresis(std::span<const double> requested, std::span<const double> previous,
                            ControlMode mode, double burstComponent, double burstActivationRisk,
                            const std::optional<HysteresisParams>& params, double risk,
                            double warningThreshold, double droopComponent, std::span<double> out);
std::size_t applyRamp(std::span<const double> requested, std::span<const double> previous,
                      ControlMode mode, std::int64_t intervalMs,
                      const std::optional<RampParams>& params, const TelemetrySample& sample,
                      const std::optional<StartupTransitionParams>& startupTransitionParams,
                      std::optional<double> lowLoadRampDownMultiplier, double risk,
                      double previousRisk, double warningThreshold, double droopComponent,
                      double burstComponent, double burstActivationRisk, std::span<double> out);

}  // namespace ordax::ControlPolicy
