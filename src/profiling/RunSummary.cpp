/*
 * Computes a run's figures from its samples and events and prints them as one text. Both public
 * entry points end in the same internal function, which differs only in whether fans and sample
 * texts come decoded or are read from the rows. It first splits the samples into overlapping views
 * (all rows, rows after settling, rows under high GPU load), then counts throttling, authority and
 * warnings, and passes those results to the regime classifier. The views hold references into the
 * caller's sample vector, so that vector must stay unchanged during the call. No state survives
 * between calls.
 */
#include "profiling/RunSummary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "learning/LearningStatistics.hpp"
#include "learning/LearningTerms.hpp"
#include "learning/StrictGPUClockFloor.hpp"
#include "profiling/Iso8601.hpp"
#include "profiling/RunSummaryAnalytics.hpp"
#include "shared/Defaults.hpp"
#include "shared/NumberText.hpp"
#include "shared/Statistics.hpp"

namespace ordax::RunSummary {

namespace {

using RowRefs = std::vector<std::reference_wrapper<const PersistedSampleRow>>;
using RunSummaryAnalytics::percent;

// Inclusive, so a row at exactly 95 counts as high load. The printed label says ">=95% Util" as
// literal text and has to be changed together with this value.
constexpr double kHighUtilGPUPct = 95;
// Measured from the run's start, not from the first sample. The "post-60" labels are literal text
// and do not follow this constant.
constexpr double kSettlingSeconds = 60;
// Picks the Validation Horizon wording, whose texts spell out 180s. The regime classifier holds
// its own 180 second limit; if the two differed, one summary could call a run sustained and a
// probe at once.
constexpr double kSustainedSeconds = 180;

// No rows have no mean: the summary shows the metric as missing, not as 0.
std::optional<double> mean(const RowRefs& rows, double (*value)(const PersistedSampleRow&)) {
    if (rows.empty()) {
        return std::nullopt;
    }
    std::vector<double> values;
    values.reserve(rows.size());
    for (const PersistedSampleRow& row : rows) {
        values.push_back(value(row));
    }
    return statistics::mean(values);
}

// Starting from no value instead of 0 keeps an empty set distinguishable and lets a set of only
// negative values give its true maximum.
std::optional<double> largest(const RowRefs& rows, double (*value)(const PersistedSampleRow&)) {
    std::optional<double> result;
    for (const PersistedSampleRow& row : rows) {
        if (!result || *result < value(row)) {
            result = value(row);
        }
    }
    return result;
}

// Starting from 0 here would make 0 the answer for any set of positive clocks, so the first row
// always sets the result.
std::optional<double> smallest(const RowRefs& rows, double (*value)(const PersistedSampleRow&)) {
    std::optional<double> result;
    for (const PersistedSampleRow& row : rows) {
        if (!result || value(row) < *result) {
            result = value(row);
        }
    }
    return result;
}

// This and the next two are plain functions so that they can be passed as the function pointer
// that mean, largest and smallest take.
double hot(const PersistedSampleRow& row) {
    return LearningTerms::hotTemperature(row);
}
double power(const PersistedSampleRow& row) {
    return row.totalPower;
}
double gpuClock(const PersistedSampleRow& row) {
    return row.gpuFreq;
}

// Rows with a clock of 0 are dropped even at full load, since a single one would pull the printed
// clock floor down to 0. At 95% and 1200 MHz a row is kept; at 99% and 0 MHz it is not.
RowRefs highUtilisation(const RowRefs& rows) {
    RowRefs result;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(result),
                 [](const PersistedSampleRow& row) {
                     return row.gpuUtil >= kHighUtilGPUPct && row.gpuFreq > 0;
                 });
    return result;
}

// The largest reported GPU maximum above 0 among the rows.
std::optional<double> largestReportedGPUMax(const RowRefs& rows) {
    std::optional<double> result;
    for (const PersistedSampleRow& row : rows) {
        if (row.gpuMaxFreq > 0 && (!result || *result < row.gpuMaxFreq)) {
            result = row.gpuMaxFreq;
        }
    }
    return result;
}

// Gives figures that may be missing one form: two decimals, or "n/a" when there is no value.
std::string metric(std::optional<double> value) {
    return RunSummaryAnalytics::formatMetric(value, 2);
}

// Truncated; bounded so that a damaged end time cannot overflow the count.
std::int64_t wholeSeconds(double seconds) {
    // Far below the 64-bit limit of about 9.2e18, because converting a double that does not fit
    // the integer type is undefined behaviour. 59.9 becomes 59.
    constexpr double kLongest = 1e15;
    return static_cast<std::int64_t>(std::min(seconds, kLongest));
}

// The summary; what the samples' texts say comes from `decoded` when given, else from the rows.
std::string summary(const Input& input, const DecodedSampleRows* decoded) {
    // The view built from this below refers to its elements, so nothing here may copy or reorder
    // the samples.
    const auto& samples = input.samples;
    // Null tells the analytics functions to work out the fans from the sample rows themselves.
    const SampleRowFans::RunFanSamples* runFans = decoded != nullptr ? &decoded->fans : nullptr;
    const auto& model = input.model;
    // Sample timestamps are compared with this value directly, so it has to be in the same Unix
    // seconds as they are.
    const double startedAt = unixSeconds(input.run.startedAt);
    const double elapsed = referenceSeconds(input.endedAt) - referenceSeconds(input.run.startedAt);
    // An end before the start counts as 0 seconds. Written as a test for greater than 0, it also
    // turns a NaN into 0.
    const double duration = elapsed > 0 ? elapsed : 0;

    const RowRefs all(samples.begin(), samples.end());
    RowRefs post60;
    std::copy_if(
        all.begin(), all.end(), std::back_inserter(post60),
        [&](const PersistedSampleRow& row) { return row.ts >= startedAt + kSettlingSeconds; });
    // A run with no sample past the first minute uses all its rows, so its post-60 figures repeat
    // the full window instead of reading "n/a". With no samples at all both views stay empty.
    if (post60.empty()) {
        post60 = all;
    }
    // The percentile function takes plain numbers, not row references, hence this separate list.
    std::vector<double> post60Power;
    for (const PersistedSampleRow& row : post60) {
        post60Power.push_back(row.totalPower);
    }

    // Each comparison adds 0 or 1. An event of another type raises none of the three, yet still
    // counts in the "Throttle Events Logged" total.
    std::int64_t thermalPressure = 0;
    std::int64_t freqDroop = 0;
    std::int64_t burstRamp = 0;
    for (const ThrottleRow& event : input.throttleEvents) {
        thermalPressure += event.type == "thermal_pressure";
        freqDroop += event.type == "freq_droop";
        burstRamp += event.type == "burst_ramp";
    }

    // Both branches pass the same model, calibration and floor ratio and differ only in where the
    // samples' decoded texts come from, so a new argument belongs in both.
    const std::vector<bool> flags =
        decoded != nullptr
            ? StrictGPUClockFloor::gpuClockThrottleFlags(samples, decoded->samples, model,
                                                         input.hardwareCapabilityCalibration,
                                                         input.strictGPUClockFloorRatio)
            : StrictGPUClockFloor::gpuClockThrottleFlags(samples, model,
                                                         input.hardwareCapabilityCalibration,
                                                         input.strictGPUClockFloorRatio);
    // An episode starts at a flagged sample whose predecessor is not flagged. Flags 0 1 1 0 1 give
    // 3 confirmed samples and 2 episodes.
    std::int64_t confirmedSamples = 0;
    std::int64_t episodes = 0;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        confirmedSamples += flags[i];
        episodes += flags[i] && (i == 0 || !flags[i - 1]);
    }

    const RowRefs highUtil = highUtilisation(all);
    const RowRefs post60HighUtil = highUtilisation(post60);
    // Stays empty, and prints "n/a", when no row is under high load. Otherwise the first source
    // with a value wins: the reported maximum after settling, then over the whole run, then the
    // larger of the fastest clock seen and the model's baseline. With no reported maximum, a
    // fastest clock of 1300 and a baseline of 1400 give 1400.
    std::optional<double> gpuReference;
    if (!highUtil.empty()) {
        gpuReference = largestReportedGPUMax(post60HighUtil);
        if (!gpuReference) {
            gpuReference = largestReportedGPUMax(highUtil);
        }
        if (!gpuReference) {
            gpuReference = std::max(largest(all, gpuClock).value_or(0), model.baselineGPUFreqMHz);
        }
    }

    std::vector<double> risks;
    for (const ControlEventRow& event : input.controlEvents) {
        risks.push_back(event.risk);
    }
    // Takes the percentile as a fraction, 0.1 for P10. Without a result it prints 0.000, where the
    // power percentiles print "n/a".
    const auto riskPercentile = [&risks](double p) {
        return fixedText(statistics::positivePercentile(risks, p).value_or(0), 3);
    };

    // A stored outcome takes precedence over recomputing. The fallback uses the warning threshold
    // of the default adaptive model but the fan cap ratio of this run's own model. Either way the
    // value is a fraction and is scaled to percent only when printed.
    const double pinning = input.runOutcome ? input.runOutcome->pinningIndicator
                                            : RunSummaryAnalytics::quietPinningIndicator(
                                                  input.controlEvents, samples,
                                                  Defaults::defaultAdaptiveModel().warningThreshold,
                                                  model.quietFanCapRatio, runFans);

    std::size_t systemAuthority = 0;
    std::size_t ownAuthority = 0;
    std::size_t publicConstraint = 0;
    std::size_t performanceWarning = 0;
    for (const PersistedSampleRow& row : samples) {
        systemAuthority += row.controlAuthority == toString(ControlAuthorityState::system);
        ownAuthority += row.controlAuthority == toString(ControlAuthorityState::ordax);
        publicConstraint += row.systemConstraintActive();
        // A row counts only when the warning is supported and its code is not 0; a missing code is
        // taken as 0.
        performanceWarning +=
            row.performanceWarningSupported && row.performanceWarningCode.value_or(0) != 0;
    }
    // Only rows held by one of the two authorities form the total, so 30 system, 10 own and 60
    // other rows give 75.0% and 25.0%. With neither present the total is 1 and both shares are 0.
    const std::size_t authorityTotal = std::max<std::size_t>(systemAuthority + ownAuthority, 1);
    const double performanceWarningPct = percent(performanceWarning, samples.size());

    const std::size_t observedTicks =
        RunSummaryAnalytics::eventsFlagged(input.controlEvents,
                                           ControlEventFlag::performanceWarningObserved)
            .size();
    const std::size_t counterfactualTicks =
        RunSummaryAnalytics::eventsFlagged(input.controlEvents,
                                           ControlEventFlag::performanceWarningCounterfactual)
            .size();

    // Without samples the peak is 0, both in the printed line and in the classifier's boundary
    // tests.
    const double peakHot = largest(all, hot).value_or(0);
    // Many neighbouring arguments are plain numbers, so the compiler will not notice a swap.
    // Episodes come before confirmed samples, and the warning share is 0 to 100 while pinning is 0
    // to 1.
    const std::string regime = RunSummaryAnalytics::classifyPhysicalRegime(
        duration, episodes, confirmedSamples, static_cast<std::int64_t>(highUtil.size()),
        thermalPressure, freqDroop, performanceWarningPct, peakHot, model.learnedThrottleTempC,
        pinning);

    const std::string_view s = RunSummaryAnalytics::kSeparator;
    // Array order is print order, and the empty strings become the blank lines around headings.
    // Full-window power and peak temperature print 0.00 without samples, while the figures that go
    // through metric print "n/a". The fan cost score is 0 when there is no run outcome.
    const std::string lines[] = {
        "# Profiling Summary",
        "",
        runIDLine(input.run.id),
        fmt::format("- Scenario: {}", toString(input.run.scenario)),
        fmt::format("- Mode: {}", displayName(input.run.mode)),
        "- Model: " + input.run.modelID,
        "- Model Source: " + input.run.modelSource,
        "- Started: " + Iso8601::wholeSeconds(input.run.startedAt),
        "- Ended: " + Iso8601::wholeSeconds(input.endedAt),
        fmt::format("- Duration (s): {}", wholeSeconds(duration)),
        "- Notes: " + (input.run.notes.empty() ? std::string("(none)") : input.run.notes),
        "",
        "## Physical Regime",
        "",
        fmt::format("- Samples: {}", samples.size()),
        fmt::format("- Validation Horizon: {}",
                    duration < kSustainedSeconds
                        ? "Calibration probe (<180s; too short for durable thermal "
                          "classification)"
                        : "Sustained validation (>=180s)"),
        "- Regime Classification: " + regime,
        fmt::format("- Sustained Power Band (W): full-window avg {}{}post-60 avg {}{}post-60 "
                    "P10/P50/P90 {} / {} / {}",
                    fixedText(mean(all, power).value_or(0), 2), s, metric(mean(post60, power)), s,
                    metric(statistics::positivePercentile(post60Power, 0.1)),
                    metric(statistics::positivePercentile(post60Power, 0.5)),
                    metric(statistics::positivePercentile(post60Power, 0.9))),
        fmt::format("- Hot Temp (C): peak {}{}post-60 avg {}{}post-60 peak {}",
                    fixedText(peakHot, 2), s, metric(mean(post60, hot)), s,
                    metric(largest(post60, hot))),
        fmt::format("- GPU Clock at >=95% Util (MHz): ref {}{}full-window avg/floor {} / {}{}"
                    "post-60 avg/floor {} / {}",
                    metric(gpuReference), s, metric(mean(highUtil, gpuClock)),
                    metric(smallest(highUtil, gpuClock)), s, metric(mean(post60HighUtil, gpuClock)),
                    metric(smallest(post60HighUtil, gpuClock))),
        fmt::format("- Throttle Evidence: confirmed GPU clock throttle {}{}thermal pressure {}{}"
                    "frequency droop {}{}burst ramp {}",
                    episodes, s, thermalPressure, s, freqDroop, s, burstRamp),
        fmt::format("- Cooling Cost: authority share System {}%{}Ordax {}%{}fan time-in-band {}{}"
                    "fan pinning {}%{}fan cost score {}",
                    fixedText(percent(systemAuthority, authorityTotal), 1), s,
                    fixedText(percent(ownAuthority, authorityTotal), 1), s,
                    RunSummaryAnalytics::summarizeFanFractionBands(input.controlEvents, samples,
                                                                   model.quietFanCapRatio, runFans),
                    s, fixedText(pinning * 100, 1), s,
                    fixedText(input.runOutcome ? input.runOutcome->fanCost : 0, 3)),
        "",
        "## Control Diagnostics",
        "",
        fmt::format("- Risk Deciles: P10 {}{}P50 {}{}P90 {}", riskPercentile(0.1), s,
                    riskPercentile(0.5), s, riskPercentile(0.9)),
        "- Risk Time-In-Band: " + RunSummaryAnalytics::summarizeRiskBands(risks),
        "- Droop Incidence by Risk Band: " +
            RunSummaryAnalytics::summarizeDroopIncidenceByRisk(input.controlEvents, samples, model),
        "- Fan Control Banding: " + RunSummaryAnalytics::fanControlBandingSummary(input.runOutcome),
        fmt::format("- Public Constraint Active: {} samples ({}%)", publicConstraint,
                    fixedText(percent(publicConstraint, samples.size()), 1)),
        fmt::format("- Performance Warning Active: {} samples ({}%)", performanceWarning,
                    fixedText(performanceWarningPct, 1)),
        fmt::format("- Performance Warning Observed Control Ticks: {}", observedTicks),
        fmt::format("- Performance Warning Counterfactual Ticks: {}", counterfactualTicks),
        fmt::format("- Throttle Events Logged: {}", input.throttleEvents.size()),
        "",
        "## Learned Model Snapshot",
        "",
        "- learnedThrottleTempC: " + fixedText(model.learnedThrottleTempC, 2),
        "- quietTempTargetC: " + fixedText(model.quietTempTargetC, 2),
        "- performanceTempTargetC: " + fixedText(model.performanceTempTargetC, 2),
        "- baselineEFreqMHz: " + fixedText(model.baselineEFreqMHz, 2),
        "- baselinePFreqMHz: " + fixedText(model.baselinePFreqMHz, 2),
        "- baselineGPUFreqMHz: " + fixedText(model.baselineGPUFreqMHz, 2),
        "- fanResponseLagMs: " + fixedText(model.fanResponseLagMs, 2),
    };
    // Stops the build when a line is added or removed without updating the count. Only the array's
    // type is needed, so this works although the strings are made at run time.
    static_assert(std::size(lines) == 44);

    std::string text;
    for (const std::string& line : lines) {
        // Compares addresses to recognise the first element, so the line feed goes between lines
        // and never after the last. The loop must keep taking elements by reference; a copy would
        // have another address.
        if (&line != lines) {
            text += '\n';
        }
        text += line;
    }
    return text;
}

}  // namespace

// Carries no line feed of its own; the join in the summary adds it. Run 7 gives "- Run ID: 7".
std::string runIDLine(std::int64_t runID) {
    return fmt::format("- Run ID: {}", runID);
}

std::string build(const Input& input) {
    return summary(input, nullptr);
}

// The decoded data must match input.samples index for index, because fans are looked up by the
// position of the sample.
std::string build(const Input& input, const DecodedSampleRows& decoded) {
    return summary(input, &decoded);
}

}  // namespace ordax::RunSummary
