/*
 * Walks an ordax probes record field by field, handing a callable each field's JSON key together
 * with a reference to the field itself. A writer and a reader that both go through this walk
 * cannot disagree on a key or leave a field out on one side only. The function holds no state and
 * converts nothing: what happens to a field is up to the callable, which must accept each field
 * type in the record.
 */
#pragma once

#include <string_view>

#include "shared/ExperimentalTelemetryProbes.hpp"

namespace ordax {

// The one list of the 36 fields in their order, shared by every writer and reader of the
// record's JSON form.
template <class Probes, class Visit>
void forEachProbeField(Probes& p, Visit&& visit) {
    // The text is the key in the JSON form and the second argument the member it belongs to.
    // Changing a text alone still compiles, but records written under the old key then no longer
    // match it.
    visit("dramPowerW", p.dramPowerW);
    visit("anePowerW", p.anePowerW);
    visit("avePowerW", p.avePowerW);
    visit("ispPowerW", p.ispPowerW);
    visit("displayPowerW", p.displayPowerW);
    visit("displayExtPowerW", p.displayExtPowerW);
    visit("pciePowerW", p.pciePowerW);
    visit("gpuSramPowerW", p.gpuSramPowerW);
    visit("gpuPowerTargetPct", p.gpuPowerTargetPct);
    visit("gpuBoostRequestedAvgLevel", p.gpuBoostRequestedAvgLevel);
    visit("gpuBoostRequestedDominantLevel", p.gpuBoostRequestedDominantLevel);
    visit("gpuBoostRequestedOffPct", p.gpuBoostRequestedOffPct);
    visit("gpuSoftwareGrantedAvgLevel", p.gpuSoftwareGrantedAvgLevel);
    visit("gpuSoftwareGrantedDominantLevel", p.gpuSoftwareGrantedDominantLevel);
    visit("gpuSoftwareGrantedOffPct", p.gpuSoftwareGrantedOffPct);
    visit("gpuGrantDeficitLevel", p.gpuGrantDeficitLevel);
    visit("gpuPowerControllerWeightedIndex", p.gpuPowerControllerWeightedIndex);
    visit("gpuPowerControllerDominantIndex", p.gpuPowerControllerDominantIndex);
    visit("gpuCLTMConstrainedPct", p.gpuCLTMConstrainedPct);
    visit("gpuCLTMLevel", p.gpuCLTMLevel);
    visit("gpuLostPerformancePct", p.gpuLostPerformancePct);
    visit("gpuLostPerformanceReason", p.gpuLostPerformanceReason);
    visit("gpuPowerZonePct", p.gpuPowerZonePct);
    visit("gpuPowerZone", p.gpuPowerZone);
    visit("gpuThrottleCounterTotal", p.gpuThrottleCounterTotal);
    visit("gpuThrottleCounterDPE", p.gpuThrottleCounterDPE);
    visit("gpuThrottleCounterHWPI", p.gpuThrottleCounterHWPI);
    visit("gpuThrottleCounterIVDM", p.gpuThrottleCounterIVDM);
    visit("gpuThrottleCounterMisc", p.gpuThrottleCounterMisc);
    visit("gpuThrottleIVDMMaxPct", p.gpuThrottleIVDMMaxPct);
    visit("gpuThrottleIVDMMinActivePct", p.gpuThrottleIVDMMinActivePct);
    visit("gpuUVWarnActive", p.gpuUVWarnActive);
    visit("gpuUVWarnInstances", p.gpuUVWarnInstances);
    visit("rawPowerChannelsW", p.rawPowerChannelsW);
    visit("rawIOReportTemperaturesC", p.rawIOReportTemperaturesC);
    visit("rawSMCTemperaturesC", p.rawSMCTemperaturesC);
}

}  // namespace ordax
