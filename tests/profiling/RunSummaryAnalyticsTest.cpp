/*
 * Checks the functions that turn a run's control events and samples into summary texts and
 * figures: shares per risk band and fan band, droop incidence, quiet-mode pinning, the thermal
 * regime and plain number formatting. Two builders make minimal event and sample rows, and the
 * tests hand them straight to the function under test. Where an event needs a fan maximum or a
 * clock, it takes them from the sample nearest in time, so the timestamps of a case are part of
 * its input. Many cases sit on or right beside a threshold, so a changed comparison shows up as a
 * different text.
 */
#include "profiling/RunSummaryAnalytics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ordax {
namespace {

using namespace RunSummaryAnalytics;

// Builds an event that commands fan 0 only, unless a case passes a second speed. Flags and other
// fields keep their defaults, so tests that need them set them afterwards.
ControlEventRow event(double ts, ControlMode mode, double risk, double rpm0, double rpm1 = 0) {
    ControlEventRow row;
    row.ts = ts;
    row.mode = mode;
    row.risk = risk;
    row.appliedRPM0 = rpm0;
    row.appliedRPM1 = rpm1;
    return row;
}

// A sample whose only fan reading is a maximum of `fanMax` RPM (none for 0).
PersistedSampleRow sample(double ts, double fanMax) {
    PersistedSampleRow row;
    row.ts = ts;
    row.fan0MaxRPM = fanMax;
    return row;
}

// A risk on a boundary belongs to the band above it: 0.35 is moderate, 0.6 elevated and 0.8 high,
// while 1.0 still counts as high. Risks outside 0 to 1 get no band but stay in the divisor, so of
// -0.1, 1.2 and 0.2 only the last is banded and low reads 1/3 = 33.3%. The four shares therefore
// need not add up to 100.
TEST(RunSummaryAnalytics, RiskBandsPutBoundariesInTheBandAboveAndCountStrayRisksInTheDivisor) {
    const struct {
        std::vector<double> risks;
        std::string text;
    } cases[] = {
        {{0.1, 0.5, 0.7, 0.9}, "low 25.0% · moderate 25.0% · elevated 25.0% · high 25.0%"},
        {{0.35, 0.6, 0.8, 1.0}, "low 0.0% · moderate 25.0% · elevated 25.0% · high 50.0%"},
        {{-0.1, 1.2, 0.2}, "low 33.3% · moderate 0.0% · elevated 0.0% · high 0.0%"},
        {{0, 0, 0}, "low 100.0% · moderate 0.0% · elevated 0.0% · high 0.0%"},
        {{}, "no control events"},
    };
    for (const auto& c : cases) {
        // The risks are printed on failure because the cases carry no names.
        EXPECT_EQ(summarizeRiskBands(c.risks), c.text) << ::testing::PrintToString(c.risks);
    }
}

// In the quiet modes the fraction is the command over 0.75 of the fan maximum; in the other modes
// it is the command over the full maximum. The result is clamped to the range 0 to 1 before
// banding, so 9000 of 4000 RPM, or 2.25, is counted in the last band instead of dropping out of
// the shares.
TEST(RunSummaryAnalytics, FanFractionsAreTakenAgainstTheQuietCapInQuietModesOnly) {
    // All the single events below are stamped 100 as well, so this one sample supplies the maximum
    // of 4000 RPM for each case.
    const std::vector<PersistedSampleRow> samples{sample(100, 4000)};
    const struct {
        ControlEventRow event;
        std::string text;
    } cases[] = {
        // 2000 / (4000 × 0.75) ≈ 0.667
        {event(100, ControlMode::quiet, 0.2, 2000, 1800),
         "0-40% 0.0% · 40-70% 100.0% · 70-90% 0.0% · 90-100% 0.0%"},
        {event(100, ControlMode::quietHybrid, 0.2, 1800, 2000),
         "0-40% 0.0% · 40-70% 100.0% · 70-90% 0.0% · 90-100% 0.0%"},
        // 2000 / 4000 = 0.5
        {event(100, ControlMode::performance, 0.2, 2000, 1800),
         "0-40% 0.0% · 40-70% 100.0% · 70-90% 0.0% · 90-100% 0.0%"},
        // Exactly 1 falls into the last band; above the maximum clamps to 1.
        {event(100, ControlMode::performance, 0.2, 4000),
         "0-40% 0.0% · 40-70% 0.0% · 70-90% 0.0% · 90-100% 100.0%"},
        {event(100, ControlMode::systemAuto, 0.2, 9000),
         "0-40% 0.0% · 40-70% 0.0% · 70-90% 0.0% · 90-100% 100.0%"},
        // A negative command clamps to 0.
        {event(100, ControlMode::quiet, 0.2, -50),
         "0-40% 100.0% · 40-70% 0.0% · 70-90% 0.0% · 90-100% 0.0%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(summarizeFanFractionBands({c.event}, samples, 0.75), c.text)
            << toString(c.event.mode) << " " << c.event.appliedRPM0;
    }
    // Shares over several events; the sample nearest each event is used.
    const std::vector<PersistedSampleRow> two{sample(0, 4000), sample(10, 1000)};
    // The event at 1 takes the sample at 0: 1000 / 4000 = 0.25. The events at 9 and 11 take the
    // sample at 10: 1000 / 1000 = 1 and 800 / 1000 = 0.8. Each fraction lands in a different band,
    // hence three shares of 33.3%.
    EXPECT_EQ(summarizeFanFractionBands({event(1, ControlMode::performance, 0.2, 1000),
                                         event(9, ControlMode::performance, 0.2, 1000),
                                         event(11, ControlMode::performance, 0.2, 800)},
                                        two, 0.75),
              "0-40% 33.3% · 40-70% 0.0% · 70-90% 33.3% · 90-100% 33.3%");
}

// The divisor is kept at 1 RPM or more, so a tiny maximum cannot blow the fraction up. Here the
// quiet cap would be 0.5 × 0.75 = 0.375 RPM, and 1 is used in its place.
TEST(RunSummaryAnalytics, TinyFanMaximumDividesByOneRevolution) {
    const std::vector<PersistedSampleRow> samples{sample(0, 0.5)};
    EXPECT_EQ(summarizeFanFractionBands({event(0, ControlMode::quiet, 0.1, 1)}, samples, 0.75),
              "0-40% 0.0% · 40-70% 0.0% · 70-90% 0.0% · 90-100% 100.0%");
    // This case shows the lower limit at work: 0.5 / 1 = 0.5 falls into 40-70%, whereas 0.5 /
    // 0.375 would be above 1 and clamp into the last band.
    EXPECT_EQ(summarizeFanFractionBands({event(0, ControlMode::quiet, 0.1, 0.5)}, samples, 0.75),
              "0-40% 0.0% · 40-70% 100.0% · 70-90% 0.0% · 90-100% 0.0%");
}

// Separates two kinds of emptiness. Without events the text functions answer "no control events",
// even if samples exist. With events but no usable sample, the fan bands have a text of their own,
// the droop bands read zero, and the pinning indicator is 0 in both situations.
TEST(RunSummaryAnalytics, EventsWithoutUsableSamplesGiveTheirOwnTexts) {
    const std::vector<ControlEventRow> events{event(0, ControlMode::quiet, 0.2, 2000),
                                              event(1, ControlMode::quiet, 0.9, 2000)};
    EXPECT_EQ(summarizeFanFractionBands(events, {}, 0.75), "no fan fractions");
    EXPECT_EQ(summarizeFanFractionBands(events, {sample(0, 0)}, 0.75), "no fan fractions")
        << "a sample without a fan maximum";
    // The events do fall into the low and high bands, but with no sample to compare they count as
    // not drooping, so the result is a line of zeros and not a "no data" text.
    EXPECT_EQ(summarizeDroopIncidenceByRisk(events, {}, LearnedModel{}),
              "low 0.0% · moderate 0.0% · elevated 0.0% · high 0.0%");
    EXPECT_EQ(quietPinningIndicator(events, {}, 0.5, 0.75), 0);

    EXPECT_EQ(summarizeFanFractionBands({}, {sample(0, 4000)}, 0.75), "no control events");
    EXPECT_EQ(summarizeDroopIncidenceByRisk({}, {sample(0, 4000)}, LearnedModel{}),
              "no control events");
    EXPECT_EQ(quietPinningIndicator({}, {sample(0, 4000)}, 0.5, 0.75), 0);
}

// Fixes how ties are broken, because a summary would otherwise depend on how the search walks the
// list. The pairs of samples differ only in which one carries a fan maximum, so the text reveals
// which one was picked.
TEST(RunSummaryAnalytics, TheEarlierOfTwoEquallyNearSamplesIsUsed) {
    // The event at 10 lies 1 s from both; only the earlier one has a fan maximum.
    const std::vector<PersistedSampleRow> earlierHasFans{sample(9, 4000), sample(11, 0)};
    EXPECT_EQ(summarizeFanFractionBands({event(10, ControlMode::performance, 0.1, 4000)},
                                        earlierHasFans, 0.75),
              "0-40% 0.0% · 40-70% 0.0% · 70-90% 0.0% · 90-100% 100.0%");
    const std::vector<PersistedSampleRow> laterHasFans{sample(9, 0), sample(11, 4000)};
    // The earlier sample is chosen although it has no fan maximum, and the event is then dropped.
    // The lookup goes by time alone and does not move on to the next usable sample.
    EXPECT_EQ(summarizeFanFractionBands({event(10, ControlMode::performance, 0.1, 4000)},
                                        laterHasFans, 0.75),
              "no fan fractions");
    // Samples stamped alike: the first in the list.
    const std::vector<PersistedSampleRow> sameStamp{sample(5, 0), sample(9, 0), sample(9, 4000),
                                                    sample(20, 4000)};
    // Both samples at 9 are 1 s from the event. The first of them has no maximum, so picking the
    // second would give 100% in the last band.
    EXPECT_EQ(summarizeFanFractionBands({event(10, ControlMode::performance, 0.1, 4000)}, sameStamp,
                                        0.75),
              "no fan fractions");
}

// A droop needs both a clock well below its baseline and enough load to explain it. The same fall
// from 3000 to 2400 MHz, (3000 - 2400) / 3000 = 0.2, counts at 80% CPU utilisation and is ignored
// at 20%, where a low clock may just mean an idle machine.
TEST(RunSummaryAnalytics, DroopCountsOnlyWhenTheLoadCarriesIt) {
    LearnedModel model;
    model.baselinePFreqMHz = 3000;
    model.baselineGPUFreqMHz = 1400;
    // The GPU clock equals its baseline, so only the CPU side can produce a droop. The timestamp
    // is left alone here and set later where two samples must be told apart.
    const auto droopSample = [](double cpuUtil) {
        PersistedSampleRow row;
        row.pFreq = 2400;  // a 0.2 drop
        row.gpuFreq = 1400;
        row.cpuUtil = cpuUtil;
        return row;
    };
    const std::vector<ControlEventRow> events{event(0, ControlMode::quiet, 0.5, 0)};
    EXPECT_EQ(summarizeDroopIncidenceByRisk(events, {droopSample(80)}, model),
              "low 0.0% · moderate 100.0% · elevated 0.0% · high 0.0%");
    EXPECT_EQ(summarizeDroopIncidenceByRisk(events, {droopSample(20)}, model),
              "low 0.0% · moderate 0.0% · elevated 0.0% · high 0.0%");

    // Half the high-risk events droop; risks in no band are left out altogether.
    const std::vector<ControlEventRow> mixed{
        event(0, ControlMode::quiet, 0.9, 0), event(1, ControlMode::quiet, 0.95, 0),
        event(0, ControlMode::quiet, -0.2, 0), event(0, ControlMode::quiet, 1.01, 0)};
    std::vector<PersistedSampleRow> samples{droopSample(80), droopSample(20)};
    samples[0].ts = 0;
    samples[1].ts = 1;
    // The incidence is divided by the events of the band, not by all events. The risk 0.9 at 0
    // meets the loaded sample and droops, while 0.95 at 1 meets the idle one and does not: 1/2 =
    // 50%. The two stray risks also meet the drooping sample, yet change nothing.
    EXPECT_EQ(summarizeDroopIncidenceByRisk(mixed, samples, model),
              "low 0.0% · moderate 0.0% · elevated 0.0% · high 50.0%");
    // An event list holding only stray risks is not an empty list, so the text is zeros and not
    // "no control events".
    EXPECT_EQ(summarizeDroopIncidenceByRisk({event(0, ControlMode::quiet, 1.5, 0)}, samples, model),
              "low 0.0% · moderate 0.0% · elevated 0.0% · high 0.0%");
}

// The divisor of the drop is at least 1, so a model that has learned no baseline cannot cause a
// division by zero.
TEST(RunSummaryAnalytics, DroopAgainstAMissingBaselineDividesByOne) {
    // Baseline 0: the drop (0 − clock) / 1 is negative and counts as no droop.
    PersistedSampleRow row;
    row.pFreq = 2400;
    row.cpuUtil = 100;
    EXPECT_EQ(summarizeDroopIncidenceByRisk({event(0, ControlMode::quiet, 0.1, 0)}, {row},
                                            LearnedModel{}),
              "low 0.0% · moderate 0.0% · elevated 0.0% · high 0.0%");
    // Baseline 0.5 (below 1) and a clock of 0: drop 0.5 / 1, a droop.
    LearnedModel model;
    model.baselinePFreqMHz = 0.5;
    row.pFreq = 0;
    EXPECT_EQ(summarizeDroopIncidenceByRisk({event(0, ControlMode::quiet, 0.1, 0)}, {row}, model),
              "low 100.0% · moderate 0.0% · elevated 0.0% · high 0.0%");
}

// An event is eligible if its mode is quiet or quiet hybrid, its risk is below the given threshold
// and its sample has a fan maximum. It is pinned once either fan reaches 90% of the quiet cap:
// 4000 × 0.75 × 0.9 = 2700 RPM. The indicator is the pinned share of the eligible events.
TEST(RunSummaryAnalytics, PinningCountsLowRiskQuietEventsAtTheirCap) {
    const std::vector<PersistedSampleRow> samples{sample(0, 4000)};
    const struct {
        ControlEventRow event;
        std::optional<bool> pinned;  // absent: not eligible
    } cases[] = {
        {event(0, ControlMode::quietHybrid, 0.2, 2700), true},  // cap 3000, threshold 2700
        {event(0, ControlMode::quiet, 0.2, 100, 2700), true},
        {event(0, ControlMode::quietHybrid, 0.2, 2699), false},
        {event(0, ControlMode::systemAuto, 0.2, 2700), std::nullopt},
        {event(0, ControlMode::performance, 0.2, 4000), std::nullopt},
        {event(0, ControlMode::quietHybrid, 0.5, 2700), std::nullopt},  // risk at the threshold
    };
    for (const auto& c : cases) {
        // Beside an eligible event that is not pinned: 1/2, 0/2 or, when
        // this one is not eligible, 0/1.
        const std::vector<ControlEventRow> events{c.event, event(0, ControlMode::quiet, 0.1, 1000)};
        // A case that is eligible but not pinned and one that is not eligible both expect 0 here,
        // as 0/2 and 0/1.
        const double expected = c.pinned ? (*c.pinned ? 0.5 : 0) : 0;
        EXPECT_DOUBLE_EQ(quietPinningIndicator(events, samples, 0.5, 0.75), expected)
            << toString(c.event.mode) << " risk " << c.event.risk;
        // On its own, a case that is not eligible leaves nothing to divide by, and the indicator
        // must then be 0.
        EXPECT_DOUBLE_EQ(quietPinningIndicator({c.event}, samples, 0.5, 0.75),
                         c.pinned.value_or(false) ? 1 : 0);
    }
    // A fan maximum under 1/0.75 RPM makes the cap below 1: the threshold is 0.9 RPM.
    EXPECT_DOUBLE_EQ(
        quietPinningIndicator({event(0, ControlMode::quiet, 0.1, 0.9)}, {sample(0, 1)}, 0.5, 0.75),
        1);
    // If this event were let through, its 4000 RPM would pass the smallest threshold of 0.9 RPM
    // and give 1.
    EXPECT_DOUBLE_EQ(
        quietPinningIndicator({event(0, ControlMode::quiet, 0.1, 4000)}, {sample(0, 0)}, 0.5, 0.75),
        0)
        << "no fan maximum: not eligible";
}

// The rules are tried in order and the first match wins. Runs under 180 s are probes, whatever
// else they show. A longer run with throttle episodes is an isolated dip if it meets all the dip's
// limits, otherwise a ceiling run. Without episodes, any sign of pressure makes it near-boundary,
// and the rest are below.
TEST(RunSummaryAnalytics, EachRegimeRuleHasItsCase) {
    const std::string probeWithSymptoms =
        "Calibration probe with ceiling-band symptoms; too short for durable validation";
    const std::string probe =
        "Calibration probe; too short to classify the machine's durable ceiling band";
    const std::string isolatedDip =
        "Mostly preserved clocks with an isolated recovered GPU dip; not enough evidence for "
        "durable ceiling classification";
    const std::string ceiling = "Ceiling band: cooling could not preserve clocks on this contour";
    const std::string nearBoundary =
        "Near-boundary band: compare only same-band pairs and judge by clock preservation";
    const std::string below =
        "Below-boundary reference band: useful baseline with limited ceiling pressure";

    // The counts share one type and are passed by position, so swapping two of them still
    // compiles. The regime is held by reference, which works because the strings above outlive the
    // table.
    struct Case {
        const char* name;
        double duration;
        std::int64_t episodes, confirmed, highUtil, pressure, droop;
        double warningPct, maxHot, pinning;
        const std::string& regime;
    };
    // The learned boundary is 95 °C throughout.
    const Case cases[] = {
        {"short and quiet", 120, 0, 0, 0, 0, 0, 0, 70, 0, probe},
        {"short with a throttle episode", 179.9, 1, 1, 10, 0, 0, 0, 70, 0, probeWithSymptoms},
        {"short with thermal pressure", 60, 0, 0, 0, 1, 0, 0, 70, 0, probeWithSymptoms},
        {"short with a droop", 60, 0, 0, 0, 0, 2, 0, 70, 0, probeWithSymptoms},
        {"short with only a warning", 60, 0, 0, 0, 0, 0, 50, 99, 1, probe},
        {"one isolated dip", 600, 1, 2, 100, 0, 0, 0, 85, 0.1, isolatedDip},
        {"exactly 180 s is sustained", 180, 1, 2, 100, 0, 0, 0, 85, 0.1, isolatedDip},
        {"a dip without high-utilisation samples", 600, 1, 2, 0, 0, 0, 0, 85, 0.1, isolatedDip},
        {"three confirmed samples", 600, 1, 3, 100, 0, 0, 0, 85, 0.1, ceiling},
        // 2 of 30 is 0.067, above 0.05; integer division would read 0 and pass.
        {"confirmed share above 5 %", 600, 1, 2, 30, 0, 0, 0, 85, 0.1, ceiling},
        {"confirmed share exactly 5 %", 600, 1, 2, 40, 0, 0, 0, 85, 0.1, isolatedDip},
        {"peak 6 °C short of the boundary", 600, 1, 2, 100, 0, 0, 0, 89, 0.1, ceiling},
        {"dip with pinning", 600, 1, 2, 100, 0, 0, 0, 85, 0.35, ceiling},
        {"dip with a warning", 600, 1, 2, 100, 0, 0, 0.1, 85, 0.1, ceiling},
        {"two episodes", 600, 2, 2, 100, 0, 0, 0, 85, 0.1, ceiling},
        {"thermal pressure", 600, 0, 0, 100, 1, 0, 0, 70, 0.1, nearBoundary},
        {"droop", 600, 0, 0, 100, 0, 1, 0, 70, 0.1, nearBoundary},
        {"warning", 600, 0, 0, 100, 0, 0, 0.5, 70, 0.1, nearBoundary},
        {"pinning", 600, 0, 0, 100, 0, 0, 0, 70, 0.35, nearBoundary},
        {"peak 1.5 °C short", 600, 0, 0, 100, 0, 0, 0, 93.5, 0.1, nearBoundary},
        {"peak 2 °C short", 600, 0, 0, 100, 0, 0, 0, 93, 0.1, nearBoundary},
        {"peak 3 °C short", 600, 0, 0, 100, 0, 0, 0, 92, 0.1, below},
    };
    for (const Case& c : cases) {
        // The 95 is the learned boundary. A peak of 93 is within 2 °C of it and still
        // near-boundary, while 92 is not.
        EXPECT_EQ(
            classifyPhysicalRegime(c.duration, c.episodes, c.confirmed, c.highUtil, c.pressure,
                                   c.droop, c.warningPct, c.maxHot, 95, c.pinning),
            c.regime)
            << c.name;
    }
}

// The banding index is written as it is with three decimals, while the two ratios are turned into
// percentages: 0.125 becomes 12.5%. An absent value reads "n/a" and not 0, so it cannot be
// mistaken for a measurement.
TEST(RunSummaryAnalytics, BandingAndMetricTexts) {
    RunOutcomeExportRow outcome;
    outcome.bandingIndex = 0.1234;
    outcome.dominantBandPct = 0.45;
    outcome.sameStepRatio = 0.125;
    EXPECT_EQ(fanControlBandingSummary(outcome),
              "index 0.123 · dominant band 45.0% · same-step 12.5%");
    EXPECT_EQ(fanControlBandingSummary(std::nullopt), "n/a");

    EXPECT_EQ(formatMetric(std::nullopt, 2), "n/a");
    EXPECT_EQ(formatMetric(3.14159, 2), "3.14");
    // 2.5 has an exact binary form, so this is a true tie, and it goes to the even digit.
    EXPECT_EQ(formatMetric(2.5, 0), "2");
    EXPECT_EQ(formatMetric(1234567.0, 3), "1234567.000") << "no grouping";
    EXPECT_EQ(formatMetric(2.5, -1), "2") << "a negative count of decimals is none";
}

// The two performance-warning flags share a long prefix, so a filter that compared only part of
// the text would mix them up.
TEST(RunSummaryAnalytics, FlagFilterKeepsOrderAndMatchesWholeTexts) {
    ControlEventRow first = event(1, ControlMode::quiet, 0.1, 0);
    // The wanted flag comes second here, so a filter that looked only at the first flag would miss
    // this event.
    first.flags = {"burst_override", "performance_warning_observed"};
    ControlEventRow second = event(2, ControlMode::quiet, 0.1, 0);
    second.flags = {"performance_warning_counterfactual"};
    ControlEventRow third = event(3, ControlMode::quiet, 0.1, 0);
    third.flags = {"performance_warning_observed"};
    const std::vector<ControlEventRow> all{first, second, third};
    // Whole rows are compared, which checks that the filter returns complete events in input
    // order.
    EXPECT_EQ(eventsFlagged(all, ControlEventFlag::performanceWarningObserved),
              (std::vector<ControlEventRow>{first, third}));
    EXPECT_EQ(eventsFlagged(all, ControlEventFlag::performanceWarningCounterfactual),
              (std::vector<ControlEventRow>{second}));
    EXPECT_TRUE(eventsFlagged(all, ControlEventFlag::systemFloorGuard).empty());
}

}  // namespace
}  // namespace ordax
