#pragma once

#include <optional>

#include "control_loop/MachineView.hpp"
#include "shared/Date.hpp"
#include "shared/Defaults.hpp"

namespace ordax::test {

// A fixed start for sample times.
inline const Date kMachineT0 = dateFromReferenceSeconds(800'000'000);

// The loop's picture of the machine, held by a test: the built-in model and,
// until a test sets them, no estimates.
struct MachineFixture {
    LearnedModel model = Defaults::defaultModel();
    std::optional<AdaptiveNormalizerState> normalizers;
    std::optional<AdaptiveControllerParameters> parameters;
    std::optional<ControlContextSnapshot> snapshot;
    std::optional<ThrottleBoundaryEstimate> boundary;

    MachineView view() const { return {model, normalizers, parameters, snapshot, boundary}; }
};

}  // namespace ordax::test
