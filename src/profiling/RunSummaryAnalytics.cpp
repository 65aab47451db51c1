/*
 * Condenses control events and samples into short texts and ratios. The band summaries sort values
 * into one of two four-band tables and print a share for each band, through shared helpers. Where
 * an event has to be judged against the machine's condition, it is paired with the sample nearest
 * in time, and that lookup needs at least one sample, so callers test for none first. The regime
 * classifier works only on totals computed beforehand, and its tests run in a fixed order in which
 * the first match decides.
 */
#include "profiling/RunSummaryAnalytics.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "learning/LearningTerms.hpp"
#include "learning/NearestSample.hpp"
#include "policy/ClockThrottleSignals.hpp"
#include "shared/NumberText.hpp"
#include "store/SampleRowFans.hpp"

namespace ordax::RunSummaryAnalytics {

namespace {

// A half-open range: neighbouring bands share a bound, and a value equal to it belongs to the
// upper one, so no value is counted twice.
struct Band {
    std::string_view label;
    double lower;
    double upper;  // excluded; the last band ends past 1 so that 1 itself falls in it

    // A NaN fails both comparisons and so lies in no band.
    bool holds(double value) const { return lower <= value && value < upper; }
};

using BandTable = std::array<Band, 4>;

// A risk of 0.34 is low and 0.35 moderate. Negative risks and those of 1.01 or more match nothing.
constexpr BandTable kRiskBands{{
    {"low", 0, 0.35},
    {"moderate", 0.35, 0.6},
    {"elevated", 0.6, 0.8},
    {"high", 0.8, 1.01},
}};

// Fractions arrive clamped to 0..1, so a fan driven beyond its allowed maximum lands in the last
// band instead of dropping out.
constexpr BandTable kFanFractionBands{{
    {"0-40%", 0, 0.4},
    {"40-70%", 0.4, 0.7},
    {"70-90%", 0.7, 0.9},
    {"90-100%", 0.9, 1.01},
}};

constexpr std::string_view kNoControlEvents = "no control events";
constexpr double kPinnedShareOfCap = 0.9;
// The limit itself is excluded: a run of exactly 180 seconds gets the full classification. It has
// to agree with the limit behind the summary's Validation Horizon line.
constexpr double kShortRunSeconds = 180;

std::optional<std::size_t> bandIndex(const BandTable& bands, double value) {
    for (std::size_t i = 0; i < bands.size(); ++i) {
        if (bands[i].holds(value)) {
            return i;
        }
    }
    return std::nullopt;
}

// "low 25.0% · moderate …": each band's label with its share in percent.
template <typename ShareOf>
std::string sharesText(const BandTable& bands, ShareOf shareOf) {
    // The callback receives a band's index and returns its share already in percent. Bands without
    // values are still printed, as 0.0%, so the text always has the same four parts.
    std::string text;
    for (std::size_t i = 0; i < bands.size(); ++i) {
        if (i > 0) {
            text += kSeparator;
        }
        text += fmt::format("{} {}%", bands[i].label, fixedText(shareOf(i), 1));
    }
    return text;
}

// Each band's share of all the values, values outside every band included.
std::string bandText(const std::vector<double>& values, const BandTable& bands) {
    // Sized like the band tables; a fifth band would need this and the counters in the droop
    // summary enlarged as well. Risks 0.1, 0.5, 0.9 and 2.0 give 25.0%, 25.0%, 0.0% and 25.0%,
    // which add up to 75 because the last one is in no band.
    std::array<std::size_t, 4> counts{};
    for (const double value : values) {
        if (const auto band = bandIndex(bands, value)) {
            ++counts[*band];
        }
    }
    return sharesText(bands, [&](std::size_t i) { return percent(counts[i], values.size()); });
}

// The faster of the two fans stands for the event, so one fan at its limit is enough to count as
// driven hard.
double largerApplied(const ControlEventRow& event) {
    return std::max(event.appliedRPM0, event.appliedRPM1);
}

// The larger fan command against the fans' allowed maximum, clamped to 0..1.
double fanFraction(const ControlEventRow& event, double physicalMax, double quietCapRatio) {
    // With a maximum of 6000, a quiet ratio of 0.5 and 2400 applied, a quiet mode gives 2400 /
    // 3000 = 0.8 and another mode 0.4.
    const double allowed = isQuietLike(event.mode) ? physicalMax * quietCapRatio : physicalMax;
    // Keeps the division defined when a tiny or zero cap ratio leaves almost nothing allowed.
    const double denominator = allowed < 1 ? 1 : allowed;
    return std::clamp(largerApplied(event) / denominator, 0.0, 1.0);
}

const PersistedSampleRow& nearestSample(const std::vector<PersistedSampleRow>& samples,
                                        const ControlEventRow& event) {
    // The index is dereferenced unchecked, so samples must not be empty.
    return samples[*nearestSampleIndex(samples, event.ts)];
}

// The physical maximum of the event's nearest sample, from its fans decoded already when given.
double nearestPhysicalMax(const std::vector<PersistedSampleRow>& samples,
                          const ControlEventRow& event,
                          const SampleRowFans::RunFanSamples* runFans) {
    // One index serves both sources, so the decoded fans need one entry per sample in the same
    // order.
    const std::size_t index = *nearestSampleIndex(samples, event.ts);
    return runFans != nullptr ? SampleRowFans::physicalMaxRPM((*runFans)[index])
                              : SampleRowFans::physicalMaxRPM(samples[index]);
}

}  // namespace

std::string summarizeRiskBands(const std::vector<double>& risks) {
    // Without this test an empty list would print 0.0% for each band, as if risks had been
    // measured.
    if (risks.empty()) {
        return std::string(kNoControlEvents);
    }
    return bandText(risks, kRiskBands);
}

std::string summarizeFanFractionBands(const std::vector<ControlEventRow>& controlEvents,
                                      const std::vector<PersistedSampleRow>& samples,
                                      double quietCapRatio,
                                      const SampleRowFans::RunFanSamples* runFans) {
    if (controlEvents.empty()) {
        return std::string(kNoControlEvents);
    }
    std::vector<double> fractions;
    if (!samples.empty()) {
        for (const ControlEventRow& event : controlEvents) {
            const double physicalMax = nearestPhysicalMax(samples, event, runFans);
            // Events without a known fan maximum are left out of the divisor too: if 4 of 10 lack
            // one, the shares are of the remaining 6.
            if (physicalMax > 0) {
                fractions.push_back(fanFraction(event, physicalMax, quietCapRatio));
            }
        }
    }
    // Reached both when there are no samples and when none of the matched ones has a fan maximum.
    if (fractions.empty()) {
        return "no fan fractions";
    }
    return bandText(fractions, kFanFractionBands);
}

std::string summarizeDroopIncidenceByRisk(const std::vector<ControlEventRow>& controlEvents,
                                          const std::vector<PersistedSampleRow>& samples,
                                          const LearnedModel& baselineModel) {
    if (controlEvents.empty()) {
        return std::string(kNoControlEvents);
    }
    // Events are counted per band because each band has its own divisor here. The printed shares
    // are therefore independent and need not add up to 100.
    std::array<std::size_t, 4> events{};
    std::array<std::size_t, 4> droops{};
    for (const ControlEventRow& event : controlEvents) {
        const auto band = bandIndex(kRiskBands, event.risk);
        // Testing for samples here also protects the lookup below. With no samples the counters
        // stay 0 and each band reads 0.0%.
        if (!band || samples.empty()) {
            continue;
        }
        const PersistedSampleRow& sample = nearestSample(samples, event);
        ++events[*band];
        // Each clock's drop from its baseline is passed along with the utilisation of the same
        // processor, CPU first and GPU second in both pairs.
        const double droop = DroopSignal::peakAlignedDroop(
            LearningTerms::clockDrop(baselineModel.baselinePFreqMHz, sample.pFreq),
            LearningTerms::clockDrop(baselineModel.baselineGPUFreqMHz, sample.gpuFreq),
            sample.cpuUtil, sample.gpuUtil);
        if (droop >= DroopSignal::significantDroopThreshold) {
            ++droops[*band];
        }
    }
    // One droop among 4 events of a band prints 25.0%; a band without events prints 0.0%, since
    // percent accepts a total of 0.
    return sharesText(kRiskBands, [&](std::size_t i) { return percent(droops[i], events[i]); });
}

double quietPinningIndicator(const std::vector<ControlEventRow>& controlEvents,
                             const std::vector<PersistedSampleRow>& samples,
                             double warningThreshold, double quietCapRatio,
                             const SampleRowFans::RunFanSamples* runFans) {
    if (controlEvents.empty() || samples.empty()) {
        return 0;
    }
    std::size_t eligible = 0;
    std::size_t pinned = 0;
    for (const ControlEventRow& event : controlEvents) {
        // The negated comparison also skips a NaN risk, which a plain "at or above the threshold"
        // test would let through.
        if (!isQuietLike(event.mode) || !(event.risk < warningThreshold)) {
            continue;
        }
        const double physicalMax = nearestPhysicalMax(samples, event, runFans);
        if (!(physicalMax > 0)) {
            continue;
        }
        // Counted only after the mode, risk and fan maximum tests, so events that cannot be judged
        // do not dilute the share.
        ++eligible;
        const double cap = physicalMax * quietCapRatio;
        // A maximum of 6000 and a ratio of 0.5 give a cap of 3000 and a threshold of 2700. A cap
        // below 1 is treated as 1; otherwise a ratio of 0 would make the threshold 0 and count
        // stopped fans as pinned.
        const double threshold = cap < 1 ? kPinnedShareOfCap : kPinnedShareOfCap * cap;
        if (largerApplied(event) >= threshold) {
            ++pinned;
        }
    }
    return eligible == 0 ? 0 : static_cast<double>(pinned) / static_cast<double>(eligible);
}

std::string classifyPhysicalRegime(double duration, std::int64_t gpuClockThrottleEvents,
                                   std::int64_t confirmedThrottleSampleCount,
                                   std::int64_t highUtilSampleCount,
                                   std::int64_t thermalPressureEvents, std::int64_t freqDroopEvents,
                                   double performanceWarningPct, double maxHot,
                                   double learnedBoundary, double pinningIndicator) {
    // Comes first, so a short run is never given one of the durable classes, however strong its
    // symptoms; they only change the wording.
    if (duration < kShortRunSeconds) {
        if (gpuClockThrottleEvents > 0 || thermalPressureEvents > 0 || freqDroopEvents > 0) {
            return "Calibration probe with ceiling-band symptoms; too short for durable "
                   "validation";
        }
        return "Calibration probe; too short to classify the machine's durable ceiling band";
    }
    // A real division: with integers any count below the high-utilisation count would read as 0.
    const bool rareConfirmedSamples =
        highUtilSampleCount < 1 || static_cast<double>(confirmedThrottleSampleCount) /
                                           static_cast<double>(highUtilSampleCount) <=
                                       0.05;
    // Must precede the next test, which would claim any run with an episode. Two confirmed samples
    // among 40 under high load are exactly 0.05 and pass; among 39 they do not. With a learned
    // boundary of 95 the peak must also be below 89.
    if (gpuClockThrottleEvents == 1 && confirmedThrottleSampleCount <= 2 &&
        thermalPressureEvents == 0 && freqDroopEvents == 0 && rareConfirmedSamples &&
        performanceWarningPct == 0 && pinningIndicator < 0.35 && maxHot < learnedBoundary - 6) {
        return "Mostly preserved clocks with an isolated recovered GPU dip; not enough evidence "
               "for durable ceiling classification";
    }
    if (gpuClockThrottleEvents > 0) {
        return "Ceiling band: cooling could not preserve clocks on this contour";
    }
    // Any one sign is enough. With a boundary of 95 a peak of 93 qualifies, while 92 without other
    // signs falls through to the last text.
    if (thermalPressureEvents > 0 || freqDroopEvents > 0 || performanceWarningPct > 0 ||
        pinningIndicator >= 0.35 || maxHot >= learnedBoundary - 2) {
        return "Near-boundary band: compare only same-band pairs and judge by clock preservation";
    }
    return "Below-boundary reference band: useful baseline with limited ceiling pressure";
}

std::string fanControlBandingSummary(const std::optional<RunOutcomeExportRow>& runOutcome) {
    if (!runOutcome) {
        return "n/a";
    }
    // Both dominantBandPct and sameStepRatio are scaled by 100, so a stored 0.45 prints as 45.0%;
    // the index is printed as it is.
    return fmt::format("index {}{}dominant band {}%{}same-step {}%",
                       fixedText(runOutcome->bandingIndex, 3), kSeparator,
                       fixedText(runOutcome->dominantBandPct * 100, 1), kSeparator,
                       fixedText(runOutcome->sameStepRatio * 100, 1));
}

// The conversion to double comes before the division, as integers would give 0 for any count below
// the total. 1 of 4 gives 25.
double percent(std::size_t count, std::size_t total) {
    return total == 0 ? 0 : static_cast<double>(count) / static_cast<double>(total) * 100;
}

std::string formatMetric(std::optional<double> value, int decimals) {
    if (!value) {
        return "n/a";
    }
    // A count the formatter cannot take would make it throw; this never fails.
    constexpr int kMostDecimals = 17;
    // A negative count of decimals is treated as 0 and one above 17 as 17.
    return fixedText(*value, std::clamp(decimals, 0, kMostDecimals));
}

std::vector<ControlEventRow> eventsFlagged(const std::vector<ControlEventRow>& controlEvents,
                                           ControlEventFlag flag) {
    const std::string_view text = toString(flag);
    std::vector<ControlEventRow> events;
    // Copies each matching event once, even if it holds the flag twice. The flag's whole text must
    // be equal; a partial match does not count.
    std::copy_if(controlEvents.begin(), controlEvents.end(), std::back_inserter(events),
                 [&](const ControlEventRow& event) {
                     return std::find(event.flags.begin(), event.flags.end(), text) !=
                            event.flags.end();
                 });
    return events;
}

}  // namespace ordax::RunSummaryAnalytics
