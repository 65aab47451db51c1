#include "control_loop/AdaptiveNormalizers.hpp"

#include <algorithm>
#include <cmath>

#include "policy/ControlPolicyMath.hpp"
#include "policy/PolicyMath.hpp"
#include "shared/Defaults.hpp"

namespace ordax {

namespace {

constexpr double defaultProxyHorizonSeconds = 5;

// A quantile of the series, or the fallback, then raised to the floor.
double scale(const std::vector<double>& series, double p, double fallback, double floor) {
    return std::max(percentile(series, p).value_or(fallback), floor);
}

}  // namespace

double AdaptiveEstimatorInputs::boundaryTempC() const {
    return throttleBoundaryEstimate ? throttleBoundaryEstimate->p50TempC
                                    : model.learnedThrottleTempC;
}

std::optional<AdaptiveNormalizerState> buildAdaptiveNormalizerState(
    const AdaptiveEstimatorInputs& inputs, const TelemetrySample& currentSample,
    double tempSlopeCps) {
    const ControlContextWindow& window = inputs.window;
    if (window.size() < 2) {
        return std::nullopt;
    }
    double horizon = 0;
    if (inputs.adaptiveControllerParameters) {
        horizon = inputs.adaptiveControllerParameters->horizonSeconds;
    } else if (inputs.adaptiveModel) {
        horizon = inputs.adaptiveModel->horizonSeconds;
    } else {
        horizon = std::max(inputs.model.fanResponseLagMs / 1000, 2.0);
    }
    const double boundary = inputs.boundaryTempC();

    const std::size_t n = window.size();
    std::vector<double> slopes(n);
    std::vector<double> headrooms(n);
    std::vector<double> powers(n);
    std::vector<double> utils(n);
    std::vector<double> powerRamps;
    std::vector<double> gpuRamps;
    powerRamps.reserve(n - 1);
    gpuRamps.reserve(n - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const ControlContextSample& entry = window[i];
        double slope = 0;
        if (i > 0) {
            const ControlContextSample& previous = window[i - 1];
            const double dt = flooredInterval(entry.timestamp, previous.timestamp);
            slope = std::max((entry.hotTempC() - previous.hotTempC()) / dt, 0.0);
            powerRamps.push_back(std::abs(entry.totalPowerW - previous.totalPowerW) / dt);
            gpuRamps.push_back(std::abs(entry.gpuFreqMHz - previous.gpuFreqMHz) / dt);
        }
        slopes[i] = slope;
        headrooms[i] = std::max(boundary - (entry.hotTempC() + horizon * slope), 0.1);
        powers[i] = std::max(entry.totalPowerW, 0.1);
        utils[i] = entry.peakUtilPct();
    }

    AdaptiveNormalizerState state;
    state.tempHeadroomScale =
        scale(headrooms, 0.7, std::max(boundary - currentSample.hottestTempC(), 0.5), 0.1);
    state.tempSlopeScale = scale(slopes, 0.8, std::max(std::abs(tempSlopeCps), 0.05), 0.01);
    state.powerScale = scale(powers, 0.85, std::max(currentSample.totalPowerW, 1.0), 0.5);
    state.powerRampScale = scale(powerRamps, 0.85, 1, 0.5);
    state.gpuFreqRampScale = scale(gpuRamps, 0.85, 1, 1);
    state.utilScale =
        scale(utils, 0.85,
              std::max(std::max(currentSample.cpuUtilPct, currentSample.gpuUtilPct), 1.0), 1);
    state.updatedAt = currentSample.timestamp;
    state.sampleCount = static_cast<std::int64_t>(n);
    return state;
}

namespace {

// The risk of one entry given its own rising slope (already non-negative).
double proxyRiskOf(const ControlContextSample& entry, double slope, double boundary, double horizon,
                   const AdaptiveNormalizerState& normalizers) {
    using policy_math::per;
    const double hot = entry.hotTempC();
    const double headroomTerm =
        clamp01(1 - per(boundary - (hot + slope * horizon), normalizers.tempHeadroomScale, 0.1));
    const double slopeTerm = clamp01(per(slope, normalizers.tempSlopeScale, 0.01));
    const double powerTerm = clamp01(per(entry.totalPowerW, normalizers.powerScale, 0.5));
    const double utilTerm = clamp01(per(entry.peakUtilPct(), normalizers.utilScale, 1));
    return clamp01((headroomTerm + slopeTerm + powerTerm + utilTerm) * 0.25);
}

double proxyHorizon(const AdaptiveEstimatorInputs& inputs) {
    return inputs.adaptiveModel ? inputs.adaptiveModel->horizonSeconds : defaultProxyHorizonSeconds;
}

}  // namespace

double proxyRisk(const AdaptiveEstimatorInputs& inputs, std::size_t index,
                 const AdaptiveNormalizerState& normalizers) {
    const double slope = std::max(tempSlopeAt(inputs.window, index), 0.0);
    return proxyRiskOf(inputs.window[index], slope, inputs.boundaryTempC(), proxyHorizon(inputs),
                       normalizers);
}

std::vector<double> proxyRiskSeries(const AdaptiveEstimatorInputs& inputs,
                                    const AdaptiveNormalizerState& normalizers) {
    const double boundary = inputs.boundaryTempC();
    const double horizon = proxyHorizon(inputs);
    std::vector<double> risks;
    risks.reserve(inputs.window.size());
    for (std::size_t i = 0; i < inputs.window.size(); ++i) {
        const double slope = std::max(tempSlopeAt(inputs.window, i), 0.0);
        risks.push_back(proxyRiskOf(inputs.window[i], slope, boundary, horizon, normalizers));
    }
    return risks;
}

std::vector<double> riskSeriesFallback(const AdaptiveEstimatorInputs& inputs) {
    if (inputs.adaptiveNormalizerState && !inputs.window.empty()) {
        return proxyRiskSeries(inputs, *inputs.adaptiveNormalizerState);
    }
    return {inputs.riskEMA};
}

double burstActivationRiskThreshold(const AdaptiveEstimatorInputs& inputs) {
    double base = Defaults::burstBoostActivationThreshold;
    if (inputs.adaptiveControllerParameters) {
        if (const auto stored =
                policy_math::lookup(inputs.adaptiveControllerParameters->riskFeatureWeights,
                                    "burstBoostActivationThreshold")) {
            base = *stored;
        }
    }
    std::vector<double> scaled = riskSeriesFallback(inputs);
    for (double& risk : scaled) {
        risk *= Defaults::burstBoostMax;
    }
    if (const auto high = percentile(scaled, 0.85)) {
        base = (base + *high) / 2;
    }
    return std::clamp(base, 0.05, 0.3);
}

}  // namespace ordax
