/*
 * Derives judgements from one raw reading of the machine, makes smaller copies of it and converts
 * it to and from JSON. The member functions are const and work each result out afresh from the
 * sample's fields. CPU load passes through cpuControlUtilPct, which blends in the performance
 * cluster, before primaryControlUtilPct sets it against the GPU load. The constraint methods take
 * the processor count as a parameter, so answers that must agree with one another need the same
 * count. The only state shared between calls is the cached count in activeProcessorCount, held in
 * atomics.
 */
#include "shared/TelemetrySample.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/process_info/ProcessInfo.hpp"
#include "shared/Statistics.hpp"

namespace ordax {

namespace {

// The comparison with this bound is strict: 99.5 does not bind, 99.4 does. A binding limit
// therefore rounds to 99 % at most in the summary and never reads as 100 %.
constexpr double kLimitActiveBelowPct = 99.5;

// b when a <= b, else a: a not-a-number in b never wins, one in a always does.
double larger(double a, double b) {
    return a <= b ? b : a;
}

// The share of capacity a limit takes away: 80 gives 0.2, an absent limit gives 0.
double limitTerm(const std::optional<double>& limit) {
    if (!limit) {
        return 0;
    }
    const double term = (100.0 - *limit) / 100.0;
    // The comparison also fails for a not-a-number, so that and a limit above 100 both give 0.
    return term > 0 ? term : 0;
}

// A not-a-number passes through both comparisons unchanged, so the caller has to replace it first.
double clampPct(double value) {
    return std::min(std::max(value, 0.0), 100.0);
}

// Collapses a list to one entry, or to none when no value is finite: 1800, not a number and 2200
// give just 2000.
std::vector<double> meanOfFinite(const std::vector<double>& values) {
    if (const std::optional<double> average = statistics::meanOfFinite(values)) {
        return {*average};
    }
    return {};
}

// The largest finite value as a one-entry list. It is empty when that value is 0 or less, so 0 and
// 0 give no entry rather than a maximum of 0.
std::vector<double> positiveMaxOfFinite(const std::vector<double>& values) {
    std::optional<double> best;
    for (double value : values) {
        if (std::isfinite(value) && (!best || value > *best)) {
            best = value;
        }
    }
    if (!best || *best <= 0) {
        return {};
    }
    return {*best};
}

}  // namespace

std::int64_t activeProcessorCount() {
    using Clock = std::chrono::steady_clock;
    constexpr auto kLifetime = std::chrono::seconds(1);
    // One reading for every thread; the stamp is the reading's age in steady-clock
    // ticks, 0 before the first one. Two threads that both find it stale both
    // read, and either result is a fresh one.
    static std::atomic<std::int64_t> count{0};
    static std::atomic<Clock::rep> takenAt{0};
    // Taken before the count is read, so the stamp can make a reading look older than it is, but
    // not newer.
    const Clock::rep now = Clock::now().time_since_epoch().count();
    const Clock::rep taken = takenAt.load(std::memory_order_acquire);
    // Without the test for 0, a clock still within its first second would return the initial count
    // of 0 as if it had been read.
    if (taken != 0 && now - taken < Clock::duration(kLifetime).count()) {
        return count.load(std::memory_order_relaxed);
    }
    const std::int64_t fresh = platform::activeProcessorCount();
    count.store(fresh, std::memory_order_relaxed);
    // The stamp is stored after the count, with release order matching the acquire load above. A
    // thread that sees a new stamp thus sees the count stored before it, or a later one; the other
    // order could pair a fresh stamp with an old count.
    takenAt.store(now, std::memory_order_release);
    return fresh;
}

bool limitBinding(double limitPct) {
    return limitPct < kLimitActiveBelowPct;
}

bool systemLimitActive(const std::optional<double>& limitPct) {
    return limitPct && limitBinding(*limitPct);
}

bool isPublicThermalConstraint(SystemThermalWarningLevel level) {
    return level == SystemThermalWarningLevel::warning ||
           level == SystemThermalWarningLevel::crisis;
}

// The argument order matters: a GPU reading that is not a number is ignored, while a CPU one comes
// through as the result.
double TelemetrySample::hottestTempC() const {
    return larger(cpuTempC, gpuTempC);
}

double TelemetrySample::cpuHotTempC() const {
    return larger(cpuTempC, cpuPeakTempC);
}

// The CPU load, raised towards the performance cluster's load when that cluster is busier, clocked
// high and drawing real power. The result lies in 0..100 and is never below the capped CPU load;
// evidence that is missing or unusable leaves that load as it is.
double TelemetrySample::cpuControlUtilPct() const {
    const double u = std::min(usableUtilization(cpuUtilPct), 100.0);
    if (!pClusterUtilPct) {
        return u;
    }
    // An unusable cluster load counts as 0, which never raises the CPU load.
    const double p = std::min(usableUtilization(*pClusterUtilPct), 100.0);
    if (u >= p) {
        return u;
    }

    // How high the performance cluster is clocked.
    double clockFactor = 0;
    // With a current clock but no usable maximum the factor is 1, so power alone decides. Without
    // a current clock it stays 0 and the load is not raised.
    if (isUsableClock(pMaxFreqMHz) && isUsableClock(pFreqMHz)) {
        const double ratio = pFreqMHz / pMaxFreqMHz;
        clockFactor = std::isfinite(ratio) ? std::min(ratio, 1.0) : 0.0;
    } else if (isUsableClock(pFreqMHz)) {
        clockFactor = 1;
    }

    // How far CPU power exceeds a threshold that scales with the whole package.
    const double threshold =
        std::isnan(totalPowerW) ? 12.0 : std::min(std::max(0.3 * totalPowerW, 8.0), 12.0);
    if (std::isnan(cpuPowerW) || cpuPowerW < threshold) {
        return u;
    }
    // Judged before the cap: capped first, an infinite power would count as full.
    const double excess = (cpuPowerW - threshold) * 0.125;
    const double powerFactor = std::isfinite(excess) ? std::min(excess, 1.0) : 0.0;

    // The weight is at most 0.65, so the result never goes all the way to the cluster's load.
    const double weight = clockFactor * 0.65 * powerFactor;
    if (!(weight > 0)) {
        return u;
    }
    // With u 40, p 90, a clock at 3000 of 4000 MHz, 30 W package and 13 W CPU power, the factors
    // are 0.75 and 0.5, the weight 0.24375 and the result about 52.2.
    const double result = u + (p - u) * weight;
    return clampPct(std::isfinite(result) ? result : 0.0);
}

double TelemetrySample::primaryControlUtilPct() const {
    // The CPU figure is always finite, so as first argument it stands whenever the GPU load is not
    // a number.
    return larger(cpuControlUtilPct(), gpuUtilPct);
}

bool TelemetrySample::performanceWarningActive() const {
    // A code counts only when the support flag is set as well, and a code of 0 means no warning.
    return performanceWarningSupported && performanceWarningCode && *performanceWarningCode != 0;
}

bool TelemetrySample::publicThermalConstraintActive() const {
    return isPublicThermalConstraint(systemThermalWarning);
}

bool TelemetrySample::cpuConstraintActive(std::int64_t activeProcessors) const {
    // Any one of the three is enough. Having as many processors available as are active is no
    // constraint; 8 of 10 is one.
    return systemLimitActive(cpuSpeedLimitPct) || systemLimitActive(cpuSchedulerLimitPct) ||
           (cpuAvailableCPUs && *cpuAvailableCPUs < activeProcessors);
}

bool TelemetrySample::graphicsConstraintActive() const {
    return systemLimitActive(graphicsPerformanceLimitPct);
}

bool TelemetrySample::systemConstraintActive(std::int64_t activeProcessors) const {
    return publicThermalConstraintActive() || cpuConstraintActive(activeProcessors) ||
           graphicsConstraintActive();
}

// The worst single constraint, not a sum. Limits count here without the 99.5 cut-off, so a limit
// of 99.8 gives 0.002 although systemConstraintActive does not regard it as binding.
double TelemetrySample::systemConstraintSeverity(std::int64_t activeProcessors) const {
    double thermal = 0;
    if (systemThermalWarning == SystemThermalWarningLevel::warning) {
        thermal = 0.6;
    } else if (systemThermalWarning == SystemThermalWarningLevel::crisis) {
        thermal = 1.0;
    }
    double cores = 0;
    if (cpuAvailableCPUs) {
        // At least 1, so a count of 0 cannot lead to a division by zero.
        const double n = static_cast<double>(std::max<std::int64_t>(activeProcessors, 1));
        // 8 available of 10 gives 0.2; more available than active would be negative and counts as
        // 0.
        cores = std::max((n - static_cast<double>(*cpuAvailableCPUs)) / n, 0.0);
    }
    return std::max({thermal, limitTerm(cpuSpeedLimitPct), limitTerm(cpuSchedulerLimitPct), cores,
                     limitTerm(graphicsPerformanceLimitPct)});
}

// Tests the same conditions as systemConstraintActive, so for the same count there is a text
// exactly when that is true. A constraint added to one has to be added to the other. A thermal
// warning with CPU speed at 80 and 8 of 10 cores gives "thermal warning, CPU speed 80%, CPU cores
// 8/10".
std::optional<std::string> TelemetrySample::systemConstraintSummary(
    std::int64_t activeProcessors) const {
    std::vector<std::string> parts;
    if (systemThermalWarning == SystemThermalWarningLevel::warning) {
        parts.emplace_back("thermal warning");
    } else if (systemThermalWarning == SystemThermalWarningLevel::crisis) {
        parts.emplace_back("thermal crisis");
    }
    if (systemLimitActive(graphicsPerformanceLimitPct)) {
        parts.push_back(fmt::format("graphics {:.0f}%", *graphicsPerformanceLimitPct));
    }
    if (systemLimitActive(cpuSpeedLimitPct)) {
        parts.push_back(fmt::format("CPU speed {:.0f}%", *cpuSpeedLimitPct));
    }
    if (systemLimitActive(cpuSchedulerLimitPct)) {
        parts.push_back(fmt::format("CPU scheduler {:.0f}%", *cpuSchedulerLimitPct));
    }
    if (cpuAvailableCPUs && *cpuAvailableCPUs < activeProcessors) {
        parts.push_back(fmt::format("CPU cores {}/{}", *cpuAvailableCPUs, activeProcessors));
    }
    if (parts.empty()) {
        return std::nullopt;
    }
    return fmt::format("{}", fmt::join(parts, ", "));
}

TelemetrySample TelemetrySample::compactedForControlContext() const {
    TelemetrySample copy = *this;
    if (copy.experimentalProbes) {
        copy.experimentalProbes = copy.experimentalProbes->droppingRawProbeMaps();
    }
    return copy;
}

TelemetrySample TelemetrySample::compactedForTrendHistory() const {
    TelemetrySample copy = *this;
    // Each fan list ends up with one entry or none, so a reader of the trend cannot index it by
    // fan.
    copy.fanActualRPM = meanOfFinite(fanActualRPM);
    copy.fanTargetRPM = meanOfFinite(fanTargetRPM);
    copy.fanMaxRPM = positiveMaxOfFinite(fanMaxRPM);
    if (copy.experimentalProbes) {
        copy.experimentalProbes = copy.experimentalProbes->compactedForTrendHistory();
    }
    return copy;
}

// The keys must match those in from_json letter for letter, so a new field needs a line in both.
// Derived values are not written.
void to_json(Json& json, const TelemetrySample& s) {
    JsonWriter writer;
    writer.date("timestamp", s.timestamp)
        .number("cpuTempC", s.cpuTempC)
        .number("cpuPeakTempC", s.cpuPeakTempC)
        .number("gpuTempC", s.gpuTempC)
        .number("socTempC", s.socTempC)
        .number("cpuUtilPct", s.cpuUtilPct)
        .number("gpuUtilPct", s.gpuUtilPct)
        .optionalNumber("eClusterUtilPct", s.eClusterUtilPct)
        .optionalNumber("pClusterUtilPct", s.pClusterUtilPct)
        .optionalNumber("cpuCapacityUtilPct", s.cpuCapacityUtilPct)
        .optionalNumber("gpuCapacityUtilPct", s.gpuCapacityUtilPct)
        .number("cpuPowerW", s.cpuPowerW)
        .number("gpuPowerW", s.gpuPowerW)
        .number("totalPowerW", s.totalPowerW)
        .number("eFreqMHz", s.eFreqMHz)
        .number("pFreqMHz", s.pFreqMHz)
        .number("eMaxFreqMHz", s.eMaxFreqMHz)
        .number("pMaxFreqMHz", s.pMaxFreqMHz)
        .number("gpuFreqMHz", s.gpuFreqMHz)
        .number("gpuMaxFreqMHz", s.gpuMaxFreqMHz)
        .enumeration("thermalState", s.thermalState)
        .enumeration("systemThermalWarning", s.systemThermalWarning)
        .optionalNumber("cpuSpeedLimitPct", s.cpuSpeedLimitPct)
        .optionalInteger("cpuAvailableCPUs", s.cpuAvailableCPUs)
        .optionalNumber("cpuSchedulerLimitPct", s.cpuSchedulerLimitPct)
        .optionalNumber("graphicsPerformanceLimitPct", s.graphicsPerformanceLimitPct)
        .optionalInteger("performanceWarningCode", s.performanceWarningCode)
        .boolean("performanceWarningSupported", s.performanceWarningSupported)
        .numbers("fanActualRPM", s.fanActualRPM)
        .numbers("fanTargetRPM", s.fanTargetRPM)
        .numbers("fanMaxRPM", s.fanMaxRPM);
    // The probes are dereferenced only when present, and before take() hands over the finished
    // object.
    if (s.experimentalProbes) {
        writer.value("experimentalProbes", Json(*s.experimentalProbes));
    }
    json = writer.take();
}

void from_json(const Json& json, TelemetrySample& s) {
    JsonReader r(json, "TelemetrySample");
    s.timestamp = r.date("timestamp");
    s.cpuTempC = r.number("cpuTempC");
    s.cpuPeakTempC = r.number("cpuPeakTempC");
    s.gpuTempC = r.number("gpuTempC");
    s.socTempC = r.number("socTempC");
    s.cpuUtilPct = r.number("cpuUtilPct");
    s.gpuUtilPct = r.number("gpuUtilPct");
    s.eClusterUtilPct = r.optionalNumber("eClusterUtilPct");
    s.pClusterUtilPct = r.optionalNumber("pClusterUtilPct");
    s.cpuCapacityUtilPct = r.optionalNumber("cpuCapacityUtilPct");
    s.gpuCapacityUtilPct = r.optionalNumber("gpuCapacityUtilPct");
    s.cpuPowerW = r.number("cpuPowerW");
    s.gpuPowerW = r.number("gpuPowerW");
    s.totalPowerW = r.number("totalPowerW");
    s.eFreqMHz = r.number("eFreqMHz");
    s.pFreqMHz = r.number("pFreqMHz");
    s.eMaxFreqMHz = r.number("eMaxFreqMHz");
    s.pMaxFreqMHz = r.number("pMaxFreqMHz");
    s.gpuFreqMHz = r.number("gpuFreqMHz");
    s.gpuMaxFreqMHz = r.number("gpuMaxFreqMHz");
    s.thermalState = r.enumeration<ThermalPressureLevel>("thermalState");
    s.systemThermalWarning = r.enumeration<SystemThermalWarningLevel>("systemThermalWarning");
    s.cpuSpeedLimitPct = r.optionalNumber("cpuSpeedLimitPct");
    s.cpuAvailableCPUs = r.optionalInteger("cpuAvailableCPUs");
    s.cpuSchedulerLimitPct = r.optionalNumber("cpuSchedulerLimitPct");
    s.graphicsPerformanceLimitPct = r.optionalNumber("graphicsPerformanceLimitPct");
    s.performanceWarningCode = r.optionalInteger("performanceWarningCode");
    s.performanceWarningSupported = r.boolean("performanceWarningSupported");
    s.fanActualRPM = r.numbers("fanActualRPM");
    s.fanTargetRPM = r.numbers("fanTargetRPM");
    s.fanMaxRPM = r.numbers("fanMaxRPM");
    s.experimentalProbes = r.optionalRecord<ExperimentalTelemetryProbes>("experimentalProbes");
}

}  // namespace ordax
