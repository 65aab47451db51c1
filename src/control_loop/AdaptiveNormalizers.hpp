#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "control_loop/ControlContextWindow.hpp"
#include "shared/AdaptiveControlState.hpp"
#include "shared/AdaptiveLeadModel.hpp"
#include "shared/LearnedModel.hpp"
#include "shared/Statistics.hpp"
#include "shared/TelemetrySample.hpp"

// The typical size of each lead-risk feature on this machine under its recent
// load, so that "high" means high for this machine; and the proxy risk that
// the loop computes for every past window entry from those scales.
namespace ordax {

class ProxyRiskSeries;

// What the adaptive estimators read of the loop's learnt state. The live loop
// passes its own fields; the system-auto preview passes its own window with
// the live rest.
struct AdaptiveEstimatorInputs {
    const ControlContextWindow& window;
    const LearnedModel& model;
    const std::optional<AdaptiveLeadModel>& adaptiveModel;
    const std::optional<ThrottleBoundaryEstimate>& throttleBoundaryEstimate;
    const std::optional<AdaptiveNormalizerState>& adaptiveNormalizerState;
    const std::optional<AdaptiveControllerParameters>& adaptiveControllerParameters;
    double riskEMA = 0;
    // This tick's proxy-risk series of `window` under the held normalisers,
    // when the caller keeps one; absent: each estimator derives its own.
    ProxyRiskSeries* proxyRisks = nullptr;

    // The estimate's median when one is held, else the learnt throttle temperature.
    double boundaryTempC() const;
};

// Absent while the window holds fewer than two entries (the held record then
// stays in force).
std::optional<AdaptiveNormalizerState> buildAdaptiveNormalizerState(
    const AdaptiveEstimatorInputs& inputs, const TelemetrySample& currentSample,
    double tempSlopeCps);

// 0..1: the mean of the entry's headroom, slope, power and utilisation terms,
// each against its scale. index must lie inside the window.
double proxyRisk(const AdaptiveEstimatorInputs& inputs, std::size_t index,
                 const AdaptiveNormalizerState& normalizers);

// proxyRisk of every window entry, oldest first, in one pass.
std::vector<double> proxyRiskSeries(const AdaptiveEstimatorInputs& inputs,
                                    const AdaptiveNormalizerState& normalizers);

// The proxy-risk series when normalisers are held and the window is not empty,
// else the smoothed policy risk alone.
std::vector<double> riskSeriesFallback(const AdaptiveEstimatorInputs& inputs);

// The proxy-risk series of one window under one set of normalisers, and the
// figures the estimators take of it, each worked out once however often it is
// asked. The loop keeps one per tick: its own parameter derivation, the
// preview's (whose window holds the same readings with other fans), the
// start-up statistics and the burst threshold all read the same series, and a
// full window's series and quantiles are most of a tick's cost.
class ProxyRiskSeries {
  public:
    // The series of inputs.window, which must not change while this lives.
    ProxyRiskSeries(const AdaptiveEstimatorInputs& inputs,
                    const AdaptiveNormalizerState& normalizers);
    // A series given as it is (the fallback's smoothed risk); it describes no window.
    explicit ProxyRiskSeries(std::vector<double> values);

    const std::vector<double>& values() const { return values_; }
    // The positive-values percentile of the series.
    std::optional<double> percentile(double p) { return quantiles_.value(p); }
    double standardDeviation();
    // The 0.85 positive-values percentile of the series scaled to the burst boost.
    std::optional<double> burstBoostHigh();
    // fanTargetFraction of every member on `curve`, oldest first.
    const std::vector<double>& fanTargetFractions(const std::vector<FanCurveKnot>& curve);
    // Whether the series is also that of `window` under the same inputs: the
    // same timestamps, temperatures, power and load, entry for entry. Fans
    // play no part in the proxy risk.
    bool describes(const ControlContextWindow& window) const;

  private:
    // The positive-values percentile of the series with every member times factor (> 0).
    std::optional<double> scaledQuantile(double factor, double p);

    const ControlContextWindow* window_;
    std::vector<double> values_;
    statistics::PositivePercentileLookup quantiles_;
    std::optional<double> standardDeviation_;
    std::optional<std::optional<double>> burstBoostHigh_;
    std::vector<FanCurveKnot> fractionsCurve_;
    std::optional<std::vector<double>> fanTargetFractions_;
};

// The burst boost above which burst pre-cooling activates, 0.05..0.3: the
// default (or a stored) bar averaged with the high end of recent scaled risk.
double burstActivationRiskThreshold(const AdaptiveEstimatorInputs& inputs);

}  // namespace ordax
