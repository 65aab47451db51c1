/*
 * Judges, over a time window of telemetry samples, how much clock the CPU and the GPU lost under
 * load and when they were throttled. Each analyzer keeps the samples of the window and of a
 * lead-in before it, sorts them by time and walks them once, comparing each qualifying clock with
 * the larger of the learned clock and the recent judged clocks. The judge callbacks add to
 * counters and sums during that walk, so the results are filled in only after it. The GPU analyzer
 * also counts what limited each high-load sample and names the most frequent cause.
 */
#include "policy/ClockWindowAnalysis.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

#include "policy/ClockThrottleSignals.hpp"
#include "policy/HardwareCapabilityQualification.hpp"
#include "policy/PolicyMath.hpp"
#include "shared/Defaults.hpp"

namespace ordax {

namespace {

constexpr double cltmConstrainedPct = 50.0;
// CPU dominance: the CPU takes at least this share of the total power, or
// leads the GPU load by this many points.
constexpr double cpuDominantPowerShare = 0.3;
constexpr double cpuDominantUtilLeadPct = 10.0;

// One entry for each sample inside the window, judged or not; samples that were not judged carry
// false.
struct Evaluation {
    Date timestamp;
    bool confirmedThrottle = false;
};

// The samples of [lower - reference window, upper] in time order; equal
// timestamps keep their input order.
std::vector<const TelemetrySample*> keptSamples(const std::vector<TelemetrySample>& samples,
                                                const ClosedDateRange& window) {
    // The lead-in lets samples from before the window seed the rolling reference, so that the
    // first visible sample is already measured against recent clocks.
    const Date earliest =
        window.lowerBound - Seconds(Defaults::strictThrottleReferenceWindowSeconds);
    // The pointers refer into the caller's vector, which must stay alive and unchanged while they
    // are used.
    std::vector<const TelemetrySample*> kept;
    for (const TelemetrySample& sample : samples) {
        if (earliest <= sample.timestamp && sample.timestamp <= window.upperBound) {
            kept.push_back(&sample);
        }
    }
    // The walk depends on this order: pruning stops at the first entry that is young enough, and
    // the most recent high-load date is simply the last one written.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const TelemetrySample* a, const TelemetrySample* b) {
                         return a->timestamp < b->timestamp;
                     });
    return kept;
}

// The upper bound was already applied by keptSamples, so only the lower one is tested. This gives
// the same figure as the number of evaluations when the analysis stops before the walk.
std::int64_t visibleCount(const std::vector<const TelemetrySample*>& kept,
                          const ClosedDateRange& window) {
    return std::count_if(kept.begin(), kept.end(), [&](const TelemetrySample* sample) {
        return sample->timestamp >= window.lowerBound;
    });
}

bool usableLearnedClock(const std::optional<double>& mhz) {
    return mhz && isUsableClock(*mhz);
}

// The judged clocks of the last reference window, oldest first. Only usable
// clocks ever enter, so pruning by age is all that is left to do.
class RollingReference {
  public:
    void add(Date timestamp, double clockMHz) { entries_.push_back({timestamp, clockMHz}); }

    // Entries must have been added in time order, since only the front is looked at. An entry
    // exactly as old as the reference window stays.
    void dropOlderThan(Date timestamp) {
        const Date cutoff = timestamp - Seconds(Defaults::strictThrottleReferenceWindowSeconds);
        while (!entries_.empty() && entries_.front().timestamp < cutoff) {
            entries_.pop_front();
        }
    }

    std::size_t count() const { return entries_.size(); }

    // The largest clock of the window, raised to the learned clock.
    double reference(double learnedMHz) const {
        // Starting from the learned clock keeps the reference from sinking with the recent clocks:
        // a processor throttled for the whole window is still measured against what it was known
        // to reach.
        double largest = learnedMHz;
        for (const Entry& entry : entries_) {
            largest = std::max(largest, entry.clockMHz);
        }
        return largest;
    }

  private:
    struct Entry {
        Date timestamp;
        double clockMHz;
    };
    std::deque<Entry> entries_;
};

// The loss is a fraction of the reference: 3600 MHz against 4000 MHz gives 0.1. A clock above the
// reference, or a result that is not a number, gives 0.
double clockLoss(double referenceMHz, double clockMHz) {
    // Below 1 MHz a division would turn a rounding error into a large loss.
    const double loss =
        referenceMHz > 1.0 ? (referenceMHz - clockMHz) / referenceMHz : referenceMHz - clockMHz;
    return loss >= 0 ? loss : 0;
}

// Walks the kept samples in time order. `judgedClock` gives the clock of a
// sample judged at full load, or nothing; judged clocks feed the rolling
// reference even before the window. `judge` decides, for each judged sample
// inside the window, whether it is a confirmed throttle.
template <class JudgedClock, class Judge>
std::vector<Evaluation> evaluateKeptSamples(const std::vector<const TelemetrySample*>& kept,
                                            const ClosedDateRange& window, JudgedClock judgedClock,
                                            Judge judge) {
    RollingReference rolling;
    std::vector<Evaluation> evaluations;
    evaluations.reserve(kept.size());
    for (const TelemetrySample* sample : kept) {
        // The clock is added before the judge runs, so the current sample is part of both the
        // reference and the dwell count. The reference is therefore at least as large as the clock
        // being judged.
        const std::optional<double> clock = judgedClock(*sample);
        if (clock) {
            rolling.add(sample->timestamp, *clock);
        }
        // Runs for unjudged samples too, so that old clocks also expire while the processor is
        // idle.
        rolling.dropOlderThan(sample->timestamp);
        if (sample->timestamp < window.lowerBound) {
            continue;
        }
        // The judge is called only for a visible sample with a clock. It has side effects on the
        // caller's totals, so calling it for lead-in samples would count them in the window's
        // figures.
        const bool confirmed = clock && judge(*sample, *clock, rolling);
        evaluations.push_back({sample->timestamp, confirmed});
    }
    return evaluations;
}

std::vector<ClockWindowThrottleSpan> throttleSpans(const std::vector<Evaluation>& evaluations,
                                                   const ClosedDateRange& window) {
    return flaggedRunSpans(
        evaluations.size(), [&](std::size_t i) { return evaluations[i].timestamp; },
        [&](std::size_t i) { return evaluations[i].confirmedThrottle; }, window);
}

// An empty count gives no value instead of 0, which keeps "nothing was measured" apart from
// "nothing was lost".
std::optional<double> mean(double sum, std::int64_t count) {
    if (count < 1) {
        return std::nullopt;
    }
    return sum / static_cast<double>(count);
}

// Both figures are fractions of 1 in spite of their names: a loss of 0.08 gives a retention of
// 0.92.
std::optional<double> retention(const std::optional<double>& clockLossPct) {
    if (!clockLossPct) {
        return std::nullopt;
    }
    return std::max(1.0 - *clockLossPct, 0.0);
}

// The comparison is false for a value that is not a number, so such a reading becomes 0 and cannot
// spoil the running sums.
double nonNegativeLevel(double level) {
    return level > 0 ? level : 0;
}

// One sample can raise several of the first three counts, so their sum may exceed the number of
// constrained samples. The hidden budget is counted only when none of the other three applies.
struct LimiterCounts {
    std::int64_t publicConstraint = 0;
    std::int64_t cltm = 0;
    std::int64_t powerTarget = 0;
    std::int64_t hiddenBudget = 0;
};

// The sums cover only samples that reported a requested or granted state, and count is the divisor
// for their averages.
struct StateSums {
    std::int64_t count = 0;
    double requested = 0;
    double granted = 0;
    double deficit = 0;
};

// Counts the limiters of one high-load sample; answers whether the sample was
// constrained at all.
bool accountLimiters(const TelemetrySample& sample, bool confirmed,
                     GPUProbeTrustVerdict trustVerdict, std::int64_t activeProcessors,
                     LimiterCounts& limiters, StateSums& states) {
    const bool isPublic =
        sample.systemConstraintActive(activeProcessors) || sample.performanceWarningActive();
    if (isPublic) {
        ++limiters.publicConstraint;
    }
    // Without probes only the public signals and the clock verdict itself can show a constraint;
    // the sample adds nothing to the state averages.
    if (!sample.experimentalProbes) {
        return isPublic || confirmed;
    }
    const ExperimentalTelemetryProbes& p = *sample.experimentalProbes;
    const double requested = nonNegativeLevel(p.gpuBoostRequestedAvgLevel);
    const double granted = nonNegativeLevel(p.gpuSoftwareGrantedAvgLevel);
    const double deficit = nonNegativeLevel(p.gpuGrantDeficitLevel);
    // A deficit alone does not make a state sample. A dominant level above 0 does, even when both
    // averages are 0, and such a sample then pulls the averages down.
    const bool isStateSample = requested > 0 || granted > 0 ||
                               p.gpuBoostRequestedDominantLevel > 0 ||
                               p.gpuSoftwareGrantedDominantLevel > 0;
    if (isStateSample) {
        ++states.count;
        states.requested += requested;
        states.granted += granted;
        states.deficit += deficit;
    }
    const bool isCLTM = p.gpuCLTMConstrainedPct >= cltmConstrainedPct || p.gpuCLTMLevel >= 1;
    const bool isPowerTarget = HardwareCapabilityQualification::gpuPowerTargetBinding(p);
    if (isCLTM) {
        ++limiters.cltm;
    }
    if (isPowerTarget) {
        ++limiters.powerTarget;
    }
    bool isHidden = false;
    // The hidden budget is an explanation of last resort: it is tested only when no visible
    // limiter accounts for the sample and the probes showed some state.
    if (!isPublic && !isCLTM && !isPowerTarget && isStateSample) {
        // Only the verdict matters to the hidden-budget test; the analysis has
        // no observation counts of its own.
        const GPUGrantedStateTrustCalibration trust{0, 0, trustVerdict};
        isHidden = HardwareCapabilityQualification::gpuHiddenBudgetConstraintActive(
            sample, trust, activeProcessors);
    }
    if (isHidden) {
        ++limiters.hiddenBudget;
    }
    // A confirmed throttle counts as constrained even when no limiter was found, so a window can
    // have constrained samples and still report no likely limiter.
    return isPublic || isCLTM || isPowerTarget || isHidden || confirmed;
}

// One of the three tests is enough. A CPU drawing 12 W of 40 W has a share of 0.3 and passes, even
// if the GPU draws 25 W. Equal power readings, including two zeros, pass the second test.
bool cpuDominates(const TelemetrySample& sample) {
    return (sample.totalPowerW > 0 &&
            sample.cpuPowerW / sample.totalPowerW >= cpuDominantPowerShare) ||
           sample.gpuPowerW <= sample.cpuPowerW ||
           usableUtilization(sample.gpuUtilPct) + cpuDominantUtilLeadPct <=
               usableUtilization(sample.cpuUtilPct);
}

}  // namespace

std::string_view displayName(GPUPerformanceLimiter limiter) {
    switch (limiter) {
        case GPUPerformanceLimiter::none:
            return "None";
        case GPUPerformanceLimiter::publicConstraint:
            return "Public";
        case GPUPerformanceLimiter::cltm:
            return "CLTM";
        case GPUPerformanceLimiter::powerTarget:
            return "Power";
        case GPUPerformanceLimiter::hiddenBudget:
            return "Hidden";
    }
    // Reached only by a value that matches none of the cases; it gives an empty name.
    return {};
}

std::optional<double> GPUClockWindowAnalysis::clockRetentionPct() const {
    return retention(clockLossPct);
}

// A fraction of 1, absent without high-load samples: 3 constrained out of 12 give 0.25.
std::optional<double> GPUClockWindowAnalysis::constrainedHighLoadPct() const {
    return mean(static_cast<double>(constrainedHighLoadSampleCount), highLoadSampleCount);
}

std::optional<double> CPUClockWindowAnalysis::clockRetentionPct() const {
    return retention(clockLossPct);
}

PeakPerformanceDomainSelection selectPeakPerformanceDomain(const CPUClockWindowAnalysis& cpu,
                                                           const GPUClockWindowAnalysis& gpu) {
    // An analysis that stopped before judging has no loss figure, so its domain is left out here
    // without a separate readiness check.
    const bool cpuUsable = cpu.highLoadSampleCount >= 1 && cpu.clockLossPct.has_value();
    const bool gpuUsable = gpu.highLoadSampleCount >= 1 && gpu.clockLossPct.has_value();
    if (cpuUsable && gpuUsable) {
        return PeakPerformanceDomainSelection::combined;
    }
    if (cpuUsable) {
        return PeakPerformanceDomainSelection::cpu;
    }
    if (gpuUsable) {
        return PeakPerformanceDomainSelection::gpu;
    }
    return PeakPerformanceDomainSelection::none;
}

namespace GPUClockWindowAnalyzer {

// Ties go to the earlier parameter, so the more directly observed cause wins over the inferred
// hidden budget: counts of 2, 5, 5 and 1 give cltm.
GPUPerformanceLimiter likelyLimiter(std::int64_t publicConstraintSampleCount,
                                    std::int64_t cltmConstraintSampleCount,
                                    std::int64_t powerTargetConstraintSampleCount,
                                    std::int64_t hiddenBudgetConstraintSampleCount) {
    const std::int64_t largest =
        std::max({publicConstraintSampleCount, cltmConstraintSampleCount,
                  powerTargetConstraintSampleCount, hiddenBudgetConstraintSampleCount});
    if (largest < 1) {
        return GPUPerformanceLimiter::none;
    }
    if (publicConstraintSampleCount == largest) {
        return GPUPerformanceLimiter::publicConstraint;
    }
    if (cltmConstraintSampleCount == largest) {
        return GPUPerformanceLimiter::cltm;
    }
    if (powerTargetConstraintSampleCount == largest) {
        return GPUPerformanceLimiter::powerTarget;
    }
    return GPUPerformanceLimiter::hiddenBudget;
}

GPUClockWindowAnalysis analyze(const std::vector<TelemetrySample>& samples,
                               const ClosedDateRange& window,
                               const GPUClockWindowAnalysisConfig& config,
                               std::int64_t activeProcessors) {
    const auto kept = keptSamples(samples, window);
    if (kept.empty()) {
        return {};
    }
    GPUClockWindowAnalysis result;
    result.gpuGrantedStateTrustVerdict = config.gpuGrantedStateTrustVerdict;
    // Without a ready calibration and a usable learned clock there is nothing to measure against,
    // so only the verdict and the visible count are reported.
    if (!config.gpuReadyForJudgment || !usableLearnedClock(config.learnedGPUHighQualifiedMHz)) {
        result.visibleSampleCount = visibleCount(kept, window);
        return result;
    }
    const double learnedMHz = *config.learnedGPUHighQualifiedMHz;

    double lossSum = 0;
    LimiterCounts limiters;
    StateSums states;
    const auto judgedClock = [](const TelemetrySample& sample) -> std::optional<double> {
        if (HardwareCapabilityQualification::qualifiesGPUForClockJudgment(sample)) {
            return sample.gpuFreqMHz;
        }
        return std::nullopt;
    };
    // Updates the result, the loss sum and the limiter totals through its captures, once for each
    // sample that passes the checks below. A sample that fails them leaves these totals alone,
    // though its clock stays in the rolling reference.
    const auto judge = [&](const TelemetrySample& sample, double clock,
                           const RollingReference& rolling) {
        // A burst is judged only once it has lasted a few samples, so its
        // first, still-ramping clocks are not taken for throttling.
        if (static_cast<std::int64_t>(rolling.count()) <
            HardwareCapabilityQualification::gpuJudgmentDwellSamples) {
            return false;
        }
        // With a learned clock of 1400 MHz, a recent judged 1450 MHz and a current 1300 MHz, the
        // reference is 1450 and the loss 150 / 1450, about 0.10.
        const double reference = rolling.reference(learnedMHz);
        if (!(reference > 0) || !HardwareCapabilityQualification::gpuHasCredibleThrottleDemand(
                                    sample, activeProcessors)) {
            return false;
        }
        ++result.highLoadSampleCount;
        result.mostRecentHighLoadSampleDate = sample.timestamp;
        lossSum += clockLoss(reference, clock);
        // This test knows nothing of load; the qualification and demand checks passed so far are
        // what make a low clock meaningful here.
        const bool confirmed =
            GPUClockThrottleSignal::isThrottled(clock, reference, config.strictFloorRatio);
        if (confirmed) {
            ++result.confirmedThrottleSampleCount;
        }
        // Called for each high-load sample, throttled or not, because a limiter can be active
        // while the clock still holds above its floor.
        if (accountLimiters(sample, confirmed, config.gpuGrantedStateTrustVerdict, activeProcessors,
                            limiters, states)) {
            ++result.constrainedHighLoadSampleCount;
        }
        return confirmed;
    };
    const auto evaluations = evaluateKeptSamples(kept, window, judgedClock, judge);

    result.judgmentReady = true;
    result.throttleSpans = throttleSpans(evaluations, window);
    // Averaged over all high-load samples, not just the throttled ones, so samples at their
    // reference pull the loss towards 0.
    result.clockLossPct = mean(lossSum, result.highLoadSampleCount);
    result.visibleSampleCount = static_cast<std::int64_t>(evaluations.size());
    result.highLoadStateSampleCount = states.count;
    result.avgRequestedLevel = mean(states.requested, states.count);
    result.avgGrantedLevel = mean(states.granted, states.count);
    result.avgGrantDeficitLevel = mean(states.deficit, states.count);
    result.likelyLimiter = likelyLimiter(limiters.publicConstraint, limiters.cltm,
                                         limiters.powerTarget, limiters.hiddenBudget);
    return result;
}

}  // namespace GPUClockWindowAnalyzer

namespace CPUClockWindowAnalyzer {

// Follows the same walk as the GPU analysis, but has no dwell or separate demand check: the first
// qualifying sample in the window is already judged. It does not count limiters.
CPUClockWindowAnalysis analyze(const std::vector<TelemetrySample>& samples,
                               const ClosedDateRange& window,
                               const GPUClockWindowAnalysisConfig& config) {
    const auto kept = keptSamples(samples, window);
    if (kept.empty()) {
        return {};
    }
    CPUClockWindowAnalysis result;
    if (!config.cpuReadyForJudgment || !usableLearnedClock(config.learnedCPUHighQualifiedMHz)) {
        result.visibleSampleCount = visibleCount(kept, window);
        return result;
    }
    const double learnedMHz = *config.learnedCPUHighQualifiedMHz;

    double lossSum = 0;
    const auto judgedClock = [](const TelemetrySample& sample) -> std::optional<double> {
        if (HardwareCapabilityQualification::qualifiesCPUForClockJudgment(sample)) {
            return sample.pFreqMHz;
        }
        return std::nullopt;
    };
    const auto judge = [&](const TelemetrySample& sample, double clock,
                           const RollingReference& rolling) {
        const double reference = rolling.reference(learnedMHz);
        if (!(reference > 0)) {
            return false;
        }
        // Counted before the dominance test, so a clock held down while the GPU dominates still
        // adds to the loss figure, although it is not reported as a throttle.
        ++result.highLoadSampleCount;
        result.mostRecentHighLoadSampleDate = sample.timestamp;
        lossSum += clockLoss(reference, clock);
        // A CPU clock that drops while the GPU takes the power budget is the
        // GPU's doing, not a CPU throttle.
        return CPUClockThrottleSignal::isThrottled(clock, reference, sample.cpuUtilPct) &&
               cpuDominates(sample);
    };
    const auto evaluations = evaluateKeptSamples(kept, window, judgedClock, judge);

    result.judgmentReady = true;
    result.throttleSpans = throttleSpans(evaluations, window);
    result.clockLossPct = mean(lossSum, result.highLoadSampleCount);
    result.visibleSampleCount = static_cast<std::int64_t>(evaluations.size());
    return result;
}

}  // namespace CPUClockWindowAnalyzer

}  // namespace ordax
