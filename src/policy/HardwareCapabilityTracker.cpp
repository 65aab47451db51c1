/*
 * Learns the clock range of the machine from a stream of samples. Each ingest first makes sure
 * that a calibration for the current model is loaded or newly made, then edits a copy, publishes
 * it, and stores it only when something learnt has changed. The GPU streak and the CPU candidate
 * live outside the calibration and carry over from sample to sample. One mutex runs ingests one at
 * a time, while a second guards just the published copy, so that a snapshot need not wait for the
 * store.
 */
#include "policy/HardwareCapabilityTracker.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "policy/HardwareCapabilityQualification.hpp"

namespace ordax {

namespace Q = HardwareCapabilityQualification;

namespace {

// The model identifier and the largest GPU maximum clock, rounded half away
// from zero. An unusable clock (one that is not finite has no integer form) is
// left out.
std::string sourceSignature(const MachineCapabilityIdentity& identity,
                            const TelemetrySample& sample, double fallbackGPUHardwareMaxMHz) {
    // Taking the larger of the two keeps the signature steady when a sample reports a lower
    // maximum: with 1398 remembered and 1200 reported it stays at 1398.
    const double largest =
        std::max(usableClockMHz(sample.gpuMaxFreqMHz), usableClockMHz(fallbackGPUHardwareMaxMHz));
    return fmt::format("{}|gpu-max:{:.0f}", identity.modelIdentifier, std::round(largest));
}

// Lowers a remembered low clock; true when that changed anything.
bool lowerTo(std::optional<double>& low, double clock) {
    const double lowered = std::min(low.value_or(clock), clock);
    // A first value counts as a change even though nothing was lowered, so that it gets stored.
    const bool changed = !low || *low != lowered;
    low = lowered;
    return changed;
}

// Raises a learnt high clock; true when that changed anything.
bool raiseTo(std::optional<double>& high, double clock) {
    const double raised = std::max(high.value_or(0), clock);
    const bool changed = !high || *high != raised;
    high = raised;
    return changed;
}

}  // namespace

MachineCapabilityIdentity HardwareCapabilityTracker::systemIdentity() {
    return MachineCapabilityIdentity{MachineIdentity::modelIdentifier()};
}

HardwareCapabilityTracker::HardwareCapabilityTracker(
    std::shared_ptr<HardwareCapabilityStateStoring> store, IdentityProvider identityProvider)
    : store_(std::move(store)), identityProvider_(std::move(identityProvider)) {}

std::optional<HardwareCapabilityCalibration> HardwareCapabilityTracker::snapshot() const {
    std::lock_guard lock(publishedMutex_);
    return published_;
}

void HardwareCapabilityTracker::setCalibration(
    std::optional<HardwareCapabilityCalibration> calibration) {
    // The working copy is set outside this lock; it relies on the ingest lock held by the caller.
    // Only the published copy is shared with snapshot.
    calibration_ = calibration;
    std::lock_guard lock(publishedMutex_);
    published_ = std::move(calibration);
}

void HardwareCapabilityTracker::ensureCalibration(const MachineCapabilityIdentity& identity,
                                                  const TelemetrySample& sample) {
    // Streak and candidate describe the previous machine, so they must go together with its
    // calibration.
    if (loadedModelIdentifier_ != identity.modelIdentifier) {
        loadedModelIdentifier_ = identity.modelIdentifier;
        setCalibration(std::nullopt);
        gpuQualifyingStreak_ = 0;
        cpuCandidateHighMHz_ = 0;
    }
    if (!calibration_) {
        auto loaded = store_ ? store_->load(identity.modelIdentifier) : std::nullopt;
        // Resuming from the learnt clock lets a similar clock count as near best after a restart,
        // instead of starting a new candidate and setting the evidence back to 1.
        cpuCandidateHighMHz_ = loaded ? loaded->cpu.learnedHighQualifiedMHz.value_or(0) : 0;
        setCalibration(std::move(loaded));
    }
    const std::string signature =
        sourceSignature(identity, sample, calibration_ ? calibration_->gpu.hardwareMaxFreqMHz : 0);
    if (calibration_) {
        if (calibration_->sourceSignature != signature) {
            // Re-signed, not reset: what was learnt still holds for this machine.
            HardwareCapabilityCalibration resigned = *calibration_;
            // A new signature alone does not make ingest write to the store; it is saved along
            // with the next learnt change.
            resigned.sourceSignature = signature;
            resigned.modelIdentifier = identity.modelIdentifier;
            resigned.updatedAt = sample.timestamp;
            setCalibration(std::move(resigned));
        }
        return;
    }
    HardwareCapabilityCalibration fresh;
    fresh.sourceSignature = signature;
    fresh.modelIdentifier = identity.modelIdentifier;
    fresh.updatedAt = sample.timestamp;
    setCalibration(std::move(fresh));
}

void HardwareCapabilityTracker::ingest(const TelemetrySample& sample) {
    std::lock_guard lock(ingestMutex_);
    const MachineCapabilityIdentity identity = identityProvider_();
    ensureCalibration(identity, sample);
    if (!calibration_) {
        return;
    }
    HardwareCapabilityCalibration next = *calibration_;
    bool changed = false;
    // The time moves with each sample but does not count as a change, otherwise every sample would
    // cause a write.
    next.updatedAt = sample.timestamp;

    // An unusable maximum teaches nothing; an infinite one would also make the
    // calibration impossible to store.
    const double gpuMax = usableClockMHz(sample.gpuMaxFreqMHz);
    if (next.gpu.hardwareMaxFreqMHz < gpuMax) {
        next.gpu.hardwareMaxFreqMHz = gpuMax;
        changed = true;
    }
    if (Q::isGPUActive(sample)) {
        changed |= lowerTo(next.gpu.observedLowActiveMHz, sample.gpuFreqMHz);
    }
    if (Q::isCPUActive(sample)) {
        changed |= lowerTo(next.cpu.observedLowActiveMHz, sample.pFreqMHz);
    }

    if (Q::qualifiesGPUForHighBandLearning(sample)) {
        gpuQualifyingStreak_ += 1;
        // After a run of six the evidence stays at 6, and a later run of three leaves it there.
        // The current run is not stored, so a restart needs four fresh samples before the learnt
        // clock can rise again.
        if (next.gpu.readinessEvidenceCount < gpuQualifyingStreak_) {
            next.gpu.readinessEvidenceCount = gpuQualifyingStreak_;
            changed = true;
        }
        // Only the clock of the current sample is used, so the first three of a run never raise
        // the learnt clock themselves.
        if (gpuQualifyingStreak_ >= Q::gpuReadyDwellSamples) {
            changed |= raiseTo(next.gpu.learnedHighQualifiedMHz, sample.gpuFreqMHz);
        }
    } else {
        // The longest streak stays as evidence; only the current run ends.
        gpuQualifyingStreak_ = 0;
    }

    const auto cpuObservation = Q::classifyCPUHighBandObservation(sample, cpuCandidateHighMHz_);
    using Kind = Q::CPUHighBandObservation::Kind;
    if (cpuObservation.kind == Kind::newCandidate) {
        cpuCandidateHighMHz_ = cpuObservation.clockMHz;
        // The learnt clock is left alone here; the new candidate must first gather evidence of its
        // own.
        if (next.cpu.readinessEvidenceCount != 1) {
            next.cpu.readinessEvidenceCount = 1;
            changed = true;
        }
    } else {
        if (cpuObservation.kind == Kind::nearBest) {
            // A near-best clock may lie up to 2 percent above the candidate, so the candidate can
            // creep up without losing its evidence.
            cpuCandidateHighMHz_ = std::max(cpuCandidateHighMHz_, cpuObservation.clockMHz);
            next.cpu.readinessEvidenceCount += 1;
            changed = true;
        }
        // Clocks of 4000, 3950 and 4050 bring the evidence to 1, 2 and 3 and the candidate to
        // 4050, which is then learnt.
        if (next.cpu.readinessEvidenceCount >= Q::cpuReadyObservationCount &&
            cpuCandidateHighMHz_ > 0) {
            changed |= raiseTo(next.cpu.learnedHighQualifiedMHz, cpuCandidateHighMHz_);
        }
    }

    // Read after the updates above, so a maximum or learnt clock raised by this very sample
    // already counts in the trust check.
    double fullSpeedReferenceMHz = next.gpu.hardwareMaxFreqMHz;
    if (next.gpu.learnedHighQualifiedMHz) {
        fullSpeedReferenceMHz = std::max(fullSpeedReferenceMHz, *next.gpu.learnedHighQualifiedMHz);
    }
    const auto trust = Q::updatedGPUGrantedStateTrust(
        next.gpu.grantedStateTrust,
        Q::classifyGPUGrantedStateTrustObservation(sample, fullSpeedReferenceMHz));
    if (trust != next.gpu.grantedStateTrust) {
        next.gpu.grantedStateTrust = trust;
        changed = true;
    }

    setCalibration(next);
    if (changed && store_) {
        store_->upsert(next);
    }
}

}  // namespace ordax
