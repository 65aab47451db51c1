/*
 * Stores and loads the learnt clock calibration as nested JSON: the outer record embeds a CPU and
 * a GPU part, and the GPU part embeds its trust record. Each level has its own pair of functions,
 * and the outer ones reach the inner ones through the Json conversion and the reader's record
 * calls. Strictness differs by level: the GPU part fills gaps with defaults, while the others
 * demand their counts, texts and dates.
 */
#include "shared/HardwareCapabilityCalibration.hpp"

namespace ordax {

void to_json(Json& json, const GPUGrantedStateTrustCalibration& trust) {
    json = JsonWriter()
               .integer("coherentObservationCount", trust.coherentObservationCount)
               .integer("incoherentObservationCount", trust.incoherentObservationCount)
               .enumeration("verdict", trust.verdict)
               .take();
}

// All three keys are required here. The tolerance for older data lies one level up, where the
// whole trust record may be absent.
void from_json(const Json& json, GPUGrantedStateTrustCalibration& trust) {
    JsonReader r(json, "GPUGrantedStateTrustCalibration");
    trust.coherentObservationCount = r.integer("coherentObservationCount");
    trust.incoherentObservationCount = r.integer("incoherentObservationCount");
    trust.verdict = r.enumeration<GPUProbeTrustVerdict>("verdict");
}

// The two clocks may be unset, while the evidence count is written in every case.
void to_json(Json& json, const CPUClockCapabilityCalibration& cpu) {
    json = JsonWriter()
               .optionalNumber("observedLowActiveMHz", cpu.observedLowActiveMHz)
               .optionalNumber("learnedHighQualifiedMHz", cpu.learnedHighQualifiedMHz)
               .integer("readinessEvidenceCount", cpu.readinessEvidenceCount)
               .take();
}

// An absent or null clock reads as not yet learnt. The count has no such fallback, unlike the
// GPU's count of the same name.
void from_json(const Json& json, CPUClockCapabilityCalibration& cpu) {
    JsonReader r(json, "CPUClockCapabilityCalibration");
    cpu.observedLowActiveMHz = r.optionalNumber("observedLowActiveMHz");
    cpu.learnedHighQualifiedMHz = r.optionalNumber("learnedHighQualifiedMHz");
    cpu.readinessEvidenceCount = r.integer("readinessEvidenceCount");
}

// The nested trust record is converted to Json first, which calls its own to_json, and is then
// stored under one key.
void to_json(Json& json, const GPUClockCapabilityCalibration& gpu) {
    json = JsonWriter()
               .number("hardwareMaxFreqMHz", gpu.hardwareMaxFreqMHz)
               .numbers("frequencyTableMHz", gpu.frequencyTableMHz)
               .optionalNumber("observedLowActiveMHz", gpu.observedLowActiveMHz)
               .optionalNumber("learnedHighQualifiedMHz", gpu.learnedHighQualifiedMHz)
               .integer("readinessEvidenceCount", gpu.readinessEvidenceCount)
               .value("grantedStateTrust", Json(gpu.grantedStateTrust))
               .take();
}

// Each fallback equals the member's default, so an empty object loads as a fresh GPU calibration.
// Only absence or null is forgiven: a text under "hardwareMaxFreqMHz" still throws.
void from_json(const Json& json, GPUClockCapabilityCalibration& gpu) {
    JsonReader r(json, "GPUClockCapabilityCalibration");
    gpu.hardwareMaxFreqMHz = r.optionalNumber("hardwareMaxFreqMHz").value_or(0);
    // The key is tested first because numbers() throws when it is missing; an absent table becomes
    // an empty one.
    gpu.frequencyTableMHz =
        r.has("frequencyTableMHz") ? r.numbers("frequencyTableMHz") : std::vector<double>{};
    gpu.observedLowActiveMHz = r.optionalNumber("observedLowActiveMHz");
    gpu.learnedHighQualifiedMHz = r.optionalNumber("learnedHighQualifiedMHz");
    gpu.readinessEvidenceCount = r.optionalInteger("readinessEvidenceCount").value_or(0);
    // Without a stored trust record the verdict is unknown and both counts are zero, so the probe
    // does not count as trusted.
    gpu.grantedStateTrust = r.optionalRecord<GPUGrantedStateTrustCalibration>("grantedStateTrust")
                                .value_or(GPUGrantedStateTrustCalibration{});
}

// Encoding throws if any clock, at whatever depth, is not finite, so such a calibration is never
// written in part.
void to_json(Json& json, const HardwareCapabilityCalibration& calibration) {
    json = JsonWriter()
               .text("sourceSignature", calibration.sourceSignature)
               .text("modelIdentifier", calibration.modelIdentifier)
               .value("cpu", Json(calibration.cpu))
               .value("gpu", Json(calibration.gpu))
               .date("updatedAt", calibration.updatedAt)
               .take();
}

// The signature is taken as stored and not compared with the model identifier or the GPU clock; a
// caller that relies on them agreeing has to check.
void from_json(const Json& json, HardwareCapabilityCalibration& calibration) {
    JsonReader r(json, "HardwareCapabilityCalibration");
    calibration.sourceSignature = r.text("sourceSignature");
    calibration.modelIdentifier = r.text("modelIdentifier");
    calibration.cpu = r.record<CPUClockCapabilityCalibration>("cpu");
    calibration.gpu = r.record<GPUClockCapabilityCalibration>("gpu");
    calibration.updatedAt = r.date("updatedAt");
}

}  // namespace ordax
