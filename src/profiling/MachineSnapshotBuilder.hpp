#pragma once

#include <optional>
#include <vector>

#include "profiling/ExportedMachineSnapshot.hpp"
#include "shared/FanLimits.hpp"
#include "shared/HardwareCapabilityCalibration.hpp"
#include "store/DecodedSampleRows.hpp"
#include "store/PersistedSampleRow.hpp"
#include "store/SampleRowFans.hpp"

namespace ordax {

// Derives every block of machine.json from a run's sample rows (oldest first)
// and what the control loop holds at export time. Pure: nothing here reads the
// database, reports or fails; unreadable fan or probe JSON contributes what the
// row's own getters make of it.
namespace MachineSnapshotBuilder {

// The whole snapshot, each row's fans and probes decoded once. Its
// capabilityCalibration is the export calibration, which the clock and probe
// blocks read.
ExportedMachineSnapshot build(const MachineCapabilityIdentity& identity,
                              const std::optional<HardwareCapabilityCalibration>& calibration,
                              const std::optional<std::vector<FanLimits>>& observedFanInventory,
                              const std::vector<PersistedSampleRow>& rows);
// The same from the rows' texts decoded already (DecodedSampleRows::of(rows)).
ExportedMachineSnapshot build(const MachineCapabilityIdentity& identity,
                              const std::optional<HardwareCapabilityCalibration>& calibration,
                              const std::optional<std::vector<FanLimits>>& observedFanInventory,
                              const std::vector<PersistedSampleRow>& rows,
                              const DecodedSampleRows& decoded);

// Absent without a calibration; otherwise the calibration with its GPU
// granted-state trust merged with what the rows show.
std::optional<HardwareCapabilityCalibration> buildExportHardwareCapabilityCalibration(
    const std::optional<HardwareCapabilityCalibration>& calibration,
    const std::vector<PersistedSampleRow>& rows);

// The fans of the rows and of the inventory (a later entry replacing an
// earlier one of the same id), ascending; a fan with no usable value is left out.
std::vector<ExportedObservedFanInventory> observedFans(
    const std::vector<PersistedSampleRow>& rows,
    const std::optional<std::vector<FanLimits>>& observedFanInventory);
std::vector<ExportedObservedFanInventory> observedFans(
    const SampleRowFans::RunFanSamples& runFans,
    const std::optional<std::vector<FanLimits>>& observedFanInventory);

ExportedMachineClockTelemetry buildMachineClockTelemetry(
    const std::vector<PersistedSampleRow>& rows,
    const std::optional<HardwareCapabilityCalibration>& calibration);

ExportedMachinePowerManagementSupport buildMachinePowerManagementSupport(
    const std::vector<PersistedSampleRow>& rows);

ExportedMachineFieldAvailability buildMachineFieldAvailability(
    const std::vector<PersistedSampleRow>& rows);
ExportedMachineFieldAvailability buildMachineFieldAvailability(
    const std::vector<PersistedSampleRow>& rows, const SampleRowFans::RunFanSamples& runFans);

ExportedMachineExperimentalProbeSnapshot buildMachineExperimentalProbeSnapshot(
    const std::vector<PersistedSampleRow>& rows,
    const std::optional<HardwareCapabilityCalibration>& calibration);
// The same from the rows' texts decoded already (DecodedSampleRows::of(rows)).
ExportedMachineExperimentalProbeSnapshot buildMachineExperimentalProbeSnapshot(
    const std::vector<PersistedSampleRow>& rows, const DecodedSampleRows& decoded,
    const std::optional<HardwareCapabilityCalibration>& calibration);

// The coherent and incoherent granted-state observations of the rows against
// their full-speed GPU clock, with the verdict of the counts; 0, 0 and unknown
// without rows or without a usable reference clock.
GPUGrantedStateTrustCalibration observedGPUGrantedStateTrust(
    const std::vector<PersistedSampleRow>& rows,
    const std::optional<HardwareCapabilityCalibration>& calibration);

// The counts added pairwise, the verdict recomputed from the sums.
GPUGrantedStateTrustCalibration mergedGPUGrantedStateTrust(
    const GPUGrantedStateTrustCalibration& base, const GPUGrantedStateTrustCalibration& observed);

}  // namespace MachineSnapshotBuilder

}  // namespace ordax
