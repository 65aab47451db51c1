#pragma once

#include <cstddef>
#include <optional>

#include "control_loop/AdaptiveNormalizers.hpp"
#include "control_loop/ControlContextWindow.hpp"
#include "shared/Date.hpp"
#include "shared/Defaults.hpp"
#include "shared/TelemetrySample.hpp"

namespace ordax::test {

// Sample time, counted in seconds from a fixed origin.
inline Date at(double seconds) {
    return dateFromUnixSeconds(1'700'000'000.0 + seconds);
}

// A calm machine: cool, idle, two fans at rest.
inline TelemetrySample calmSample(double seconds) {
    TelemetrySample s;
    s.timestamp = at(seconds);
    s.cpuTempC = 50;
    s.gpuTempC = 45;
    s.socTempC = 48;
    s.cpuUtilPct = 10;
    s.gpuUtilPct = 5;
    s.totalPowerW = 8;
    s.pFreqMHz = 3000;
    s.gpuFreqMHz = 800;
    s.fanActualRPM = {2000, 2000};
    s.fanTargetRPM = {2000, 2000};
    s.fanMaxRPM = {6000, 6000};
    return s;
}

// count entries of the calm sample, one every interval seconds from time 0.
inline ControlContextWindow calmWindow(std::size_t count, double interval = 0.25) {
    ControlContextWindow window;
    for (std::size_t i = 0; i < count; ++i) {
        appendControlContextSample(
            window, ControlContextSample::from(calmSample(static_cast<double>(i) * interval)));
    }
    return window;
}

// The loop's learnt state, each part settable, as the estimators see it.
struct LearntState {
    ControlContextWindow window;
    LearnedModel model = Defaults::defaultModel();  // learnt throttle at 90 °C
    std::optional<AdaptiveLeadModel> adaptiveModel;
    std::optional<ThrottleBoundaryEstimate> boundary;
    std::optional<AdaptiveNormalizerState> normalizers;
    std::optional<AdaptiveControllerParameters> parameters;
    double riskEMA = 0;

    AdaptiveEstimatorInputs inputs() const {
        return {window, model, adaptiveModel, boundary, normalizers, parameters, riskEMA};
    }

    void add(const TelemetrySample& sample) {
        appendControlContextSample(window, ControlContextSample::from(sample));
    }
};

}  // namespace ordax::test
