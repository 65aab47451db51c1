/*
 * Checks the complete text that RunSummary::build writes for a profiling run. One seeded run is
 * compared with a full golden text; the other tests vary a single input and look at the lines it
 * affects. The row builders place their data at offsets in seconds from a common start, and the
 * text is split so that a line can be picked by its zero-based index. Those indices rest on the
 * fixed layout of 44 lines: adding or removing a line in the summary shifts them in nearly every
 * test here.
 */
#include "profiling/RunSummary.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "learning/StrictGPUClockFloor.hpp"
#include "support/CommaDecimalLocale.hpp"

namespace ordax {
namespace {

// 2026-03-25T02:24:33Z.
constexpr double kStart = 1774405473.0;

// Splits on line feeds and drops them. A line feed at the very end would add no extra entry, so a
// test that cares about the end of the text has to look at the unsplit string.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

// Builds a sample with the fields these tests vary; the others get calm values. A maximum GPU
// clock of 0 stands for "not reported", and an empty authority is left out of the authority
// shares.
PersistedSampleRow row(double offset, double cpuTemp, double gpuTemp, double power, double gpuUtil,
                       double gpuFreq, double gpuMaxFreq, std::string authority) {
    PersistedSampleRow r;
    r.ts = kStart + offset;
    r.mode = "quiet";
    r.controlAuthority = std::move(authority);
    r.cpuTemp = cpuTemp;
    r.gpuTemp = gpuTemp;
    r.totalPower = power;
    r.gpuUtil = gpuUtil;
    r.gpuFreq = gpuFreq;
    r.gpuMaxFreq = gpuMaxFreq;
    // Equal to the P-core baseline of the model below, so the CPU clock shows no drop and the
    // droops in these tests come from the GPU.
    r.pFreq = 3200;
    r.systemThermalWarning = "nominal";
    r.fan0RPM = 2000;
    // With the model's cap ratio of 0.75 this gives a quiet cap of 3000 RPM, the divisor behind
    // the expected fan bands.
    r.fan0MaxRPM = 4000;
    return r;
}

// Only fan 0 gets a command. The offset uses the same origin as the samples, which is what lets an
// event find its nearest sample.
ControlEventRow control(double offset, ControlMode mode, double risk, double rpm,
                        std::vector<std::string> flags = {}) {
    ControlEventRow e;
    e.ts = kStart + offset;
    e.mode = mode;
    e.risk = risk;
    e.appliedRPM0 = rpm;
    e.flags = std::move(flags);
    return e;
}

// The values are written out in the model section of the golden text, and several also steer
// results: 95 °C is the boundary for the regime, and 1400 MHz the GPU baseline for droops and for
// the reference clock.
LearnedModel model() {
    LearnedModel m;
    m.quietTempTargetC = 78;
    m.performanceTempTargetC = 88.5;
    m.learnedThrottleTempC = 95;
    m.baselineEFreqMHz = 2000;
    m.baselinePFreqMHz = 3200;
    m.baselineGPUFreqMHz = 1400;
    // Exactly halfway between two prints with two decimals, so the golden text shows the tie going
    // to the even digit: 1800.12.
    m.fanResponseLagMs = 1800.125;
    m.quietFanCapRatio = 0.75;
    return m;
}

// The record has no end time of its own. The end is handed to the summary separately, which lets a
// test choose the duration freely.
ProfilingRunRecord plainRun(ProfilingScenario scenario = ProfilingScenario::gpuStress,
                            ControlMode mode = ControlMode::quiet, std::string notes = "") {
    return {1, dateFromUnixSeconds(kStart), std::nullopt, scenario, mode, "m", "s", notes};
}

// The summary of a run that lasted `seconds`, without throttle rows or calibration.
std::vector<std::string> summaryLines(const ProfilingRunRecord& run, double seconds,
                                      const std::vector<PersistedSampleRow>& samples,
                                      const std::vector<ControlEventRow>& controls = {},
                                      std::optional<RunOutcomeExportRow> outcome = std::nullopt) {
    // The input is filled by position: the empty braces are the throttle rows, and the outcome
    // comes before the model. A field added in the middle of the input type has to be added here
    // and in the other calls too.
    return lines(RunSummary::build({run,
                                    dateFromUnixSeconds(kStart + seconds),
                                    samples,
                                    controls,
                                    {},
                                    outcome,
                                    model(),
                                    std::nullopt,
                                    std::nullopt}));
}

// A four-minute quiet GPU run: two GPU clock dips (one sample, then two),
// a performance warning, a graphics limit and five throttle rows.
struct SeededRun {
    ProfilingRunRecord run{7,
                           dateFromUnixSeconds(kStart),
                           dateFromUnixSeconds(kStart + 240),
                           ProfilingScenario::gpuStress,
                           ControlMode::quietHybrid,
                           "background-capture",
                           "dashboard",
                           ""};
    // Built in a lambda because a few rows need extra fields after the builder has made them. The
    // indices used below follow the list: 2 is the row at 90 s, 3 at 150 s and 4 at 200 s.
    std::vector<PersistedSampleRow> samples = [] {
        std::vector<PersistedSampleRow> rows{
            row(0, 70, 72, 20, 50, 800, 0, "system"),
            row(30, 80, 75, 30, 98, 1300, 1400, "ordax"),
            row(90, 85, 88, 40, 96, 1500, 1450, "ordax"),
            row(150, 84, 82, 0, 99, 500, 1450, "ordax"),
            row(200, 90, 86.5, 50, 99, 450, 1450, ""),
            row(210, 83, 81, 45, 60, 1000, 0, "ordax"),
        };
        rows[2].performanceWarningSupported = true;
        // The one row that counts as an active warning, 1 of 6 or 16.7%.
        rows[2].performanceWarningCode = 2;
        rows[3].performanceWarningSupported = true;
        rows[3].performanceWarningCode = 0;  // supported but not raised
        rows[4].graphicsPerformanceLimit = 90;
        return rows;
    }();
    // The first and third events carry the observed flag and the second and third the
    // counterfactual one, so both tick counts are 2. The speeds give fractions of 2700/3000 = 0.9,
    // 2000/3000 = 0.667, 4000/4000 = 1 and 1000/3000 = 0.333, which yields the fan bands 25, 25, 0
    // and 50%.
    std::vector<ControlEventRow> controls{
        control(1, ControlMode::quietHybrid, 0.2, 2700, {"performance_warning_observed"}),
        control(95, ControlMode::quiet, 0.5, 2000, {"performance_warning_counterfactual"}),
        control(160, ControlMode::performance, 0.9, 4000,
                {"performance_warning_observed", "performance_warning_counterfactual"}),
        control(205, ControlMode::quiet, 0, 1000),
    };
    // All five rows count as logged events, but the evidence line sorts them by exact kind, so the
    // capitalised one appears only in the total.
    std::vector<ThrottleRow> throttles{
        {kStart + 10, "freq_droop", "warning", 80, 75, 0.2, 0},
        {kStart + 20, "thermal_pressure", "warning", 80, 75, 0, 0},
        {kStart + 30, "burst_ramp", "info", 80, 75, 0, 0},
        {kStart + 40, "burst_ramp", "info", 80, 75, 0, 0},
        {kStart + 50, "Freq_Droop", "info", 80, 75, 0, 0},
    };

    // Reads the end time without checking it, so a test that changes the run must leave it set.
    std::string summary(std::optional<RunOutcomeExportRow> outcome = std::nullopt) const {
        return RunSummary::build({run, *run.endedAt, samples, controls, throttles, outcome, model(),
                                  std::nullopt, std::nullopt});
    }
};

// Compares the whole text, so wording, order, rounding and separators are all fixed. The power
// percentiles show two rules: the 0 W row is left out, and the rank is rounded down. The sorted
// values are 40, 45 and 50, P90 has rank 0.9 × 2 = 1.8, so index 1 and 45.00. The averages do
// include the zero: (40 + 0 + 50 + 45) / 4 = 33.75.
TEST(RunSummary, SeededRunMatchesItsGoldenText) {
    const SeededRun seeded;
    // Checked first and fatally: if the dip detection changes, the failure points there instead of
    // at a long text difference.
    ASSERT_EQ(StrictGPUClockFloor::gpuClockThrottleFlags(seeded.samples, model(), std::nullopt,
                                                         std::nullopt),
              (std::vector<bool>{false, true, false, true, true, false}))
        << "the dips this golden text is built on";
    // Hand-checked: e.g. the post-60 rows are the last four, the event at 205 s
    // takes the sample at 200 s (as near as the one at 210 s, and earlier), and
    // "Freq_Droop" is no frequency-droop row.
    const std::string golden =
        "# Profiling Summary\n"
        "\n"
        "- Run ID: 7\n"
        "- Scenario: GPU Stress\n"
        "- Mode: Quiet Hybrid\n"
        "- Model: background-capture\n"
        "- Model Source: dashboard\n"
        "- Started: 2026-03-25T02:24:33Z\n"
        "- Ended: 2026-03-25T02:28:33Z\n"
        "- Duration (s): 240\n"
        "- Notes: (none)\n"
        "\n"
        "## Physical Regime\n"
        "\n"
        "- Samples: 6\n"
        "- Validation Horizon: Sustained validation (>=180s)\n"
        "- Regime Classification: Ceiling band: cooling could not preserve clocks on this contour\n"
        "- Sustained Power Band (W): full-window avg 30.83 · post-60 avg 33.75 · post-60 "
        "P10/P50/P90 40.00 / 45.00 / 45.00\n"
        "- Hot Temp (C): peak 90.00 · post-60 avg 86.25 · post-60 peak 90.00\n"
        "- GPU Clock at >=95% Util (MHz): ref 1450.00 · full-window avg/floor 937.50 / 450.00 · "
        "post-60 avg/floor 816.67 / 450.00\n"
        "- Throttle Evidence: confirmed GPU clock throttle 2 · thermal pressure 1 · frequency "
        "droop 1 · burst ramp 2\n"
        "- Cooling Cost: authority share System 20.0% · Ordax 80.0% · fan time-in-band 0-40% 25.0% "
        "· 40-70% 25.0% · 70-90% 0.0% · 90-100% 50.0% · fan pinning 33.3% · fan cost score 0.000\n"
        "\n"
        "## Control Diagnostics\n"
        "\n"
        "- Risk Deciles: P10 0.200 · P50 0.500 · P90 0.500\n"
        "- Risk Time-In-Band: low 50.0% · moderate 25.0% · elevated 0.0% · high 25.0%\n"
        "- Droop Incidence by Risk Band: low 50.0% · moderate 0.0% · elevated 0.0% · high 100.0%\n"
        "- Fan Control Banding: n/a\n"
        "- Public Constraint Active: 1 samples (16.7%)\n"
        "- Performance Warning Active: 1 samples (16.7%)\n"
        "- Performance Warning Observed Control Ticks: 2\n"
        "- Performance Warning Counterfactual Ticks: 2\n"
        "- Throttle Events Logged: 5\n"
        "\n"
        "## Learned Model Snapshot\n"
        "\n"
        "- learnedThrottleTempC: 95.00\n"
        "- quietTempTargetC: 78.00\n"
        "- performanceTempTargetC: 88.50\n"
        "- baselineEFreqMHz: 2000.00\n"
        "- baselinePFreqMHz: 3200.00\n"
        "- baselineGPUFreqMHz: 1400.00\n"
        "- fanResponseLagMs: 1800.12";
    // On the cooling line, the pinning of 33.3% is one of three eligible events: the first reaches
    // 2700 RPM, the two quiet ones stay below, and the performance event does not count. The
    // authority shares are 1 and 4 of the five rows that name one.
    EXPECT_EQ(seeded.summary(), golden);
}

// A stored outcome takes precedence over what can be worked out from the events: pinning reads
// 90.0% instead of 33.3%, and cost and banding get real values.
TEST(RunSummary, AStoredOutcomeGivesCostBandingAndPinning) {
    const SeededRun seeded;
    RunOutcomeExportRow outcome;
    outcome.runID = 7;
    outcome.fanCost = 0.4567;
    outcome.pinningIndicator = 0.9;  // differs from the 1/3 the events show
    outcome.bandingIndex = 0.1234;
    outcome.dominantBandPct = 0.45;
    outcome.sameStepRatio = 0.125;
    const auto with = lines(seeded.summary(outcome));
    const auto without = lines(seeded.summary());
    // Fatal, because the lines below are picked by index and a shorter text would be read past its
    // end.
    ASSERT_EQ(with.size(), 44u);
    EXPECT_EQ(with[21],
              "- Cooling Cost: authority share System 20.0% · Ordax 80.0% · fan time-in-band 0-40% "
              "25.0% · 40-70% 25.0% · 70-90% 0.0% · 90-100% 50.0% · fan pinning 90.0% · fan cost "
              "score 0.457");
    EXPECT_EQ(with[28],
              "- Fan Control Banding: index 0.123 · dominant band 45.0% · same-step 12.5%");
    EXPECT_EQ(without[28], "- Fan Control Banding: n/a");
    for (std::size_t i = 0; i < with.size(); ++i) {
        // Apart from the cooling and banding lines, the outcome must change nothing. The regime
        // line stays the same too, since the seeded run is already in the ceiling band without the
        // higher pinning.
        if (i != 21 && i != 28) {
            EXPECT_EQ(with[i], without[i]) << "line " << i + 1;
        }
    }
}

TEST(RunSummary, PinningAndPeakDecideTheRegimeOfAnIsolatedDip) {
    // Ten minutes, one dip of two confirmed samples among 100 busy ones, peak
    // 80 °C against a 95 °C boundary: the isolated-dip rule, until the stored
    // pinning indicator or the peak says otherwise.
    std::vector<PersistedSampleRow> samples;
    // One row each 5 s from 5 to 500 s. Rows 40 and 41 run at 900 of 1400 MHz and form the dip; 2
    // of 100 is 2%, within the 5% an isolated dip may have.
    for (int i = 0; i < 100; ++i) {
        samples.push_back(
            row(5 + i * 5, 70, 80, 30, 99, i == 40 || i == 41 ? 900 : 1400, 1400, "ordax"));
    }
    const auto regime = [&](std::optional<RunOutcomeExportRow> outcome, double peak) {
        // Works on a copy, so a raised peak does not carry over into the next call. Row 60 lies
        // outside the dip, so only the temperature changes and not the clock evidence.
        auto rows = samples;
        rows[60].gpuTemp = peak;
        return summaryLines(plainRun(), 600, rows, {}, outcome)[16];
    };
    RunOutcomeExportRow lowPinning;
    lowPinning.pinningIndicator = 0.2;
    RunOutcomeExportRow highPinning;
    highPinning.pinningIndicator = 0.35;
    EXPECT_EQ(regime(lowPinning, 80),
              "- Regime Classification: Mostly preserved clocks with an isolated recovered GPU "
              "dip; not enough evidence for durable ceiling classification");
    // Without an outcome, pinning is worked out from the events, and there are none here.
    EXPECT_EQ(regime(std::nullopt, 80), regime(lowPinning, 80)) << "no events: pinning 0";
    EXPECT_EQ(regime(highPinning, 80),
              "- Regime Classification: Ceiling band: cooling could not preserve clocks on this "
              "contour");
    // A peak of 90 °C is only 5 °C short of the boundary, which is too close for the isolated-dip
    // rule, even with low pinning.
    EXPECT_EQ(regime(lowPinning, 90), regime(highPinning, 80));
}

// The printed duration is cut to whole seconds, while the horizon and regime use the exact value.
// A run of 179.9 s therefore reads 179 and is a probe; rounding would print 180 beside "<180s". An
// end before the start is shown as 0 and also counts as a probe.
TEST(RunSummary, ValidationHorizonTurnsAtOneHundredEightySeconds) {
    const struct {
        double duration;
        std::string durationLine;
        std::string horizon;
        std::string regime;
    } cases[] = {
        {180, "- Duration (s): 180", "Sustained validation (>=180s)",
         "Below-boundary reference band: useful baseline with limited ceiling pressure"},
        {179.9, "- Duration (s): 179",
         "Calibration probe (<180s; too short for durable thermal classification)",
         "Calibration probe; too short to classify the machine's durable ceiling band"},
        {-30, "- Duration (s): 0",
         "Calibration probe (<180s; too short for durable thermal classification)",
         "Calibration probe; too short to classify the machine's durable ceiling band"},
    };
    for (const auto& c : cases) {
        const auto text =
            summaryLines(plainRun(ProfilingScenario::cpuStress, ControlMode::performance, "   "),
                         c.duration, {});
        EXPECT_EQ(text[9], c.durationLine);
        EXPECT_EQ(text[15], "- Validation Horizon: " + c.horizon) << c.duration;
        EXPECT_EQ(text[16], "- Regime Classification: " + c.regime) << c.duration;
        // Only an empty note is replaced by "(none)". The three blanks follow the one after the
        // colon.
        EXPECT_EQ(text[10], "- Notes:    ") << "blank notes are written unchanged";
    }
}

// Shows which figures fall back to zero and which to "n/a" when a run has no samples, events or
// throttle rows. Averages and peaks over the full window read 0.00, while the post-60 figures and
// GPU clocks read "n/a".
TEST(RunSummary, RunWithoutRowsWritesZerosAndNotAvailable) {
    const ProfilingRunRecord run =
        plainRun(ProfilingScenario::realWorkflowCapture, ControlMode::systemAuto);
    // Calls build directly and not through the helper, because the check for a final line feed
    // needs the unsplit text.
    const std::string text = RunSummary::build({run,
                                                dateFromUnixSeconds(kStart + 300),
                                                {},
                                                {},
                                                {},
                                                std::nullopt,
                                                model(),
                                                std::nullopt,
                                                std::nullopt});
    ASSERT_NE(text.back(), '\n') << "no line feed after the last line";
    const auto l = lines(text);
    ASSERT_EQ(l.size(), 44u);
    // Keyed by zero-based line index; lines that do not depend on the rows are left out.
    const std::map<std::size_t, std::string> expected{
        {3, "- Scenario: Real Workflow Capture"},
        {4, "- Mode: System"},
        {10, "- Notes: (none)"},
        {14, "- Samples: 0"},
        {17,
         "- Sustained Power Band (W): full-window avg 0.00 · post-60 avg n/a · post-60 "
         "P10/P50/P90 n/a / n/a / n/a"},
        {18, "- Hot Temp (C): peak 0.00 · post-60 avg n/a · post-60 peak n/a"},
        {19,
         "- GPU Clock at >=95% Util (MHz): ref n/a · full-window avg/floor n/a / n/a · "
         "post-60 avg/floor n/a / n/a"},
        {20,
         "- Throttle Evidence: confirmed GPU clock throttle 0 · thermal pressure 0 · "
         "frequency droop 0 · burst ramp 0"},
        {21,
         "- Cooling Cost: authority share System 0.0% · Ordax 0.0% · fan time-in-band no "
         "control events · fan pinning 0.0% · fan cost score 0.000"},
        {25, "- Risk Deciles: P10 0.000 · P50 0.000 · P90 0.000"},
        {26, "- Risk Time-In-Band: no control events"},
        {27, "- Droop Incidence by Risk Band: no control events"},
        {28, "- Fan Control Banding: n/a"},
        {29, "- Public Constraint Active: 0 samples (0.0%)"},
        {30, "- Performance Warning Active: 0 samples (0.0%)"},
        {33, "- Throttle Events Logged: 0"},
    };
    for (const auto& [index, line] : expected) {
        EXPECT_EQ(l[index], line) << "line " << index + 1;
    }
}

// The deciles use only risks above 0, so with nothing left they read 0.000. The bands take the
// zeros in and put them in low. In the seeded run the same rule leaves 0.2, 0.5 and 0.9 for the
// deciles although it has four events.
TEST(RunSummary, ZeroRisksCountAsLowButTakeNoPartInTheDeciles) {
    const SeededRun seeded;
    const std::vector<ControlEventRow> zeros{control(1, ControlMode::quiet, 0, 0),
                                             control(2, ControlMode::quiet, 0, 0)};
    const auto l = summaryLines(seeded.run, 240, seeded.samples, zeros);
    EXPECT_EQ(l[25], "- Risk Deciles: P10 0.000 · P50 0.000 · P90 0.000");
    EXPECT_EQ(l[26], "- Risk Time-In-Band: low 100.0% · moderate 0.0% · elevated 0.0% · high 0.0%");
}

// If no sample lies at or beyond 60 s, the whole window stands in, so short runs still get post-60
// figures. The second sample at 59.9 s is just too early to count by itself. Hot temperature is
// the hotter of CPU and GPU in each row: 70 and 65, average 67.50. With two power values, P90 has
// rank 0.9, rounded down to 0, so it reads 10.00.
TEST(RunSummary, SamplesOnlyInTheFirstMinuteServeAsThePostSixtyWindow) {
    const std::vector<PersistedSampleRow> samples{row(0, 60, 70, 10, 99, 1390, 1400, "ordax"),
                                                  row(59.9, 65, 61, 30, 99, 1395, 1400, "ordax")};
    const auto l = summaryLines(plainRun(), 60, samples);
    EXPECT_EQ(l[17],
              "- Sustained Power Band (W): full-window avg 20.00 · post-60 avg 20.00 · "
              "post-60 P10/P50/P90 10.00 / 10.00 / 10.00");
    EXPECT_EQ(l[18], "- Hot Temp (C): peak 70.00 · post-60 avg 67.50 · post-60 peak 70.00");
    EXPECT_EQ(l[19],
              "- GPU Clock at >=95% Util (MHz): ref 1400.00 · full-window avg/floor "
              "1392.50 / 1390.00 · post-60 avg/floor 1392.50 / 1390.00");
}

// Busy means at least 95% GPU utilisation with a clock above 0. The reference is a maximum clock
// reported by a busy row, looked for after the first minute and then before it. Failing that, it
// is the faster of the fastest clock seen and the model's baseline: 1500 beats 1400, but 1300 does
// not. Without any busy row there is no reference, even if a row reports a maximum.
TEST(RunSummary, GPUReferenceFallsBackToEarlierBusyRowsThenTheFastestClockOrTheBaseline) {
    const auto reference = [&](std::vector<PersistedSampleRow> samples) {
        const std::string line = summaryLines(plainRun(), 300, samples)[19];
        // Cuts the line at its first separator, leaving just the label and the reference.
        return line.substr(0, line.find(" · "));
    };
    const std::string prefix = "- GPU Clock at >=95% Util (MHz): ref ";
    const struct {
        const char* name;
        std::vector<PersistedSampleRow> samples;
        std::string reference;
    } cases[] = {
        {"a busy row of the first minute reports one",
         {row(10, 60, 60, 10, 99, 1300, 1420, ""), row(70, 60, 60, 10, 99, 1300, 0, "")},
         "1420.00"},
        {"the fastest clock of any row",
         {row(10, 60, 60, 10, 20, 1500, 0, ""), row(70, 60, 60, 10, 99, 1300, 0, "")},
         "1500.00"},
        {"the model's baseline when faster", {row(70, 60, 60, 10, 99, 1300, 0, "")}, "1400.00"},
        {"no busy row", {row(70, 60, 60, 10, 94.9, 1300, 1500, "")}, "n/a"},
        {"a busy row with no clock is not busy", {row(70, 60, 60, 10, 99, 0, 1500, "")}, "n/a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reference(c.samples), prefix + c.reference) << c.name;
    }
}

// The application runs under the user's locale; a comma-decimal one must not
// change a byte of the file.
TEST(RunSummary, TextIsTheSameUnderACommaDecimalLocale) {
    const SeededRun seeded;
    // Taken before the locale object exists, so it holds the text as written under the starting
    // locale.
    const std::string before = seeded.summary();
    test::CommaDecimalLocale locale;
    // Without such a locale the comparison would prove nothing, so the test reports a skip and not
    // a pass.
    if (!locale.valid()) {
        GTEST_SKIP() << "no comma-decimal locale can be built here";
    }
    EXPECT_EQ(seeded.summary(), before);
}

}  // namespace
}  // namespace ordax
