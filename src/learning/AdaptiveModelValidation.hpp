#pragma once

#include "shared/AdaptiveLeadModel.hpp"

namespace ordax {

// The guardrails a model must pass before it may drive the fans: its fan curve
// must have at least two knots, must not ask for more fan at low risk than at
// its warning threshold, must rise with risk, must not be one long even ramp
// that reaches the threshold too low, must not ask for more just below the
// threshold than at it, and must spread. Each failing check adds its reason,
// in that order. Never fails.
AdaptiveModelValidationResult validateAdaptiveModel(const AdaptiveLeadModel& model);

}  // namespace ordax
