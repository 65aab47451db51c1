/*
 * Turns a run's stored sample rows, an optional calibration and an optional fan inventory into the
 * blocks of a machine snapshot. The full build decodes the rows' texts once and shares the result
 * between the fan, availability and probe blocks, while the clock and power blocks read plain
 * columns. The probe block comes first, because its trust counts are merged into the calibration
 * that is exported. Overloads that take rows alone decode for themselves, so a block can also be
 * built separately. Nothing is kept between calls.
 */
#include "profiling/MachineSnapshotBuilder.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "policy/HardwareCapabilityQualification.hpp"
#include "shared/TextTrimming.hpp"
#include "store/SampleRowFans.hpp"

namespace ordax::MachineSnapshotBuilder {

namespace {

namespace Qualification = HardwareCapabilityQualification;

// NaN, infinities, zero and negative speeds are all turned away. Only the inventory's fan values
// pass through this test.
bool usable(double rpm) {
    return std::isfinite(rpm) && rpm > 0;
}

// The values of one clock field that were read (a clock not read is stored as 0).
std::vector<double> positiveValues(const std::vector<PersistedSampleRow>& rows,
                                   double PersistedSampleRow::*field) {
    std::vector<double> values;
    for (const auto& row : rows) {
        // NaN fails this comparison too, so it never reaches largest or smallest, where it would
        // upset the ordering. Infinity does pass, and callers that need a finite clock check for
        // it themselves.
        if (row.*field > 0) {
            values.push_back(row.*field);
        }
    }
    return values;
}

// An empty list gives no value instead of 0, so the export can tell "never observed" from a
// reading. It also keeps the end iterator from being dereferenced.
std::optional<double> largest(const std::vector<double>& values) {
    if (values.empty()) {
        return std::nullopt;
    }
    return *std::max_element(values.begin(), values.end());
}

std::optional<double> smallest(const std::vector<double>& values) {
    if (values.empty()) {
        return std::nullopt;
    }
    return *std::min_element(values.begin(), values.end());
}

// The set has already removed duplicates and ordered the texts, so a plain copy gives the same
// list whatever order the rows named them in.
std::vector<std::string> sorted(const std::set<std::string>& texts) {
    return {texts.begin(), texts.end()};
}

// Counts the granted-state observations of a run's rebuilt samples against
// the run's full-speed GPU clock: the largest of the calibration's learned
// high clock and hardware maximum and the rows' GPU and reported maximum clocks.
class GrantedStateTrustTally {
  public:
    // The reference is settled from all rows before the first add, so an early sample is judged
    // against the same clock as a late one. With a learned high of 1300, a hardware maximum of
    // 1400, and row peaks of 1398 reported and 1380 measured, it is 1400.
    GrantedStateTrustTally(const std::vector<PersistedSampleRow>& rows,
                           const std::optional<HardwareCapabilityCalibration>& calibration) {
        if (calibration) {
            reference_ = std::max(calibration->gpu.learnedHighQualifiedMHz.value_or(0.0),
                                  calibration->gpu.hardwareMaxFreqMHz);
        }
        reference_ = std::max(
            {reference_, largest(positiveValues(rows, &PersistedSampleRow::gpuMaxFreq)).value_or(0),
             largest(positiveValues(rows, &PersistedSampleRow::gpuFreq)).value_or(0)});
        // Without a finite, positive reference the tally stays off: add then does nothing and the
        // result keeps its initial value.
        counting_ = !rows.empty() && std::isfinite(reference_) && reference_ > 0;
    }

    // A row whose probe text is absent has no observation to give; its sample need not be rebuilt.
    static bool mayObserve(const PersistedSampleRow& row) {
        return row.experimentalProbesJSON.has_value();
    }

    void add(const TelemetrySample& sample) {
        if (counting_) {
            // Each observation is folded into the running trust, so the counts build up over
            // successive calls against the one fixed reference.
            trust_ = Qualification::updatedGPUGrantedStateTrust(
                trust_, Qualification::classifyGPUGrantedStateTrustObservation(sample, reference_));
        }
    }

    const GPUGrantedStateTrustCalibration& result() const { return trust_; }

  private:
    double reference_ = 0;
    bool counting_ = false;
    GPUGrantedStateTrustCalibration trust_;
};

// A map's keys come in order, so each goes in just after the one before it: most samples name
// the same keys, and finding each afresh was most of the cost of a long run's probe block.
void insertKeys(std::set<std::string>& keys, const std::map<std::string, double>& values) {
    // The hint starts at the front because the map's smallest key is the likeliest to belong
    // there.
    auto hint = keys.begin();
    for (const auto& [key, _] : values) {
        // A hinted insert returns the element whether it was new or already present, so the
        // position after it is the right guess for the next key. A wrong guess costs only a
        // search; the resulting set is the same.
        hint = std::next(keys.insert(hint, key));
    }
}

// The probe block, with sampleAt(i) the rebuilt sample of rows[i]: asked for only for the rows
// that may observe anything.
template <class SampleAt>
ExportedMachineExperimentalProbeSnapshot probeSnapshot(
    const std::vector<PersistedSampleRow>& rows,
    const std::optional<HardwareCapabilityCalibration>& calibration, SampleAt sampleAt) {
    ExportedMachineExperimentalProbeSnapshot snapshot;
    std::set<std::string> reasons;
    std::set<std::string> powerChannels;
    std::set<std::string> ioReportKeys;
    std::set<std::string> smcKeys;
    // An empty reason adds nothing, so it can stand for "none seen yet".
    std::string previousReason;
    GrantedStateTrustTally trust(rows, calibration);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!GrantedStateTrustTally::mayObserve(rows[i])) {
            continue;
        }
        // When sampleAt returns by value, this const reference keeps the temporary alive to the
        // end of the iteration; when it returns a reference, nothing is copied. The probes
        // reference below relies on that lifetime.
        const TelemetrySample& sample = sampleAt(i);
        // The tally gets the sample before the check for probes, so a row with probe text that
        // yielded no probes is still classified. Moving this below the check could make the counts
        // differ from observedGPUGrantedStateTrust, which has no such check.
        trust.add(sample);
        if (!sample.experimentalProbes) {
            continue;
        }
        const ExperimentalTelemetryProbes& probes = *sample.experimentalProbes;
        snapshot.sampleCountWithProbes += 1;
        // The average and the dominant level compete for one maximum: an average of 3.4 with a
        // dominant level of 5 raises it to 5. The cast gives the list a single element type, as
        // std::max requires.
        snapshot.maxRequestedLevelObserved =
            std::max({snapshot.maxRequestedLevelObserved, probes.gpuBoostRequestedAvgLevel,
                      static_cast<double>(probes.gpuBoostRequestedDominantLevel)});
        snapshot.maxGrantedLevelObserved =
            std::max({snapshot.maxGrantedLevelObserved, probes.gpuSoftwareGrantedAvgLevel,
                      static_cast<double>(probes.gpuSoftwareGrantedDominantLevel)});
        snapshot.maxGrantDeficitObserved =
            std::max(snapshot.maxGrantDeficitObserved, probes.gpuGrantDeficitLevel);
        snapshot.maxCLTMConstrainedPctObserved =
            std::max(snapshot.maxCLTMConstrainedPctObserved, probes.gpuCLTMConstrainedPct);
        snapshot.maxLostPerformancePctObserved =
            std::max(snapshot.maxLostPerformancePctObserved, probes.gpuLostPerformancePct);
        // A reason holds over many samples in a row; it is cleaned up once per change.
        if (probes.gpuLostPerformanceReason != previousReason) {
            // The raw text is remembered, not the cleaned one, so the next comparison is like with
            // like. " power " followed by "POWER" is cleaned twice but leaves one entry in the
            // set.
            previousReason = probes.gpuLostPerformanceReason;
            std::string reason = asciiUppercased(trimmingWhitespaceAndNewlines(previousReason));
            // A reason made only of whitespace trims to nothing and is not listed.
            if (!reason.empty()) {
                reasons.insert(std::move(reason));
            }
        }
        insertKeys(powerChannels, probes.rawPowerChannelsW);
        insertKeys(ioReportKeys, probes.rawIOReportTemperaturesC);
        insertKeys(smcKeys, probes.rawSMCTemperaturesC);
    }
    snapshot.grantedStateTrustObserved = trust.result();
    snapshot.lostPerformanceReasonsObserved = sorted(reasons);
    snapshot.rawPowerChannelNamesObserved = sorted(powerChannels);
    snapshot.rawIOReportTemperatureKeysObserved = sorted(ioReportKeys);
    snapshot.rawSMCTemperatureKeysObserved = sorted(smcKeys);
    return snapshot;
}

}  // namespace

ExportedMachineSnapshot build(const MachineCapabilityIdentity& identity,
                              const std::optional<HardwareCapabilityCalibration>& calibration,
                              const std::optional<std::vector<FanLimits>>& observedFanInventory,
                              const std::vector<PersistedSampleRow>& rows) {
    // The decoded rows are a temporary that lives until the inner call has returned, long enough
    // for the references taken to it there.
    return build(identity, calibration, observedFanInventory, rows, DecodedSampleRows::of(rows));
}

ExportedMachineSnapshot build(const MachineCapabilityIdentity& identity,
                              const std::optional<HardwareCapabilityCalibration>& calibration,
                              const std::optional<std::vector<FanLimits>>& observedFanInventory,
                              const std::vector<PersistedSampleRow>& rows,
                              const DecodedSampleRows& decoded) {
    const SampleRowFans::RunFanSamples& runFans = decoded.fans;
    // The export calibration differs from the caller's only in its trust counts,
    // which play no part in the reference clock: the run's observations are the
    // same under either, so the probe block's count serves the merge too.
    ExportedMachineExperimentalProbeSnapshot probes =
        buildMachineExperimentalProbeSnapshot(rows, decoded, calibration);
    // Works on a copy, since the caller's calibration is const and its original counts are the
    // base of the merge below.
    std::optional<HardwareCapabilityCalibration> exportCalibration = calibration;
    if (exportCalibration) {
        exportCalibration->gpu.grantedStateTrust = mergedGPUGrantedStateTrust(
            calibration->gpu.grantedStateTrust, probes.grantedStateTrustObserved);
    }
    // The values are matched to the snapshot's fields by position, so this order must follow the
    // declaration. The probe block is moved out here and must not be read afterwards.
    return {identity,
            exportCalibration,
            observedFans(runFans, observedFanInventory),
            buildMachineClockTelemetry(rows, exportCalibration),
            buildMachinePowerManagementSupport(rows),
            buildMachineFieldAvailability(rows, runFans),
            std::move(probes)};
}

// Rebuilds samples from the rows to count trust, which the full build avoids by taking the counts
// from its probe block.
std::optional<HardwareCapabilityCalibration> buildExportHardwareCapabilityCalibration(
    const std::optional<HardwareCapabilityCalibration>& calibration,
    const std::vector<PersistedSampleRow>& rows) {
    if (!calibration) {
        return std::nullopt;
    }
    HardwareCapabilityCalibration merged = *calibration;
    // The run's counts are added even when the calibration learnt from the same samples.
    merged.gpu.grantedStateTrust = mergedGPUGrantedStateTrust(
        calibration->gpu.grantedStateTrust, observedGPUGrantedStateTrust(rows, calibration));
    return merged;
}

std::vector<ExportedObservedFanInventory> observedFans(
    const std::vector<PersistedSampleRow>& rows,
    const std::optional<std::vector<FanLimits>>& observedFanInventory) {
    return observedFans(SampleRowFans::recordedFanSamples(rows), observedFanInventory);
}

std::vector<ExportedObservedFanInventory> observedFans(
    const SampleRowFans::RunFanSamples& runFans,
    const std::optional<std::vector<FanLimits>>& observedFanInventory) {
    // Keyed by fan id so that each fan's inventory entry can be looked up while its recorded
    // values are gathered.
    std::map<std::int64_t, FanLimits> inventory;
    for (const FanLimits& fan : observedFanInventory.value_or(std::vector<FanLimits>{})) {
        inventory.insert_or_assign(fan.fanID, fan);
    }
    // The union of both sources: a fan known only from the rows or only from the inventory still
    // gets its turn, and one known from both is handled once. The set's order makes the result
    // ascending by id.
    std::set<std::int64_t> ids;
    for (std::int64_t id : SampleRowFans::recordedFanIDs(runFans)) {
        ids.insert(id);
    }
    for (const auto& [id, _] : inventory) {
        ids.insert(id);
    }

    std::vector<ExportedObservedFanInventory> fans;
    for (std::int64_t id : ids) {
        std::vector<double> actual;
        std::vector<double> targets;
        std::vector<double> maxima;
        for (const auto& rowFans : runFans) {
            // A row gives at most one record per fan id, and a row without that fan adds nothing.
            if (const PersistedFanSample* fan = SampleRowFans::firstRecord(rowFans, id)) {
                // Recorded readings are taken on presence alone; the finite and positive test
                // applies to the inventory values further down.
                if (fan->actualRPM) {
                    actual.push_back(*fan->actualRPM);
                }
                if (fan->targetRPM) {
                    targets.push_back(*fan->targetRPM);
                }
                if (fan->maxRPM) {
                    maxima.push_back(*fan->maxRPM);
                }
            }
        }
        if (const auto entry = inventory.find(id); entry != inventory.end()) {
            const FanLimits& live = entry->second;
            if (usable(live.currentRPM)) {
                actual.push_back(live.currentRPM);
            }
            if (usable(live.targetRPM)) {
                targets.push_back(live.targetRPM);
            }
            if (usable(live.maxRPM)) {
                maxima.push_back(live.maxRPM);
            }
        }
        // The overall range spans actual, target and maximum speeds together. Actual speeds of
        // 1800 and 2400, a target of 2000 and a maximum of 5000 give a range of 1800 to 5000, with
        // 2000 as both lowest and highest target.
        std::vector<double> pool = actual;
        pool.insert(pool.end(), targets.begin(), targets.end());
        pool.insert(pool.end(), maxima.begin(), maxima.end());
        // This check must come before the entry is built, because the two range values are
        // dereferenced without a test of their own.
        if (pool.empty()) {
            continue;
        }
        // Target and maximum figures stay optional: a fan seen only through its actual speed has a
        // range but none of these.
        fans.push_back({id, *smallest(pool), *largest(pool), smallest(targets), largest(targets),
                        largest(maxima)});
    }
    return fans;
}

ExportedMachineClockTelemetry buildMachineClockTelemetry(
    const std::vector<PersistedSampleRow>& rows,
    const std::optional<HardwareCapabilityCalibration>& calibration) {
    // Each clock is filtered separately, so a row that lacks one of them still contributes the
    // others.
    const auto e = positiveValues(rows, &PersistedSampleRow::eFreq);
    const auto p = positiveValues(rows, &PersistedSampleRow::pFreq);
    const auto g = positiveValues(rows, &PersistedSampleRow::gpuFreq);
    const auto gm = positiveValues(rows, &PersistedSampleRow::gpuMaxFreq);

    ExportedMachineClockTelemetry clocks;
    clocks.observedMaxEFreqMHz = largest(e);
    clocks.observedMaxPFreqMHz = largest(p);
    clocks.observedMaxGPUFreqMHz = largest(g);
    clocks.observedMinActiveEFreqMHz = smallest(e);
    // A calibrated low takes precedence even when the rows went lower: a calibrated 600 is
    // exported though the rows' smallest is 450. The rows decide only when the calibration has no
    // such value. The GPU minimum below follows the same rule.
    clocks.observedMinActivePFreqMHz = calibration && calibration->cpu.observedLowActiveMHz
                                           ? calibration->cpu.observedLowActiveMHz
                                           : smallest(p);
    clocks.observedMinActiveGPUFreqMHz = calibration && calibration->gpu.observedLowActiveMHz
                                             ? calibration->gpu.observedLowActiveMHz
                                             : smallest(g);
    clocks.reportedMaxGPUFreqMHz = largest(gm);
    // The calibration's hardware maximum only fills a gap: a maximum reported by any row wins,
    // even if it is smaller. A value that is not finite and positive leaves the field absent.
    if (!clocks.reportedMaxGPUFreqMHz && calibration &&
        std::isfinite(calibration->gpu.hardwareMaxFreqMHz) &&
        calibration->gpu.hardwareMaxFreqMHz > 0) {
        clocks.reportedMaxGPUFreqMHz = calibration->gpu.hardwareMaxFreqMHz;
    }
    // Both lists must hold a reading, but the two readings may come from different rows.
    clocks.distinctCPUClusterClockTelemetryObserved = !e.empty() && !p.empty();
    return clocks;
}

ExportedMachinePowerManagementSupport buildMachinePowerManagementSupport(
    const std::vector<PersistedSampleRow>& rows) {
    ExportedMachinePowerManagementSupport support;
    std::set<std::string> warnings;
    std::set<std::int64_t> codes;
    for (const auto& row : rows) {
        // Only empty text is passed over; "unavailable" is listed like any other value here,
        // although the availability block treats it as no signal.
        if (!row.systemThermalWarning.empty()) {
            warnings.insert(row.systemThermalWarning);
        }
        // These flags latch: one row with a value sets them for the whole run. Presence is what
        // counts, so a limit of 0 is still an observation.
        support.cpuSpeedLimitTelemetryObserved |= row.cpuSpeedLimit.has_value();
        support.cpuAvailableCPUsTelemetryObserved |= row.cpuAvailableCPUs.has_value();
        support.cpuSchedulerLimitTelemetryObserved |= row.cpuSchedulerLimit.has_value();
        support.graphicsPerformanceLimitTelemetryObserved |=
            row.graphicsPerformanceLimit.has_value();
        support.performanceWarningSupportedObserved |= row.performanceWarningSupported;
        // Code 0 is left out just as an absent code is, so the list holds distinct nonzero codes
        // in ascending order.
        if (row.performanceWarningCode && *row.performanceWarningCode != 0) {
            codes.insert(*row.performanceWarningCode);
        }
    }
    support.systemThermalWarningValuesObserved = sorted(warnings);
    support.performanceWarningCodesObserved.assign(codes.begin(), codes.end());
    return support;
}

ExportedMachineFieldAvailability buildMachineFieldAvailability(
    const std::vector<PersistedSampleRow>& rows) {
    return buildMachineFieldAvailability(rows, SampleRowFans::recordedFanSamples(rows));
}

ExportedMachineFieldAvailability buildMachineFieldAvailability(
    const std::vector<PersistedSampleRow>& rows, const SampleRowFans::RunFanSamples& runFans) {
    ExportedMachineFieldAvailability a;
    // Rows and fan lists are paired by index, so both must come from the same rows in the same
    // order. If one is shorter, the surplus of the other contributes to no flag.
    for (std::size_t i = 0; i < rows.size() && i < runFans.size(); ++i) {
        const PersistedSampleRow& row = rows[i];
        a.eFreqTelemetryObserved |= row.eFreq > 0;
        a.pFreqTelemetryObserved |= row.pFreq > 0;
        a.gpuFreqTelemetryObserved |= row.gpuFreq > 0;
        a.gpuReportedMaxFreqObserved |= row.gpuMaxFreq > 0;
        for (const auto& fan : runFans[i]) {
            a.fanActualTelemetryObserved |= fan.actualRPM.has_value();
            a.fanTargetTelemetryObserved |= fan.targetRPM.has_value();
            a.fanMaxTelemetryObserved |= fan.maxRPM.has_value();
        }
        // One public signal is enough: a limit that is present, support for performance warnings,
        // or a thermal warning text other than "unavailable".
        a.publicConstraintTelemetryObserved |=
            row.cpuSpeedLimit || row.cpuAvailableCPUs || row.cpuSchedulerLimit ||
            row.graphicsPerformanceLimit || row.performanceWarningSupported ||
            row.systemThermalWarning != "unavailable";
        // Whether the text decodes plays no part here.
        a.experimentalProbesObserved |= row.hasProbePayload();
    }
    return a;
}

ExportedMachineExperimentalProbeSnapshot buildMachineExperimentalProbeSnapshot(
    const std::vector<PersistedSampleRow>& rows,
    const std::optional<HardwareCapabilityCalibration>& calibration) {
    // The lambda returns each rebuilt sample by value, so only one is held at a time, and rows
    // without probe text are never rebuilt.
    return probeSnapshot(rows, calibration,
                         [&rows](std::size_t i) { return rows[i].telemetrySample(); });
}

ExportedMachineExperimentalProbeSnapshot buildMachineExperimentalProbeSnapshot(
    const std::vector<PersistedSampleRow>& rows, const DecodedSampleRows& decoded,
    const std::optional<HardwareCapabilityCalibration>& calibration) {
    // The decoded samples are indexed by row without a bounds check, so they must stem from these
    // same rows. The explicit return type matters: without it the lambda would return a copy of
    // every sample it is asked for.
    ExportedMachineExperimentalProbeSnapshot snapshot = probeSnapshot(
        rows, calibration,
        [&decoded](std::size_t i) -> const TelemetrySample& { return decoded.samples[i]; });
    // The decoded samples carry no raw maps: their keys were gathered while decoding.
    snapshot.rawPowerChannelNamesObserved =
        decoded.rawProbeMapKeys[RawProbeMapKeys::kPowerChannels];
    snapshot.rawIOReportTemperatureKeysObserved =
        decoded.rawProbeMapKeys[RawProbeMapKeys::kIOReportTemperatures];
    snapshot.rawSMCTemperatureKeysObserved =
        decoded.rawProbeMapKeys[RawProbeMapKeys::kSMCTemperatures];
    return snapshot;
}

// Runs the same filter and tally as the probe block without gathering maxima, reasons or keys, for
// callers that need only the trust counts.
GPUGrantedStateTrustCalibration observedGPUGrantedStateTrust(
    const std::vector<PersistedSampleRow>& rows,
    const std::optional<HardwareCapabilityCalibration>& calibration) {
    GrantedStateTrustTally trust(rows, calibration);
    for (const auto& row : rows) {
        if (GrantedStateTrustTally::mayObserve(row)) {
            trust.add(row.telemetrySample());
        }
    }
    return trust.result();
}

GPUGrantedStateTrustCalibration mergedGPUGrantedStateTrust(
    const GPUGrantedStateTrustCalibration& base, const GPUGrantedStateTrustCalibration& observed) {
    // The verdict here is a placeholder that the next statement replaces, since it can be worked
    // out only once both sums are in place.
    GPUGrantedStateTrustCalibration merged{
        base.coherentObservationCount + observed.coherentObservationCount,
        base.incoherentObservationCount + observed.incoherentObservationCount,
        GPUProbeTrustVerdict::unknown};
    // Neither input's verdict is consulted. Counts of 40 and 2 merged with 10 and 3 give 50 and 5,
    // and the verdict is drawn from those sums.
    merged.verdict = Qualification::recomputeGPUGrantedStateTrustVerdict(merged);
    return merged;
}

}  // namespace ordax::MachineSnapshotBuilder
