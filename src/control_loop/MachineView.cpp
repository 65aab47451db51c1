/*
 * Answers questions about the machine from the best source at hand: the held estimate, snapshot or
 * parameters first, then the learnt model or a fixed default. MachineView holds references, so its
 * answers follow the loop's current values.
 */
#include "control_loop/MachineView.hpp"

#include <algorithm>

namespace ordax {

LowLoadThresholds sessionLowLoadThresholds(
    const std::optional<ControlContextSnapshot>& snapshot,
    const std::optional<AdaptiveControllerParameters>& controllerParameters) {
    const double quiet = snapshot ? snapshot->quiescentTotalPowerW : 0.0;
    double power = quiet + 10;
    double util = 49;
    if (controllerParameters) {
        power = controllerParameters->startupTransitionParams.lowLoadPowerW;
        util = controllerParameters->startupTransitionParams.lowLoadUtilPct;
    }
    // The stored power is an absolute figure, so it is bounded relative to the quiet power: with 8
    // W quiet, 40 W becomes 26 W.
    return LowLoadThresholds{std::min(std::max(power, quiet + 6), quiet + 18),
                             std::min(std::max(util, 18.0), 51.0)};
}

double MachineView::boundaryP10TempC() const {
    return boundary ? boundary->p10TempC : model.learnedThrottleTempC;
}

double MachineView::boundaryP50TempC() const {
    return boundary ? boundary->p50TempC : model.learnedThrottleTempC;
}

double MachineView::quiescentPowerW() const {
    return snapshot ? snapshot->quiescentTotalPowerW : 0.0;
}

LowLoadThresholds MachineView::lowLoadThresholds() const {
    return sessionLowLoadThresholds(snapshot, controllerParameters);
}

}  // namespace ordax
