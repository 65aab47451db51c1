/*
 * Turns the clock analyses of the CPU and the GPU over a window into the peak performance figure,
 * its colour and its help text. `PeakPerformanceAnalysis::of` settles which domain counts, and
 * `clockRetentionPct` derives the retained share of the reference clock from that choice. The
 * value text and the tint both start from this share, so they agree on when there is no result.
 * The help text branches on the same domain and, when there is none, explains whether a reference
 * is still being learned or load is lacking.
 */
#include "app/dashboard/PeakPerformance.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "shared/NumberText.hpp"

namespace ordax {

namespace {

// Lower bounds, themselves included, as fractions and not percentages. They are compared with the
// retention before it is rounded for display.
constexpr double kGreenFrom = 0.98;
constexpr double kYellowFrom = 0.93;

// The loss is a fraction: 0.04 leaves 0.96. A loss above 1 gives 0 and not a negative share, while
// a negative loss is not capped and gives more than 1, so the text can exceed 100%.
double clampedRetention(double loss) {
    return std::max(1.0 - loss, 0.0);
}

// Takes a fraction and scales it here, so callers must not multiply by 100 first: 0.965 becomes
// "96.5%".
std::string percentOfRetention(double retention) {
    return fixedText(retention * 100.0, 1) + "%";
}

// A domain's own retention as the help texts write it.
std::string domainValueText(const std::optional<double>& loss) {
    if (!loss) {
        return kMissingPeakPerformanceValue;
    }
    return percentOfRetention(clampedRetention(*loss));
}

std::string sampleWord(std::int64_t count) {
    return count == 1 ? "sample" : "samples";
}

// The order of the checks matters: averages from probes judged incoherent are not quoted even when
// they are present. The second check makes sure that all three averages exist before they are
// read, and whatever fails it is reported as unavailable.
std::string probeSentence(const GPUClockWindowAnalysis& gpu) {
    if (gpu.gpuGrantedStateTrustVerdict == GPUProbeTrustVerdict::incoherent) {
        return "Granted and deficit GPU state probes were internally inconsistent on this "
               "machine, so they were ignored for throttle and limiter conclusions.";
    }
    if (gpu.highLoadStateSampleCount >= 1 && gpu.avgRequestedLevel && gpu.avgGrantedLevel &&
        gpu.avgGrantDeficitLevel) {
        return "Average requested versus granted GPU state was P" +
               formatPerformanceLevel(*gpu.avgRequestedLevel) + " to P" +
               formatPerformanceLevel(*gpu.avgGrantedLevel) + ", with an average deficit of " +
               fixedText(*gpu.avgGrantDeficitLevel, 2) + " state levels.";
    }
    return "Requested and granted GPU state probes were unavailable in this window.";
}

// The switch has no default, so a compiler that checks enum switches can point out a limiter added
// later. `none` leaves the switch and shares the closing sentence.
std::string limiterSentence(GPUPerformanceLimiter limiter) {
    switch (limiter) {
        case GPUPerformanceLimiter::none:
            break;
        case GPUPerformanceLimiter::publicConstraint:
            return "Likely limiter: public macOS graphics or thermal constraint.";
        case GPUPerformanceLimiter::cltm:
            return "Likely limiter: CLTM-style internal thermal budgeting.";
        case GPUPerformanceLimiter::powerTarget:
            return "Likely limiter: GPU power-target reduction.";
        case GPUPerformanceLimiter::hiddenBudget:
            return "Likely limiter: hidden internal package-budget or soak limit.";
    }
    return "No dominant limiter was detected in this window.";
}

}  // namespace

PeakPerformanceAnalysis PeakPerformanceAnalysis::of(CPUClockWindowAnalysis cpu,
                                                    GPUClockWindowAnalysis gpu) {
    PeakPerformanceAnalysis analysis;
    // The selection has to read both analyses before they are moved into the result below.
    switch (selectPeakPerformanceDomain(cpu, gpu)) {
        case PeakPerformanceDomainSelection::none:
            analysis.domain = PeakPerformanceDomain::none;
            break;
        case PeakPerformanceDomainSelection::cpu:
            analysis.domain = PeakPerformanceDomain::cpu;
            break;
        case PeakPerformanceDomainSelection::gpu:
            analysis.domain = PeakPerformanceDomain::gpu;
            break;
        case PeakPerformanceDomainSelection::combined:
            analysis.domain = PeakPerformanceDomain::combined;
            break;
    }
    analysis.cpu = std::move(cpu);
    analysis.gpu = std::move(gpu);
    return analysis;
}

// Returns a fraction despite its name, 1.0 being the full reference clock. It is absent when no
// domain was chosen or a loss it needs is missing.
std::optional<double> PeakPerformanceAnalysis::clockRetentionPct() const {
    switch (domain) {
        case PeakPerformanceDomain::none:
            return std::nullopt;
        case PeakPerformanceDomain::cpu:
            if (!cpu.clockLossPct) {
                return std::nullopt;
            }
            return clampedRetention(*cpu.clockLossPct);
        case PeakPerformanceDomain::gpu:
            if (!gpu.clockLossPct) {
                return std::nullopt;
            }
            return clampedRetention(*gpu.clockLossPct);
        case PeakPerformanceDomain::combined:
            // One missing loss leaves the combined result absent; the other domain does not stand
            // in for it.
            if (!cpu.clockLossPct || !gpu.clockLossPct) {
                return std::nullopt;
            }
            // Each side is clamped before averaging, so losses of 1.2 and 0 give 0.5 and not 0.4.
            // Losses of 0.02 and 0.08 give 0.98 and 0.92, on average 0.95, which is tinted yellow.
            return (clampedRetention(*cpu.clockLossPct) + clampedRetention(*gpu.clockLossPct)) *
                   0.5;
    }
    return std::nullopt;
}

std::string peakPerformanceValueText(const PeakPerformanceAnalysis& analysis) {
    const auto retention = analysis.clockRetentionPct();
    if (analysis.domain == PeakPerformanceDomain::none || !retention) {
        return kMissingPeakPerformanceValue;
    }
    return percentOfRetention(*retention);
}

// Uses the same test for a missing result as `peakPerformanceValueText`, so the placeholder
// appears in the secondary tint and not in red.
DashboardTint peakPerformanceTint(const PeakPerformanceAnalysis& analysis) {
    const auto retention = analysis.clockRetentionPct();
    if (analysis.domain == PeakPerformanceDomain::none || !retention) {
        return DashboardTint::secondary;
    }
    if (*retention >= kGreenFrom) {
        return DashboardTint::green;
    }
    if (*retention >= kYellowFrom) {
        return DashboardTint::yellow;
    }
    return DashboardTint::red;
}

// Every raw value other than "oneMinute" is labelled "5m", so a new window mode needs its own case
// here.
std::string trendWindowLabel(std::string_view trendWindowModeRawValue) {
    return trendWindowModeRawValue == "oneMinute" ? "1m" : "5m";
}

// CPU always comes before GPU; the help text joins the names in this order.
std::vector<std::string> waitingPeakPerformanceDomains(const PeakPerformanceAnalysis& analysis) {
    std::vector<std::string> waiting;
    if (!analysis.cpu.judgmentReady) {
        waiting.emplace_back("CPU");
    }
    if (!analysis.gpu.judgmentReady) {
        waiting.emplace_back("GPU");
    }
    return waiting;
}

// The GPU and combined cases have functions of their own. `none` leaves the switch and is
// explained below, by the domains whose judgment is not ready yet.
std::string peakPerformanceHelp(const PeakPerformanceAnalysis& analysis,
                                std::string_view trendWindowModeRawValue) {
    const std::string window = trendWindowLabel(trendWindowModeRawValue);
    switch (analysis.domain) {
        case PeakPerformanceDomain::cpu: {
            const std::int64_t count = analysis.cpu.highLoadSampleCount;
            return "Peak Performance shows realized CPU P-cluster clock as a share of the learned "
                   "high-load reference across " +
                   std::to_string(count) + " high-load " + sampleWord(count) + " in the current " +
                   window +
                   " window. 100% means the CPU kept its learned high-load ceiling. Current "
                   "result: " +
                   peakPerformanceValueText(analysis) + ".";
        }
        case PeakPerformanceDomain::gpu:
            return gpuPeakPerformanceHelp(analysis.gpu, trendWindowModeRawValue);
        case PeakPerformanceDomain::combined:
            return combinedPeakPerformanceHelp(analysis, trendWindowModeRawValue);
        case PeakPerformanceDomain::none:
            break;
    }
    const auto waiting = waitingPeakPerformanceDomains(analysis);
    // Both references are ready, so the only thing left to report is the lack of qualified load in
    // this window.
    if (waiting.empty()) {
        return "No qualified high-load CPU or GPU samples are present in the current " + window +
               " window.";
    }
    // The list is not empty at this point, so `front()` is valid. Two waiting domains give "CPU
    // and GPU" and the plural "references"; a single one keeps the singular.
    std::string names = waiting.front();
    for (std::size_t i = 1; i < waiting.size(); ++i) {
        names += " and " + waiting[i];
    }
    return "Ordax is still learning this machine's " + names + " high-load clock reference" +
           (waiting.size() == 2 ? "s" : "") +
           ". Peak Performance stays blank until a learned reference is available and qualified "
           "load appears in the current " +
           window + " window.";
}

// Joins four parts in a fixed order: retention, probes, constrained samples and limiter. The
// retention comes from the GPU loss alone, so the text does not depend on which domain was
// selected.
std::string gpuPeakPerformanceHelp(const GPUClockWindowAnalysis& gpu,
                                   std::string_view trendWindowModeRawValue) {
    const std::int64_t count = gpu.highLoadSampleCount;
    const std::string retention =
        "Peak Performance shows realized GPU clock as a share of the learned high-load reference "
        "across " +
        std::to_string(count) + " high-load " + sampleWord(count) + " in the current " +
        trendWindowLabel(trendWindowModeRawValue) +
        " window. 100% means the GPU kept its learned high-load ceiling. Current result: " +
        domainValueText(gpu.clockLossPct) + ".";
    // Without high-load samples there is no share; 0 % keeps the sentence whole.
    const double share = count > 0 ? static_cast<double>(gpu.constrainedHighLoadSampleCount) /
                                         static_cast<double>(count) * 100.0
                                   : 0.0;
    // The share was computed in floating point, since dividing the integer counts would cut it to
    // 0: 3 of 12 samples give 25%. Without samples this reads "0%" and nothing is divided by zero.
    const std::string constraint = std::to_string(gpu.constrainedHighLoadSampleCount) + " of " +
                                   std::to_string(count) + " high-load samples (" +
                                   fixedText(share, 0) + "%) were meaningfully constrained.";
    return retention + " " + probeSentence(gpu) + " " + constraint + " " +
           limiterSentence(gpu.likelyLimiter);
}

// The combined result is averaged from the unrounded retentions, so it can differ in the last
// digit from the mean of the two percentages shown. If either loss is missing, that domain and the
// result both show the placeholder.
std::string combinedPeakPerformanceHelp(const PeakPerformanceAnalysis& analysis,
                                        std::string_view trendWindowModeRawValue) {
    const std::int64_t cpuCount = analysis.cpu.highLoadSampleCount;
    const std::int64_t gpuCount = analysis.gpu.highLoadSampleCount;
    return "Peak Performance averages CPU and GPU realized high-load retention when both domains "
           "are qualified in the current " +
           trendWindowLabel(trendWindowModeRawValue) + " window. CPU retained " +
           domainValueText(analysis.cpu.clockLossPct) + " across " + std::to_string(cpuCount) +
           " high-load " + sampleWord(cpuCount) + "; GPU retained " +
           domainValueText(analysis.gpu.clockLossPct) + " across " + std::to_string(gpuCount) +
           " high-load " + sampleWord(gpuCount) +
           ". Combined result: " + peakPerformanceValueText(analysis) + ".";
}

// Writes a level close to a whole number without decimals: 2.97 becomes "3", while 3.4 stays
// "3.4".
std::string formatPerformanceLevel(double level) {
    // std::round rounds halves away from zero.
    const double rounded = std::round(level);
    // The size limit keeps the cast within the range of a 64-bit integer. Infinity and NaN fail
    // the first comparison, because their difference is NaN, and so never reach the cast. Going
    // through an integer also turns -0.02 into "0" and not "-0".
    if (std::fabs(rounded - level) < 0.05 && std::fabs(rounded) < 1e15) {
        return std::to_string(static_cast<std::int64_t>(rounded));
    }
    return fixedText(level, 1);
}

}  // namespace ordax
