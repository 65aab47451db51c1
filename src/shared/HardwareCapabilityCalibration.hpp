#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/Date.hpp"
#include "shared/Json.hpp"

namespace ordax {

// Whether the GPU's granted-state probe can be believed on this machine.
enum class GPUProbeTrustVerdict { unknown, trusted, incoherent };

template <>
struct EnumTraits<GPUProbeTrustVerdict> {
    static constexpr std::array<std::pair<GPUProbeTrustVerdict, std::string_view>, 3> cases{{
        {GPUProbeTrustVerdict::unknown, "unknown"},
        {GPUProbeTrustVerdict::trusted, "trusted"},
        {GPUProbeTrustVerdict::incoherent, "incoherent"},
    }};
};

constexpr bool isTrusted(GPUProbeTrustVerdict verdict) {
    return verdict == GPUProbeTrustVerdict::trusted;
}

struct GPUGrantedStateTrustCalibration {
    std::int64_t coherentObservationCount = 0;
    std::int64_t incoherentObservationCount = 0;
    GPUProbeTrustVerdict verdict = GPUProbeTrustVerdict::unknown;

    bool operator==(const GPUGrantedStateTrustCalibration&) const = default;
};

// What the P cluster has shown it can hold.
struct CPUClockCapabilityCalibration {
    std::optional<double> observedLowActiveMHz;
    std::optional<double> learnedHighQualifiedMHz;
    std::int64_t readinessEvidenceCount = 0;

    bool operator==(const CPUClockCapabilityCalibration&) const = default;
};

// What the GPU has shown it can hold, and how far its probe can be trusted.
struct GPUClockCapabilityCalibration {
    double hardwareMaxFreqMHz = 0;
    // Carried as read; nothing here fills it.
    std::vector<double> frequencyTableMHz;
    std::optional<double> observedLowActiveMHz;
    std::optional<double> learnedHighQualifiedMHz;
    // The longest run of consecutive samples that qualified for high-band learning.
    std::int64_t readinessEvidenceCount = 0;
    GPUGrantedStateTrustCalibration grantedStateTrust;

    bool operator==(const GPUClockCapabilityCalibration&) const = default;
};

// The machine's own learnt record of the clocks it really holds under load.
struct HardwareCapabilityCalibration {
    // The model identifier, "|gpu-max:" and the rounded largest GPU maximum clock.
    std::string sourceSignature;
    std::string modelIdentifier;
    CPUClockCapabilityCalibration cpu;
    GPUClockCapabilityCalibration gpu;
    // Time of the last sample applied.
    Date updatedAt{};

    bool operator==(const HardwareCapabilityCalibration&) const = default;
};

void to_json(Json& json, const GPUGrantedStateTrustCalibration& trust);
void from_json(const Json& json, GPUGrantedStateTrustCalibration& trust);
void to_json(Json& json, const CPUClockCapabilityCalibration& cpu);
void from_json(const Json& json, CPUClockCapabilityCalibration& cpu);
// Reading is tolerant: stored GPU parts from before a field existed still load.
void to_json(Json& json, const GPUClockCapabilityCalibration& gpu);
void from_json(const Json& json, GPUClockCapabilityCalibration& gpu);
void to_json(Json& json, const HardwareCapabilityCalibration& calibration);
void from_json(const Json& json, HardwareCapabilityCalibration& calibration);

}  // namespace ordax
