/*
 * Derives from the recent window the scales that make headroom, slopes, power and load comparable,
 * and uses them to give each window entry a risk between 0 and 1. The scales come first, as the
 * risk functions divide by them. ProxyRiskSeries then holds one set of risks and computes its
 * quantiles, deviation and fan fractions on request, keeping results so that several readers share
 * the work. Its risks are fixed at construction, so a changed window needs a new series.
 */
#include "control_loop/AdaptiveNormalizers.hpp"

#include <algorithm>
#include <cmath>

#include "policy/ControlPolicyDecision.hpp"
#include "policy/ControlPolicyMath.hpp"
#include "policy/FanTargetSmoothing.hpp"
#include "policy/PolicyMath.hpp"
#include "shared/Defaults.hpp"
#include "shared/Statistics.hpp"

namespace ordax {

namespace {

// Used when no lead model is held. Unlike the normalisers, the risk does not consult the horizon
// in the controller parameters.
constexpr double defaultProxyHorizonSeconds = 5;

}  // namespace

// An estimate, when there is one, replaces the learnt temperature outright; the two are not
// blended.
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
    // The controller's own horizon comes before the model's. With neither, a fan lag of 1500 ms
    // would give 1.5 s and is raised to the 2 s floor.
    if (inputs.adaptiveControllerParameters) {
        horizon = inputs.adaptiveControllerParameters->horizonSeconds;
    } else if (inputs.adaptiveModel) {
        horizon = inputs.adaptiveModel->horizonSeconds;
    } else {
        horizon = std::max(inputs.model.fanResponseLagMs / 1000, 2.0);
    }
    const double boundary = inputs.boundaryTempC();

    // Only the headroom depends on this tick's boundary and horizon; the other
    // series are columns the window keeps in order.
    std::vector<double> headrooms;
    headrooms.reserve(window.size());
    // Advances once per entry, so the slope column must have one member for each entry of the
    // window.
    auto slope = window.tempSlopes().begin();
    for (const ControlContextSample& entry : window) {
        const double rising = std::max(*slope++, 0.0);
        // With a boundary of 90, a reading of 80, a slope of 1 and a horizon of 5 s, the headroom
        // is 5. A falling temperature earns no extra headroom, and the floor keeps an entry past
        // the boundary among the positive readings.
        headrooms.push_back(std::max(boundary - (entry.hotTempC() + horizon * rising), 0.1));
    }

    // The floor applies to the fallback as well as to the quantile, so each scale is safely above
    // zero as a divisor.
    const auto scale = [](std::optional<double> quantile, double fallback, double floor) {
        return std::max(quantile.value_or(fallback), floor);
    };
    AdaptiveNormalizerState state;
    state.tempHeadroomScale = scale(statistics::positivePercentile(std::move(headrooms), 0.7),
                                    std::max(boundary - currentSample.hottestTempC(), 0.5), 0.1);
    state.tempSlopeScale =
        scale(window.risingTempSlopes().value(0.8), std::max(std::abs(tempSlopeCps), 0.05), 0.01);
    state.powerScale = scale(window.flooredTotalPowers().value(0.85),
                             std::max(currentSample.totalPowerW, 1.0), 0.5);
    state.powerRampScale = scale(window.powerRamps().value(0.85), 1, 0.5);
    state.gpuFreqRampScale = scale(window.gpuFreqRamps().value(0.85), 1, 1);
    state.utilScale =
        scale(window.peakUtils().value(0.85),
              std::max(std::max(currentSample.cpuUtilPct, currentSample.gpuUtilPct), 1.0), 1);
    // The sample's own time, not the clock at the moment of the calculation.
    state.updatedAt = currentSample.timestamp;
    state.sampleCount = static_cast<std::int64_t>(window.size());
    return state;
}

namespace {

// What the proxy risk divides by, taken once per series: the divisions by the
// floored scales become multiplications, which a window's worth of entries
// notices.
struct ProxyRiskTerms {
    double boundary = 0;
    double horizon = 0;
    // Reciprocals of the floored scales, so at most 10, 100, 2 and 1 in this order.
    double perHeadroom = 0;
    double perSlope = 0;
    double perPower = 0;
    double perUtil = 0;

    ProxyRiskTerms(const AdaptiveEstimatorInputs& inputs, const AdaptiveNormalizerState& n)
        : boundary(inputs.boundaryTempC()),
          horizon(inputs.adaptiveModel ? inputs.adaptiveModel->horizonSeconds
                                       : defaultProxyHorizonSeconds),
          perHeadroom(1 / floored(n.tempHeadroomScale, 0.1)),
          perSlope(1 / floored(n.tempSlopeScale, 0.01)),
          perPower(1 / floored(n.powerScale, 0.5)),
          perUtil(1 / floored(n.utilScale, 1)) {}

    // The scale, or the floor when the scale is below it or not a number.
    static double floored(double scale, double floor) { return scale >= floor ? scale : floor; }

    // The risk of one entry given its own rising slope (already non-negative).
    double of(const ControlContextSample& entry, double slope) const {
        // With a boundary of 90, a reading of 80, a slope of 1, a horizon of 5 s and a scale of
        // 10, the projected headroom of 5 gives 0.5. A projection at or past the boundary gives 1,
        // and headroom of a full scale or more gives 0.
        const double headroomTerm =
            clamp01(1 - (boundary - (entry.hotTempC() + slope * horizon)) * perHeadroom);
        const double slopeTerm = clamp01(slope * perSlope);
        const double powerTerm = clamp01(entry.totalPowerW * perPower);
        const double utilTerm = clamp01(entry.peakUtilPct() * perUtil);
        // The plain mean of the four terms: 0.5, 0.2, 0.8 and 0.5 give 0.5. A rising slope counts
        // twice, through the projection and through its own term.
        return clamp01((headroomTerm + slopeTerm + powerTerm + utilTerm) * 0.25);
    }
};

}  // namespace

// Rebuilds the terms on each call, so it suits a single entry; proxyRiskSeries builds them once
// for a whole window. The index must lie inside the window.
double proxyRisk(const AdaptiveEstimatorInputs& inputs, std::size_t index,
                 const AdaptiveNormalizerState& normalizers) {
    const double slope = std::max(tempSlopeAt(inputs.window, index), 0.0);
    return ProxyRiskTerms(inputs, normalizers).of(inputs.window[index], slope);
}

std::vector<double> proxyRiskSeries(const AdaptiveEstimatorInputs& inputs,
                                    const AdaptiveNormalizerState& normalizers) {
    const ProxyRiskTerms terms(inputs, normalizers);
    std::vector<double> risks;
    risks.reserve(inputs.window.size());
    auto slope = inputs.window.tempSlopes().begin();
    for (const ControlContextSample& entry : inputs.window) {
        risks.push_back(terms.of(entry, std::max(*slope++, 0.0)));
    }
    return risks;
}

// Never returns an empty series: without normalisers or entries, the smoothed risk stands as its
// only member.
std::vector<double> riskSeriesFallback(const AdaptiveEstimatorInputs& inputs) {
    if (inputs.adaptiveNormalizerState && !inputs.window.empty()) {
        return proxyRiskSeries(inputs, *inputs.adaptiveNormalizerState);
    }
    return {inputs.riskEMA};
}

// Averages the stored or default threshold with a high quantile of the scaled risks, then limits
// the result. A base of 0.2 and a quantile of 0.3 give 0.25; a quantile of 0.6 would give 0.4 and
// is cut to 0.3.
double burstActivationRiskThreshold(const AdaptiveEstimatorInputs& inputs) {
    double base = Defaults::burstBoostActivationThreshold;
    if (inputs.adaptiveControllerParameters) {
        if (const auto stored =
                policy_math::lookup(inputs.adaptiveControllerParameters->riskFeatureWeights,
                                    "burstBoostActivationThreshold")) {
            base = *stored;
        }
    }
    // The temporary series lasts only for this expression, which is enough because the quantile is
    // returned by value.
    const std::optional<double> high =
        inputs.proxyRisks ? inputs.proxyRisks->burstBoostHigh()
                          : ProxyRiskSeries(riskSeriesFallback(inputs)).burstBoostHigh();
    if (high) {
        base = (base + *high) / 2;
    }
    return std::clamp(base, 0.05, 0.3);
}

// The window is kept by address and read again in describes(), so it must outlive the series.
// quantiles_ is built from values_, which therefore has to be declared before it in the class.
ProxyRiskSeries::ProxyRiskSeries(const AdaptiveEstimatorInputs& inputs,
                                 const AdaptiveNormalizerState& normalizers)
    : window_(&inputs.window), values_(proxyRiskSeries(inputs, normalizers)), quantiles_(values_) {}

// A series built from bare values has no window, so describes() is false for every window.
ProxyRiskSeries::ProxyRiskSeries(std::vector<double> values)
    : window_(nullptr), values_(std::move(values)), quantiles_(values_) {}

double ProxyRiskSeries::standardDeviation() {
    if (!standardDeviation_) {
        standardDeviation_ = statistics::standardDeviation(values_);
    }
    return *standardDeviation_;
}

std::optional<double> ProxyRiskSeries::burstBoostHigh() {
    if (!burstBoostHigh_) {
        burstBoostHigh_ = scaledQuantile(Defaults::burstBoostMax, 0.85);
    }
    return *burstBoostHigh_;
}

std::optional<double> ProxyRiskSeries::scaledQuantile(double factor, double p) {
    const std::optional<double> quantile = quantiles_.value(p);
    // Past this point the series has at least one kept member, so the look-ups at 0 and 1 below
    // have values to dereference.
    if (!quantile) {
        return std::nullopt;
    }
    // A positive factor keeps the members' order, so the scaled series has its
    // quantile where the series has, unless scaling pushed a member out of
    // the kept range (a subnormal risk scaled to zero); its extremes tell.
    if (statistics::isPositiveReading(*quantiles_.value(0) * factor) &&
        statistics::isPositiveReading(*quantiles_.value(1) * factor)) {
        return *quantile * factor;
    }
    // Scales a copy, because the other quantiles and the fan fractions still need the unscaled
    // risks.
    std::vector<double> scaled = values_;
    for (double& value : scaled) {
        value *= factor;
    }
    return statistics::positivePercentile(std::move(scaled), p);
}

const std::vector<double>& ProxyRiskSeries::fanTargetFractions(
    const std::vector<FanCurveKnot>& curve) {
    // Holds the result for one curve only. A call with a different curve overwrites it, so a
    // reference from an earlier call must not be relied on afterwards.
    if (!fanTargetFractions_ || curve != fractionsCurve_) {
        fanTargetFractions_ = ControlPolicy::fanTargetFractions(values_, curve);
        fractionsCurve_ = curve;
    }
    return *fanTargetFractions_;
}

// Tells whether these risks can stand for the given window, either as the same object or as an
// equal copy.
bool ProxyRiskSeries::describes(const ControlContextWindow& window) const {
    if (&window == window_) {
        return true;
    }
    // The sizes must match before std::equal runs, as it is given no end for the second range.
    if (!window_ || window.size() != window_->size()) {
        return false;
    }
    // Compares the readings the risk is built from; fan speeds, for instance, are left out. If the
    // risk comes to use another reading, it has to be added here, or stale risks would pass as
    // current.
    return std::equal(window.begin(), window.end(), window_->begin(),
                      [](const ControlContextSample& a, const ControlContextSample& b) {
                          return a.timestamp == b.timestamp && a.cpuTempC == b.cpuTempC &&
                                 a.gpuTempC == b.gpuTempC && a.totalPowerW == b.totalPowerW &&
                                 a.cpuUtilPct == b.cpuUtilPct && a.gpuUtilPct == b.gpuUtilPct;
                      });
}

}  // namespace ordax
