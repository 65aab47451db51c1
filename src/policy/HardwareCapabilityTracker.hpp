#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shared/HardwareCapabilityCalibration.hpp"
#include "shared/HardwareCapabilityStateStoring.hpp"
#include "shared/MachineIdentity.hpp"
#include "shared/TelemetrySample.hpp"

namespace ordax {

// Learns the machine's capability calibration from the live sample stream.
// The calibration is keyed by the machine model and signed with the GPU's
// largest maximum clock, so learnt values follow the machine they came from;
// a change of model drops everything learnt for the old one.
//
// Ingests run one at a time, store reads and writes included. snapshot() does
// not wait for a store write: it already sees the calibration being written.
class HardwareCapabilityTracker {
  public:
    // Called on every ingest, from whichever thread ingests.
    using IdentityProvider = std::function<MachineCapabilityIdentity()>;

    // The running machine's identity, read afresh each time.
    static MachineCapabilityIdentity systemIdentity();

    explicit HardwareCapabilityTracker(
        std::shared_ptr<HardwareCapabilityStateStoring> store = nullptr,
        IdentityProvider identityProvider = &HardwareCapabilityTracker::systemIdentity);

    void ingest(const TelemetrySample& sample);
    std::optional<HardwareCapabilityCalibration> snapshot() const;

  private:
    void ensureCalibration(const MachineCapabilityIdentity& identity,
                           const TelemetrySample& sample);
    void setCalibration(std::optional<HardwareCapabilityCalibration> calibration);

    const std::shared_ptr<HardwareCapabilityStateStoring> store_;
    const IdentityProvider identityProvider_;

    // Held for a whole ingest; guards everything below except the calibration's publication.
    std::mutex ingestMutex_;
    std::optional<std::string> loadedModelIdentifier_;
    std::int64_t gpuQualifyingStreak_ = 0;
    double cpuCandidateHighMHz_ = 0;
    // The ingest's working copy of the calibration; published through setCalibration.
    std::optional<HardwareCapabilityCalibration> calibration_;

    mutable std::mutex publishedMutex_;
    std::optional<HardwareCapabilityCalibration> published_;
};

}  // namespace ordax
