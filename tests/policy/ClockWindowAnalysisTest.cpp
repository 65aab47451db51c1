/*
 * Checks how a window of telemetry samples becomes a clock-loss judgement for the GPU and for the
 * CPU, and how the two results select a performance domain. Small builders place readings on one
 * time base, readyConfig supplies learned clocks and verdicts, and the analyzeGPU and analyzeCPU
 * wrappers hand both to the analyzers. Samples from up to 60 s before the window can raise the
 * reference clock and serve the GPU's dwell, while counts, losses and spans describe the window
 * itself. GPU tests therefore place three judged samples ahead of the one they examine; CPU tests
 * need no such lead-in.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "policy/ClockWindowAnalysis.hpp"

namespace ordax {
namespace {

// Stands for an unusable reading. It compares unequal even to itself, so it belongs in inputs here
// and not in an expected value.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Passed on by analyzeGPU alone; the CPU analyzer takes no processor count.
constexpr std::int64_t processors = 8;
// Many expected fractions below are written out from these two clocks, for example 398 / 1398, so
// changing one means reworking those numbers too.
constexpr double learnedGPU = 1398;
constexpr double learnedCPU = 3000;

// Offsets from a fixed base let the tests write small and even negative seconds. Dates are
// compared exactly, and the offsets used are whole or half seconds.
Date at(double seconds) {
    return dateFromReferenceSeconds(800'000'000 + seconds);
}

// Both bounds belong to the range, so a sample exactly at the lower or upper second is inside it.
ClosedDateRange window(double lower, double upper) {
    return {at(lower), at(upper)};
}

// The default load of 100 % is above the 95 % a sample needs to be judged. Experimental probes
// stay unset, which leaves the load reading as the sign of demand.
TelemetrySample gpuSample(double seconds, double clockMHz, double utilPct = 100) {
    TelemetrySample sample;
    sample.timestamp = at(seconds);
    sample.gpuFreqMHz = clockMHz;
    sample.gpuUtilPct = utilPct;
    return sample;
}

// The CPU draws 20 of 25 W here, far over the 30 % share that makes it dominant. A throttle test
// built on this sample therefore turns on the clock unless it changes the powers itself.
TelemetrySample cpuSample(double seconds, double clockMHz, double utilPct = 100) {
    TelemetrySample sample;
    sample.timestamp = at(seconds);
    sample.pFreqMHz = clockMHz;
    sample.cpuUtilPct = utilPct;
    sample.cpuPowerW = 20;
    sample.gpuPowerW = 2;
    sample.totalPowerW = 25;
    return sample;
}

// Probes that show top GPU demand granted in full, and no limit.
ExperimentalTelemetryProbes demandProbes() {
    // Level 9 is above the demand level of 8, and granted equals requested, so these probes alone
    // point to no limiter. Each case then adds the single reading it is about.
    ExperimentalTelemetryProbes probes;
    probes.gpuBoostRequestedAvgLevel = 9;
    probes.gpuSoftwareGrantedAvgLevel = 9;
    probes.gpuBoostRequestedDominantLevel = 9;
    probes.gpuSoftwareGrantedDominantLevel = 9;
    return probes;
}

// Everything a judgement needs is present for both domains. Tests copy this and spoil one field,
// so a changed result can be put down to that field.
GPUClockWindowAnalysisConfig readyConfig() {
    GPUClockWindowAnalysisConfig config;
    config.learnedGPUHighQualifiedMHz = learnedGPU;
    config.gpuReadyForJudgment = true;
    config.gpuGrantedStateTrustVerdict = GPUProbeTrustVerdict::trusted;
    config.learnedCPUHighQualifiedMHz = learnedCPU;
    config.cpuReadyForJudgment = true;
    return config;
}

GPUClockWindowAnalysis analyzeGPU(const std::vector<TelemetrySample>& samples,
                                  const ClosedDateRange& range,
                                  const GPUClockWindowAnalysisConfig& config = readyConfig()) {
    return GPUClockWindowAnalyzer::analyze(samples, range, config, processors);
}

// A steady GPU burst at one sample per second.
std::vector<TelemetrySample> gpuBurst(double from, int count, double clockMHz) {
    // Samples lie at from, from + 1 and so on up to from + count - 1, so the index of a sample
    // equals its second when from is 0.
    std::vector<TelemetrySample> samples;
    for (int i = 0; i < count; ++i) {
        samples.push_back(gpuSample(from + i, clockMHz));
    }
    return samples;
}

// Separates three outcomes: no samples, samples that are all out of reach, and a sample that is
// kept without being visible.
TEST(GPUClockWindowAnalysis, NothingInsideTheWindowGivesTheEmptyResult) {
    EXPECT_EQ(analyzeGPU({}, window(0, 60)), GPUClockWindowAnalysis{});
    // 60 s before the lower bound still counts as kept; 60.5 s does not.
    const auto outside = analyzeGPU({gpuSample(-60.5, 1000), gpuSample(61, 1000)}, window(0, 60));
    EXPECT_EQ(outside, GPUClockWindowAnalysis{});
    // The config says trusted, yet the result says unknown: with no sample kept, the verdict is
    // not carried over from the config.
    EXPECT_EQ(outside.gpuGrantedStateTrustVerdict, GPUProbeTrustVerdict::unknown);
    // The sample at -60 is outside the window but still kept, which is enough for the analysis to
    // count as ready.
    EXPECT_TRUE(analyzeGPU({gpuSample(-60, 1000)}, window(0, 60)).judgmentReady);
}

// Four ways to lack a usable learned clock or readiness must give the same answer: no judgement,
// but still the number of samples seen and the probe verdict.
TEST(GPUClockWindowAnalysis, NotReadyKeepsTheVisibleCountAndVerdict) {
    struct Case {
        const char* name;
        bool ready;
        std::optional<double> learned;
    };
    const Case cases[] = {
        {"not ready", false, learnedGPU},
        {"learned clock absent", true, std::nullopt},
        {"learned clock 0", true, 0.0},
        {"learned clock not a number", true, nan},
    };
    // Ten samples lie in the window and the one at -5 lies before it, so the expected count of 10
    // also shows that earlier samples are not reported as visible.
    auto samples = gpuBurst(0, 10, 1000);
    samples.push_back(gpuSample(-5, 1000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = readyConfig();
        config.gpuReadyForJudgment = c.ready;
        config.learnedGPUHighQualifiedMHz = c.learned;
        // Starts from the default result and sets just two fields, so the comparison also requires
        // every loss, count and span to stay at its default.
        GPUClockWindowAnalysis expected;
        expected.visibleSampleCount = 10;
        expected.gpuGrantedStateTrustVerdict = GPUProbeTrustVerdict::trusted;
        EXPECT_EQ(analyzeGPU(samples, window(0, 60), config), expected);
    }
}

// The first three judged samples are a dwell that is not counted. With count = 6 the high-load
// count is 6 - 3 = 3, while with 1 to 3 samples it stays at 0.
TEST(GPUClockWindowAnalysis, FourJudgedSamplesBeforeTheFirstJudgement) {
    for (int count = 1; count <= 6; ++count) {
        SCOPED_TRACE(count);
        const auto result = analyzeGPU(gpuBurst(0, count, 1000), window(0, 60));
        EXPECT_TRUE(result.judgmentReady);
        EXPECT_EQ(result.highLoadSampleCount, std::max(0, count - 3));
        EXPECT_EQ(result.hasHighLoadSamples(), count >= 4);
        EXPECT_EQ(result.visibleSampleCount, count);
    }
    const auto four = analyzeGPU(gpuBurst(0, 4, 1000), window(0, 60));
    EXPECT_EQ(four.mostRecentHighLoadSampleDate, at(3));
    // The reference is the learned clock: the steady 1000 MHz has lost 398 of 1398.
    EXPECT_DOUBLE_EQ(*four.clockLossPct, 398.0 / 1398.0);
    // Retention is the complement of the loss: 1 - 398/1398 = 1000/1398, about 0.715. Both are
    // fractions of 1 in spite of the Pct in the names.
    EXPECT_DOUBLE_EQ(*four.clockRetentionPct(), 1000.0 / 1398.0);
}

// Puts the sample in question fourth. If it is judged it completes the dwell and the count is 1;
// if not, three judged samples remain and the count is 0.
TEST(GPUClockWindowAnalysis, OnlyFullyBusyUsableClocksAreJudged) {
    auto samples = gpuBurst(0, 3, 1398);
    samples.push_back(gpuSample(3, 1398, 95));  // exactly the threshold: judged, the fourth
    EXPECT_EQ(analyzeGPU(samples, window(0, 60)).highLoadSampleCount, 1);

    // One load just under the threshold, one load that is not a number, and three clocks that
    // cannot serve as a clock: zero, not a number and infinite.
    const TelemetrySample notJudged[] = {gpuSample(3, 1398, 94.9), gpuSample(3, 1398, nan),
                                         gpuSample(3, 0), gpuSample(3, nan),
                                         gpuSample(3, std::numeric_limits<double>::infinity())};
    for (const auto& fourth : notJudged) {
        auto three = gpuBurst(0, 3, 1398);
        three.push_back(fourth);
        EXPECT_EQ(analyzeGPU(three, window(0, 60)).highLoadSampleCount, 0);
    }
}

TEST(GPUClockWindowAnalysis, SamplesBeforeTheWindowOnlyRaiseTheReference) {
    // The 1500 MHz samples at -30 to -27 are at most 33 s older than the last visible one, so they
    // stay in the rolling reference and outrank the learned 1398.
    auto samples = gpuBurst(-30, 4, 1500);
    const auto visible = gpuBurst(0, 4, 1450);
    samples.insert(samples.begin(), visible.begin(), visible.end());  // unsorted on purpose
    const auto result = analyzeGPU(samples, window(0, 60));
    EXPECT_EQ(result.visibleSampleCount, 4);
    EXPECT_EQ(result.highLoadSampleCount, 4);  // the dwell was served before the window
    EXPECT_DOUBLE_EQ(*result.clockLossPct, 50.0 / 1500.0);
    EXPECT_EQ(result.confirmedThrottleSampleCount, 4);  // 1450 < 1500 - 12
    // Shading starts at the window, not at the samples before it.
    EXPECT_EQ(result.throttleSpans, (std::vector<ClockWindowThrottleSpan>{{at(0), at(60)}}));

    // A reference entry exactly 60 s old still counts; one older does not.
    const auto edge = analyzeGPU(
        {gpuSample(-60, 1500), gpuSample(-59, 1400), gpuSample(-58, 1400), gpuSample(0, 1400)},
        window(0, 60));
    EXPECT_DOUBLE_EQ(*edge.clockLossPct, 100.0 / 1500.0);
    // The sample at -60.5 drops out, so the one at -57 is added to keep three judged samples
    // before 0. The highest clock left is 1400 MHz, above the learned 1398, which makes the loss
    // 0.
    const auto expired =
        analyzeGPU({gpuSample(-60.5, 1500), gpuSample(-59, 1400), gpuSample(-58, 1400),
                    gpuSample(-57, 1400), gpuSample(0, 1400)},
                   window(0, 60));
    EXPECT_DOUBLE_EQ(*expired.clockLossPct, 0.0);
}

TEST(GPUClockWindowAnalysis, ConfirmedRunsBecomeMidpointSpans) {
    auto config = readyConfig();
    // Lowered well below the burst so that the reference must come from the samples themselves:
    // 1398 MHz, against which 1300 is a throttle.
    config.learnedGPUHighQualifiedMHz = 1000;
    std::vector<TelemetrySample> samples = gpuBurst(0, 10, 1398);
    samples[6].gpuFreqMHz = 1300;  // alone between two unconfirmed samples
    samples[9].gpuFreqMHz = 1300;  // the last evaluation reaches the window edge
    const auto result = analyzeGPU(samples, window(0, 20), config);
    EXPECT_EQ(result.confirmedThrottleSampleCount, 2);
    // A span runs from half way after the previous sample to half way before the next. The sample
    // at 6 gives 5.5 to 6.5; the one at 9 starts at 8.5 and, with no successor, extends to the
    // window end at 20.
    EXPECT_EQ(result.throttleSpans,
              (std::vector<ClockWindowThrottleSpan>{{at(5.5), at(6.5)}, {at(8.5), at(20)}}));

    // The learnt ratio floor is handed to the throttle test: at half the
    // reference, 1300 MHz is no throttle.
    config.strictFloorRatio = 0.5;
    EXPECT_EQ(analyzeGPU(samples, window(0, 20), config).confirmedThrottleSampleCount, 0);
}

// Full load is not enough when probes are present: the requested level must reach 8. At 7.99 none
// of the five samples counts; at 8 the dwell takes three and two are left.
TEST(GPUClockWindowAnalysis, ProbesWithoutCredibleDemandAreNotHighLoad) {
    auto samples = gpuBurst(0, 5, 1000);
    ExperimentalTelemetryProbes idle;
    idle.gpuBoostRequestedAvgLevel = 7.99;
    for (auto& sample : samples) {
        sample.experimentalProbes = idle;
    }
    EXPECT_EQ(analyzeGPU(samples, window(0, 60)).highLoadSampleCount, 0);
    for (auto& sample : samples) {
        sample.experimentalProbes->gpuBoostRequestedAvgLevel = 8;
    }
    EXPECT_EQ(analyzeGPU(samples, window(0, 60)).highLoadSampleCount, 2);
}

// One high-load sample, after three judged samples at the learned clock.
GPUClockWindowAnalysis analyzeOneHighLoad(const TelemetrySample& last,
                                          const GPUClockWindowAnalysisConfig& config) {
    // Seconds 0 to 2 serve the dwell at the learned clock, so the caller's sample should be at
    // second 3 and fully busy to become the one high-load sample.
    auto samples = gpuBurst(0, 3, learnedGPU);
    samples.push_back(last);
    return analyzeGPU(samples, window(0, 60), config);
}

// Each row alters one high-load sample and states whether it counts as constrained, which limiter
// is named, and whether its probes held state readings. One sample may show several limits but is
// counted as constrained once.
TEST(GPUClockWindowAnalysis, LimiterAccounting) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table must capture nothing. Each
        // receives a sample at second 3 already running at the learned clock.
        void (*prepare)(TelemetrySample&);
        std::int64_t constrained;
        GPUPerformanceLimiter limiter;
        std::int64_t stateSamples;
    };
    const Case cases[] = {
        {"no probes, no limit, unconfirmed", [](TelemetrySample&) {}, 0,
         GPUPerformanceLimiter::none, 0},
        {"no probes, confirmed throttle", [](TelemetrySample& s) { s.gpuFreqMHz = 1300; }, 1,
         GPUPerformanceLimiter::none, 0},
        {"no probes, graphics limit",
         [](TelemetrySample& s) { s.graphicsPerformanceLimitPct = 90; }, 1,
         GPUPerformanceLimiter::publicConstraint, 0},
        {"public and CLTM count once as constrained",
         [](TelemetrySample& s) {
             // Two limits at once, one vote each. The tie goes to the public constraint, and the
             // constrained count stays at 1 instead of 2.
             s.performanceWarningSupported = true;
             s.performanceWarningCode = 2;
             s.experimentalProbes = demandProbes();
             s.experimentalProbes->gpuCLTMLevel = 1;
         },
         1, GPUPerformanceLimiter::publicConstraint, 1},
        {"CLTM share at 50 %",
         [](TelemetrySample& s) {
             s.experimentalProbes = demandProbes();
             s.experimentalProbes->gpuCLTMConstrainedPct = 50;
         },
         1, GPUPerformanceLimiter::cltm, 1},
        {"power target below 99.5 %",
         [](TelemetrySample& s) {
             s.experimentalProbes = demandProbes();
             s.experimentalProbes->gpuPowerTargetPct = 99.4;
         },
         1, GPUPerformanceLimiter::powerTarget, 1},
        {"power target at 99.5 %",
         [](TelemetrySample& s) {
             s.experimentalProbes = demandProbes();
             s.experimentalProbes->gpuPowerTargetPct = 99.5;
         },
         0, GPUPerformanceLimiter::none, 1},
        {"hidden budget: top demand granted two levels short",
         [](TelemetrySample& s) {
             // Both granted levels drop to 7 against a request of 9, and the deficit reading of 2
             // agrees with them. No other limit is set, so the shortfall is put down to the hidden
             // budget.
             s.experimentalProbes = demandProbes();
             s.experimentalProbes->gpuSoftwareGrantedAvgLevel = 7;
             s.experimentalProbes->gpuSoftwareGrantedDominantLevel = 7;
             s.experimentalProbes->gpuGrantDeficitLevel = 2;
         },
         1, GPUPerformanceLimiter::hiddenBudget, 1},
        {"no hidden budget beside a power target",
         [](TelemetrySample& s) {
             s.experimentalProbes = demandProbes();
             s.experimentalProbes->gpuGrantDeficitLevel = 2;
             s.experimentalProbes->gpuPowerTargetPct = 90;
         },
         1, GPUPerformanceLimiter::powerTarget, 1},
        {"no hidden budget without state readings",
         [](TelemetrySample& s) {
             // Fresh probes replace the usual ones, so no requested or granted level exists. The
             // lost performance and the deficit alone then name no limiter, and the sample is no
             // state sample.
             s.experimentalProbes = ExperimentalTelemetryProbes{};
             s.experimentalProbes->gpuLostPerformancePct = 10;
             s.experimentalProbes->gpuLostPerformanceReason = "POWER";
             s.experimentalProbes->gpuGrantDeficitLevel = 2;
         },
         0, GPUPerformanceLimiter::none, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TelemetrySample last = gpuSample(3, learnedGPU);
        c.prepare(last);
        const auto result = analyzeOneHighLoad(last, readyConfig());
        // Stops here if the sample was not judged, because the share read below is absent without
        // a high-load sample and could not be dereferenced.
        ASSERT_EQ(result.highLoadSampleCount, 1);
        EXPECT_EQ(result.constrainedHighLoadSampleCount, c.constrained);
        EXPECT_EQ(result.likelyLimiter, c.limiter);
        EXPECT_EQ(result.highLoadStateSampleCount, c.stateSamples);
        // With one high-load sample the share is 0/1 or 1/1, so it equals the constrained count.
        // It is a fraction of 1, not of 100.
        EXPECT_EQ(*result.constrainedHighLoadPct(), static_cast<double>(c.constrained));
    }

    // An untrusted probe shows no hidden budget.
    TelemetrySample last = gpuSample(3, learnedGPU);
    // Index 7 is the hidden budget row. Adding or moving a row above it makes this pick a
    // different case.
    cases[7].prepare(last);
    auto untrusted = readyConfig();
    untrusted.gpuGrantedStateTrustVerdict = GPUProbeTrustVerdict::unknown;
    const auto result = analyzeOneHighLoad(last, untrusted);
    EXPECT_EQ(result.likelyLimiter, GPUPerformanceLimiter::none);
    EXPECT_EQ(result.gpuGrantedStateTrustVerdict, GPUProbeTrustVerdict::unknown);
}

// Samples 0 to 2 serve the dwell and 3 to 5 are averaged. An absent, negative or non-numeric level
// adds 0 to the sum but the sample still counts in the divisor of 3.
TEST(GPUClockWindowAnalysis, StateAveragesOverStateSamples) {
    auto samples = gpuBurst(0, 6, learnedGPU);
    samples[3].experimentalProbes = demandProbes();
    samples[3].experimentalProbes->gpuGrantDeficitLevel = nan;  // counts as 0
    samples[4].experimentalProbes = demandProbes();
    samples[4].experimentalProbes->gpuSoftwareGrantedAvgLevel = -2;  // counts as 0
    samples[4].experimentalProbes->gpuGrantDeficitLevel = 1;
    samples[5].experimentalProbes = ExperimentalTelemetryProbes{};  // no state readings
    samples[5].experimentalProbes->gpuBoostRequestedAvgLevel = 8;
    samples[5].experimentalProbes->gpuBoostRequestedDominantLevel = 0;
    // Sample 5 is a state sample through its requested level after all.
    const auto result = analyzeGPU(samples, window(0, 60));
    EXPECT_EQ(result.highLoadSampleCount, 3);
    EXPECT_EQ(result.highLoadStateSampleCount, 3);
    EXPECT_TRUE(result.hasStateSamples());
    EXPECT_DOUBLE_EQ(*result.avgRequestedLevel, (9.0 + 9.0 + 8.0) / 3);
    EXPECT_DOUBLE_EQ(*result.avgGrantedLevel, 9.0 / 3);
    EXPECT_DOUBLE_EQ(*result.avgGrantDeficitLevel, 1.0 / 3);

    const auto without = analyzeGPU(gpuBurst(0, 6, learnedGPU), window(0, 60));
    // Without state samples the averages are absent, which differs from an average of 0.
    EXPECT_FALSE(without.avgRequestedLevel.has_value());
    EXPECT_FALSE(without.hasStateSamples());
}

// The largest count wins, and equal counts are settled in the order public, CLTM, power, hidden.
// In the row 0, 1, 2, 2 power beats hidden; a negative count, as in the last row, names no
// limiter.
TEST(GPUClockWindowAnalysis, LikelyLimiterTieOrder) {
    struct Case {
        std::int64_t publicCount, cltm, power, hidden;
        GPUPerformanceLimiter expected;
    };
    const Case cases[] = {
        {3, 3, 1, 0, GPUPerformanceLimiter::publicConstraint},
        {0, 0, 0, 0, GPUPerformanceLimiter::none},
        {1, 2, 2, 2, GPUPerformanceLimiter::cltm},
        {0, 1, 2, 2, GPUPerformanceLimiter::powerTarget},
        {0, 0, 0, 1, GPUPerformanceLimiter::hiddenBudget},
        {-4, 0, 0, 0, GPUPerformanceLimiter::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GPUClockWindowAnalyzer::likelyLimiter(c.publicCount, c.cltm, c.power, c.hidden),
                  c.expected);
    }
    EXPECT_EQ(toString(GPUPerformanceLimiter::powerTarget), "powerTarget");
    EXPECT_EQ(displayName(GPUPerformanceLimiter::powerTarget), "Power");
    EXPECT_EQ(displayName(GPUPerformanceLimiter::cltm), "CLTM");
    // Parsing rejects the display name, so text meant to be read back has to come from toString.
    EXPECT_FALSE(fromString<GPUPerformanceLimiter>("Power").has_value());
}

CPUClockWindowAnalysis analyzeCPU(const std::vector<TelemetrySample>& samples,
                                  const ClosedDateRange& range,
                                  const GPUClockWindowAnalysisConfig& config = readyConfig()) {
    return CPUClockWindowAnalyzer::analyze(samples, range, config);
}

// One sample is enough for a CPU judgement. A load of exactly 70 % is judged and 69.9 % is not,
// hence two visible samples and one under high load.
TEST(CPUClockWindowAnalysis, FirstJudgedSampleCountsAtOnce) {
    const auto result =
        analyzeCPU({cpuSample(0, 2700, 70), cpuSample(1, 2700, 69.9)}, window(0, 60));
    EXPECT_TRUE(result.judgmentReady);
    EXPECT_EQ(result.visibleSampleCount, 2);
    EXPECT_EQ(result.highLoadSampleCount, 1);
    EXPECT_EQ(result.mostRecentHighLoadSampleDate, at(0));
    EXPECT_DOUBLE_EQ(*result.clockLossPct, 0.1);
    // 2700 of 3000 is a 10 % drop: under the 12 % a fully loaded CPU needs.
    EXPECT_TRUE(result.throttleSpans.empty());

    auto notReady = readyConfig();
    notReady.cpuReadyForJudgment = false;
    const auto withheld = analyzeCPU({cpuSample(0, 2000)}, window(0, 60), notReady);
    EXPECT_FALSE(withheld.judgmentReady);
    EXPECT_EQ(withheld.visibleSampleCount, 1);
    EXPECT_FALSE(withheld.clockRetentionPct().has_value());
}

// The clock of 2500 out of 3000 is a drop of 16.7 %, past the 12 % needed, so the outcome of each
// row rests on dominance alone.
TEST(CPUClockWindowAnalysis, ThrottleNeedsCPUDominance) {
    struct Case {
        const char* name;
        double cpuPower, gpuPower, totalPower, cpuUtil, gpuUtil;
        bool confirmed;
    };
    // Either a power share of 30 % or a load lead of 10 points is enough. In the third row the CPU
    // has 5 of 30 W and leads by 5 points, so both fail; with the lead at 10 the same powers pass.
    const Case cases[] = {
        {"CPU takes the power", 20, 2, 25, 100, 100, true},
        {"30 % of the total", 9, 21, 30, 100, 100, true},
        {"GPU takes the power", 5, 20, 30, 100, 95, false},
        {"CPU load leads by 10 points", 5, 20, 30, 100, 90, true},
        {"no total, equal powers", 0, 0, 0, 100, 100, true},
        {"powers not numbers", nan, nan, nan, 100, 95, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TelemetrySample sample = cpuSample(0, 2500);
        sample.cpuPowerW = c.cpuPower;
        sample.gpuPowerW = c.gpuPower;
        sample.totalPowerW = c.totalPower;
        sample.cpuUtilPct = c.cpuUtil;
        sample.gpuUtilPct = c.gpuUtil;
        const auto result = analyzeCPU({sample}, window(0, 60));
        // Lack of dominance removes the throttle span but not the sample, which still counts as
        // high load.
        EXPECT_EQ(result.highLoadSampleCount, 1);
        EXPECT_EQ(!result.throttleSpans.empty(), c.confirmed);
    }
}

TEST(CPUClockWindowAnalysis, RollingReferenceAndSpans) {
    std::vector<TelemetrySample> samples{cpuSample(-10, 3300)};
    for (int i = 0; i < 8; ++i) {
        // The dip to 2800 at second 4 is 15.2 % below 3300, while the learned 3000 would make it
        // just 6.7 %. The span thus depends on the rolling reference.
        samples.push_back(cpuSample(i, i == 4 ? 2800 : 3300));
    }
    const auto result = analyzeCPU(samples, window(0, 10));
    EXPECT_EQ(result.highLoadSampleCount, 8);
    // The loss is a mean over the eight visible samples: one loses 500/3300 and seven lose
    // nothing. The sample at -10 does not enter the divisor.
    EXPECT_DOUBLE_EQ(*result.clockLossPct, (500.0 / 3300.0) / 8);
    EXPECT_EQ(result.throttleSpans, (std::vector<ClockWindowThrottleSpan>{{at(3.5), at(4.5)}}));
}

// A result is usable when it has high-load samples and a loss value; the selection names the
// usable side, both, or none.
TEST(PeakPerformanceDomain, SelectsTheUsableResults) {
    CPUClockWindowAnalysis cpuUsable;
    cpuUsable.highLoadSampleCount = 3;
    cpuUsable.clockLossPct = 0.02;
    CPUClockWindowAnalysis cpuWithoutLoss;
    cpuWithoutLoss.highLoadSampleCount = 3;
    GPUClockWindowAnalysis gpuUsable;
    gpuUsable.highLoadSampleCount = 1;
    // A loss of 0 is still a value, unlike the absent loss of cpuWithoutLoss, so this result stays
    // usable.
    gpuUsable.clockLossPct = 0;
    const GPUClockWindowAnalysis gpuEmpty;

    EXPECT_EQ(selectPeakPerformanceDomain(cpuUsable, gpuUsable),
              PeakPerformanceDomainSelection::combined);
    EXPECT_EQ(selectPeakPerformanceDomain(cpuUsable, gpuEmpty),
              PeakPerformanceDomainSelection::cpu);
    EXPECT_EQ(selectPeakPerformanceDomain(cpuWithoutLoss, gpuUsable),
              PeakPerformanceDomainSelection::gpu);
    EXPECT_EQ(selectPeakPerformanceDomain(cpuWithoutLoss, gpuEmpty),
              PeakPerformanceDomainSelection::none);
    EXPECT_FALSE(gpuEmpty.clockRetentionPct().has_value());
    EXPECT_FALSE(gpuEmpty.constrainedHighLoadPct().has_value());
}

// Starts again from base before each change, so every inequality is caused by one field.
TEST(GPUClockWindowAnalysisConfig, EqualityCoversEveryField) {
    const auto base = readyConfig();
    auto other = base;
    EXPECT_EQ(base, other);
    other.baselinePFreqMHz = 3200;
    EXPECT_NE(base, other);
    other = base;
    other.strictFloorRatio = 0.9;
    EXPECT_NE(base, other);
    other = base;
    other.gpuGrantedStateTrustVerdict = GPUProbeTrustVerdict::incoherent;
    EXPECT_NE(base, other);
}

}  // namespace
}  // namespace ordax
