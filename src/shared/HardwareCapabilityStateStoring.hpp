#pragma once

#include <optional>
#include <string>

#include "shared/HardwareCapabilityCalibration.hpp"

namespace ordax {

// Where a capability tracker keeps its calibration between processes. Neither
// operation fails towards the caller: a store that cannot read answers
// nothing, one that cannot write drops the write. Implementations serialise
// their own operations.
class HardwareCapabilityStateStoring {
  public:
    virtual ~HardwareCapabilityStateStoring() = default;

    // The calibration stored for this model, or nothing.
    virtual std::optional<HardwareCapabilityCalibration> load(
        const std::string& modelIdentifier) = 0;
    // Stores the calibration under its model identifier, replacing any earlier one.
    virtual void upsert(const HardwareCapabilityCalibration& calibration) = 0;
};

}  // namespace ordax
