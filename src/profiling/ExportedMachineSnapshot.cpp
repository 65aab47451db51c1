/*
 * Converts the machine snapshot and its parts to and from JSON through to_json and from_json
 * pairs, which the JSON library finds by argument type. Writing builds each object with a
 * JsonWriter and nests the parts by converting them to Json first; reading opens a JsonReader
 * under the type's name and fetches the parts as records. The two halves of a pair share nothing
 * but the key texts, so a key must be changed in both. The functions neither sort nor check the
 * lists: whoever fills the snapshot keeps their order.
 */
#include "profiling/ExportedMachineSnapshot.hpp"

namespace ordax {

// The fan id and the observed speed range are written for each fan, the targets and the reported
// maximum only where known. A fan with id 0, a range of 1200 to 2400 and nothing else gives an
// object of three keys.
void to_json(Json& json, const ExportedObservedFanInventory& fan) {
    json = JsonWriter()
               .integer("fanID", fan.fanID)
               .number("observedMinRPM", fan.observedMinRPM)
               .number("observedMaxRPM", fan.observedMaxRPM)
               .optionalNumber("observedMinTargetRPM", fan.observedMinTargetRPM)
               .optionalNumber("observedMaxTargetRPM", fan.observedMaxTargetRPM)
               .optionalNumber("reportedMaxRPM", fan.reportedMaxRPM)
               .take();
}

// Each field is assigned, so an optional whose key is absent also clears a value the target held
// before. If a read throws, the fields above it have already been overwritten.
void from_json(const Json& json, ExportedObservedFanInventory& fan) {
    JsonReader r(json, "ExportedObservedFanInventory");
    fan.fanID = r.integer("fanID");
    // ExportJSON writes a speed of 1200.0 as 1200, which parses as an integer, so number() meets
    // integers as well as fractions when a file is read back.
    fan.observedMinRPM = r.number("observedMinRPM");
    fan.observedMaxRPM = r.number("observedMaxRPM");
    fan.observedMinTargetRPM = r.optionalNumber("observedMinTargetRPM");
    fan.observedMaxTargetRPM = r.optionalNumber("observedMaxTargetRPM");
    fan.reportedMaxRPM = r.optionalNumber("reportedMaxRPM");
}

// The seven clocks are independent of each other: a machine may give a maximum without an active
// minimum, and then only the maximum's key appears. The flag is written in either case, so false
// is stated and not implied by a missing key.
void to_json(Json& json, const ExportedMachineClockTelemetry& clocks) {
    json = JsonWriter()
               .optionalNumber("observedMaxEFreqMHz", clocks.observedMaxEFreqMHz)
               .optionalNumber("observedMaxPFreqMHz", clocks.observedMaxPFreqMHz)
               .optionalNumber("observedMaxGPUFreqMHz", clocks.observedMaxGPUFreqMHz)
               .optionalNumber("observedMinActiveEFreqMHz", clocks.observedMinActiveEFreqMHz)
               .optionalNumber("observedMinActivePFreqMHz", clocks.observedMinActivePFreqMHz)
               .optionalNumber("observedMinActiveGPUFreqMHz", clocks.observedMinActiveGPUFreqMHz)
               .optionalNumber("reportedMaxGPUFreqMHz", clocks.reportedMaxGPUFreqMHz)
               .boolean("distinctCPUClusterClockTelemetryObserved",
                        clocks.distinctCPUClusterClockTelemetryObserved)
               .take();
}

// An object holding nothing but the flag is enough here; the seven clocks then come back empty,
// not as 0 MHz.
void from_json(const Json& json, ExportedMachineClockTelemetry& clocks) {
    JsonReader r(json, "ExportedMachineClockTelemetry");
    clocks.observedMaxEFreqMHz = r.optionalNumber("observedMaxEFreqMHz");
    clocks.observedMaxPFreqMHz = r.optionalNumber("observedMaxPFreqMHz");
    clocks.observedMaxGPUFreqMHz = r.optionalNumber("observedMaxGPUFreqMHz");
    clocks.observedMinActiveEFreqMHz = r.optionalNumber("observedMinActiveEFreqMHz");
    clocks.observedMinActivePFreqMHz = r.optionalNumber("observedMinActivePFreqMHz");
    clocks.observedMinActiveGPUFreqMHz = r.optionalNumber("observedMinActiveGPUFreqMHz");
    clocks.reportedMaxGPUFreqMHz = r.optionalNumber("reportedMaxGPUFreqMHz");
    clocks.distinctCPUClusterClockTelemetryObserved =
        r.boolean("distinctCPUClusterClockTelemetryObserved");
}

// Nothing here is optional, so a run that saw no warnings still has keys for both lists. The
// warning values are texts and the warning codes integers, hence the two different list calls.
void to_json(Json& json, const ExportedMachinePowerManagementSupport& support) {
    json =
        JsonWriter()
            .texts("systemThermalWarningValuesObserved", support.systemThermalWarningValuesObserved)
            .boolean("cpuSpeedLimitTelemetryObserved", support.cpuSpeedLimitTelemetryObserved)
            .boolean("cpuAvailableCPUsTelemetryObserved", support.cpuAvailableCPUsTelemetryObserved)
            .boolean("cpuSchedulerLimitTelemetryObserved",
                     support.cpuSchedulerLimitTelemetryObserved)
            .boolean("graphicsPerformanceLimitTelemetryObserved",
                     support.graphicsPerformanceLimitTelemetryObserved)
            .boolean("performanceWarningSupportedObserved",
                     support.performanceWarningSupportedObserved)
            .integers("performanceWarningCodesObserved", support.performanceWarningCodesObserved)
            .take();
}

// The seven keys are all required. A new field read in the same way would make files already
// written unreadable; only an optional read accepts its absence.
void from_json(const Json& json, ExportedMachinePowerManagementSupport& support) {
    JsonReader r(json, "ExportedMachinePowerManagementSupport");
    support.systemThermalWarningValuesObserved = r.texts("systemThermalWarningValuesObserved");
    support.cpuSpeedLimitTelemetryObserved = r.boolean("cpuSpeedLimitTelemetryObserved");
    support.cpuAvailableCPUsTelemetryObserved = r.boolean("cpuAvailableCPUsTelemetryObserved");
    support.cpuSchedulerLimitTelemetryObserved = r.boolean("cpuSchedulerLimitTelemetryObserved");
    support.graphicsPerformanceLimitTelemetryObserved =
        r.boolean("graphicsPerformanceLimitTelemetryObserved");
    support.performanceWarningSupportedObserved = r.boolean("performanceWarningSupportedObserved");
    support.performanceWarningCodesObserved = r.integers("performanceWarningCodesObserved");
}

// These flags are taken from the struct as they stand and are not worked out from the clocks, fans
// or probes beside them. Whoever fills the snapshot has to keep the flags and the data in
// agreement.
void to_json(Json& json, const ExportedMachineFieldAvailability& a) {
    json = JsonWriter()
               .boolean("eFreqTelemetryObserved", a.eFreqTelemetryObserved)
               .boolean("pFreqTelemetryObserved", a.pFreqTelemetryObserved)
               .boolean("gpuFreqTelemetryObserved", a.gpuFreqTelemetryObserved)
               .boolean("gpuReportedMaxFreqObserved", a.gpuReportedMaxFreqObserved)
               .boolean("fanActualTelemetryObserved", a.fanActualTelemetryObserved)
               .boolean("fanTargetTelemetryObserved", a.fanTargetTelemetryObserved)
               .boolean("fanMaxTelemetryObserved", a.fanMaxTelemetryObserved)
               .boolean("publicConstraintTelemetryObserved", a.publicConstraintTelemetryObserved)
               .boolean("experimentalProbesObserved", a.experimentalProbesObserved)
               .take();
}

// A missing flag is not taken as false, so a file that lacks one cannot pass for a machine without
// that telemetry.
void from_json(const Json& json, ExportedMachineFieldAvailability& a) {
    JsonReader r(json, "ExportedMachineFieldAvailability");
    a.eFreqTelemetryObserved = r.boolean("eFreqTelemetryObserved");
    a.pFreqTelemetryObserved = r.boolean("pFreqTelemetryObserved");
    a.gpuFreqTelemetryObserved = r.boolean("gpuFreqTelemetryObserved");
    a.gpuReportedMaxFreqObserved = r.boolean("gpuReportedMaxFreqObserved");
    a.fanActualTelemetryObserved = r.boolean("fanActualTelemetryObserved");
    a.fanTargetTelemetryObserved = r.boolean("fanTargetTelemetryObserved");
    a.fanMaxTelemetryObserved = r.boolean("fanMaxTelemetryObserved");
    a.publicConstraintTelemetryObserved = r.boolean("publicConstraintTelemetryObserved");
    a.experimentalProbesObserved = r.boolean("experimentalProbesObserved");
}

// The numbers are plain, not optional: a struct left at its defaults writes 0 for each maximum. A
// 0 alone therefore does not tell a measured zero from no measurement; sampleCountWithProbes has
// to be read with it.
void to_json(Json& json, const ExportedMachineExperimentalProbeSnapshot& p) {
    json = JsonWriter()
               .integer("sampleCountWithProbes", p.sampleCountWithProbes)
               .value("grantedStateTrustObserved", Json(p.grantedStateTrustObserved))
               .number("maxRequestedLevelObserved", p.maxRequestedLevelObserved)
               .number("maxGrantedLevelObserved", p.maxGrantedLevelObserved)
               .number("maxGrantDeficitObserved", p.maxGrantDeficitObserved)
               .number("maxCLTMConstrainedPctObserved", p.maxCLTMConstrainedPctObserved)
               .number("maxLostPerformancePctObserved", p.maxLostPerformancePctObserved)
               .texts("lostPerformanceReasonsObserved", p.lostPerformanceReasonsObserved)
               .texts("rawPowerChannelNamesObserved", p.rawPowerChannelNamesObserved)
               .texts("rawIOReportTemperatureKeysObserved", p.rawIOReportTemperatureKeysObserved)
               .texts("rawSMCTemperatureKeysObserved", p.rawSMCTemperatureKeysObserved)
               .take();
}

// The counterpart of the writer above, with the sample count as an integer and the levels and
// percentages as doubles. No range is checked here, so a percentage above 100 would be taken over
// as read.
void from_json(const Json& json, ExportedMachineExperimentalProbeSnapshot& p) {
    JsonReader r(json, "ExportedMachineExperimentalProbeSnapshot");
    p.sampleCountWithProbes = r.integer("sampleCountWithProbes");
    // The trust calibration is a nested object with its own conversion, so its keys are settled
    // where that type is defined.
    p.grantedStateTrustObserved =
        r.record<GPUGrantedStateTrustCalibration>("grantedStateTrustObserved");
    p.maxRequestedLevelObserved = r.number("maxRequestedLevelObserved");
    p.maxGrantedLevelObserved = r.number("maxGrantedLevelObserved");
    p.maxGrantDeficitObserved = r.number("maxGrantDeficitObserved");
    p.maxCLTMConstrainedPctObserved = r.number("maxCLTMConstrainedPctObserved");
    p.maxLostPerformancePctObserved = r.number("maxLostPerformancePctObserved");
    p.lostPerformanceReasonsObserved = r.texts("lostPerformanceReasonsObserved");
    p.rawPowerChannelNamesObserved = r.texts("rawPowerChannelNamesObserved");
    p.rawIOReportTemperatureKeysObserved = r.texts("rawIOReportTemperatureKeysObserved");
    p.rawSMCTemperatureKeysObserved = r.texts("rawSMCTemperatureKeysObserved");
}

// One writer collects the whole object in two stages, because the calibration is added under a
// condition, which a single chain of calls cannot hold.
void to_json(Json& json, const ExportedMachineSnapshot& s) {
    JsonWriter writer;
    writer.value("identity", Json(s.identity));
    // Without a calibration the key is left out entirely, not written as null, which matches the
    // optional read in from_json.
    if (s.capabilityCalibration) {
        writer.value("capabilityCalibration", Json(*s.capabilityCalibration));
    }
    // Carries on with the same writer, so identity and any calibration are already in the object
    // that take() hands over. The order of the calls does not show in the export file, where
    // ExportJSON sorts the keys.
    json = writer.records("observedFans", s.observedFans)
               .value("clockTelemetry", Json(s.clockTelemetry))
               .value("powerManagementSupport", Json(s.powerManagementSupport))
               .value("fieldAvailability", Json(s.fieldAvailability))
               .value("experimentalProbes", Json(s.experimentalProbes))
               .take();
}

// Reads the parts one after another, each through its own from_json. Parts read before a failure
// stay assigned, so a snapshot whose reading threw is a mixture and must not be used.
void from_json(const Json& json, ExportedMachineSnapshot& s) {
    JsonReader r(json, "ExportedMachineSnapshot");
    s.identity = r.record<MachineCapabilityIdentity>("identity");
    // The one part that may be missing. A file without it gives an empty optional, while the other
    // six parts are required.
    s.capabilityCalibration =
        r.optionalRecord<HardwareCapabilityCalibration>("capabilityCalibration");
    // The fans are taken as the file lists them; their ascending order by id rests on the writer
    // of the file.
    s.observedFans = r.records<ExportedObservedFanInventory>("observedFans");
    s.clockTelemetry = r.record<ExportedMachineClockTelemetry>("clockTelemetry");
    s.powerManagementSupport =
        r.record<ExportedMachinePowerManagementSupport>("powerManagementSupport");
    s.fieldAvailability = r.record<ExportedMachineFieldAvailability>("fieldAvailability");
    s.experimentalProbes = r.record<ExportedMachineExperimentalProbeSnapshot>("experimentalProbes");
}

}  // namespace ordax
