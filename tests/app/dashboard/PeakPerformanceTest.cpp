/*
 * Checks how a CPU and a GPU clock analysis become one Peak Performance readout.
 * PeakPerformanceAnalysis::of joins the two and picks the domain, and free functions then derive
 * the value text, the colour and the help text from that result. Most tests build the analyses by
 * hand, so that a single field decides the outcome; one runs the real analyzers over an empty
 * history. The last two pass the same results to the inset card and check its text, tooltip and
 * fit.
 */
#include "app/dashboard/PeakPerformance.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLayout>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "app/dashboard/PeakPerformanceInsetCard.hpp"

namespace ordax {
namespace {

// Despite its name, clockLossPct is a fraction: 0.0153 means 1.53% lost and 98.47% kept. An
// analysis counts as ready unless a test says otherwise, so the still-learning cases must pass
// false.
CPUClockWindowAnalysis cpuAnalysis(std::optional<double> loss, std::int64_t count,
                                   bool ready = true) {
    CPUClockWindowAnalysis cpu;
    cpu.judgmentReady = ready;
    cpu.clockLossPct = loss;
    cpu.highLoadSampleCount = count;
    return cpu;
}

// Leaves the requested and granted state fields at their defaults; tests of the longer GPU help
// text fill them in afterwards.
GPUClockWindowAnalysis gpuAnalysis(std::optional<double> loss, std::int64_t count,
                                   bool ready = true) {
    GPUClockWindowAnalysis gpu;
    gpu.judgmentReady = ready;
    gpu.clockLossPct = loss;
    gpu.highLoadSampleCount = count;
    return gpu;
}

TEST(PeakPerformanceTest, TheDomainFollowsWhichAnalysesHaveHighLoadSamplesAndALoss) {
    struct Case {
        CPUClockWindowAnalysis cpu;
        GPUClockWindowAnalysis gpu;
        PeakPerformanceDomain domain;
    };
    // A domain needs both a loss and at least one high-load sample. In the second row the GPU has
    // four samples but no loss, and in the third the CPU has a loss but no samples, so each drops
    // out.
    const std::vector<Case> cases = {
        {cpuAnalysis(0.1, 3), gpuAnalysis(0.2, 4), PeakPerformanceDomain::combined},
        {cpuAnalysis(0.1, 3), gpuAnalysis(std::nullopt, 4), PeakPerformanceDomain::cpu},
        {cpuAnalysis(0.1, 0), gpuAnalysis(0.2, 1), PeakPerformanceDomain::gpu},
        {cpuAnalysis(std::nullopt, 0), gpuAnalysis(std::nullopt, 0), PeakPerformanceDomain::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PeakPerformanceAnalysis::of(c.cpu, c.gpu).domain, c.domain);
    }
}

TEST(PeakPerformanceTest, TheValueAndItsColourFollowTheInclusiveThresholds) {
    struct Case {
        double retention;
        std::string text;
        DashboardTint tint;
    };
    // The colour is judged on the unrounded retention, the text on one decimal. 0.9799 therefore
    // reads 98.0% like the row before it but is yellow, and 0.9299 reads 93.0% but is red.
    const std::vector<Case> cases = {
        {0.98, "98.0%", DashboardTint::green},   {0.9799, "98.0%", DashboardTint::yellow},
        {0.93, "93.0%", DashboardTint::yellow},  {0.9299, "93.0%", DashboardTint::red},
        {0.9847, "98.5%", DashboardTint::green}, {1.0, "100.0%", DashboardTint::green},
    };
    for (const auto& c : cases) {
        // The loss that leaves exactly this retention.
        const double loss = 1.0 - c.retention;
        // Guards the rows that sit right on a threshold: if the subtraction rounded, 0.98 could
        // land just below the limit and the wrong colour would look like a fault in the
        // thresholds.
        ASSERT_EQ(1.0 - loss, c.retention);
        // The empty braces give a default GPU analysis, which does not qualify, so the CPU alone
        // decides the value.
        const auto analysis = PeakPerformanceAnalysis::of(cpuAnalysis(loss, 5), {});
        EXPECT_EQ(peakPerformanceValueText(analysis), c.text) << c.retention;
        EXPECT_EQ(peakPerformanceTint(analysis), c.tint) << c.retention;
    }
    // A loss above the whole reference clamps to nothing kept, never below.
    const auto lostAll = PeakPerformanceAnalysis::of(cpuAnalysis(1.4, 5), {});
    // 1 - 1.4 is -0.4, which without the clamp would read as -40.0%.
    EXPECT_EQ(peakPerformanceValueText(lostAll), "0.0%");
    EXPECT_EQ(peakPerformanceTint(lostAll), DashboardTint::red);
}

TEST(PeakPerformanceTest, WithNothingToJudgeTheReadoutIsADashInTheSecondaryColour) {
    // Real analyses of an empty history: neither domain is ready to be judged.
    const ClosedDateRange window{dateFromUnixSeconds(1000), dateFromUnixSeconds(1300)};
    const GPUClockWindowAnalysisConfig config;
    const auto analysis =
        PeakPerformanceAnalysis::of(CPUClockWindowAnalyzer::analyze({}, window, config),
                                    GPUClockWindowAnalyzer::analyze({}, window, config));
    EXPECT_EQ(analysis.domain, PeakPerformanceDomain::none);
    // The retention is absent, not zero. That difference gives a dash here, where a complete loss
    // gives 0.0%.
    EXPECT_FALSE(analysis.clockRetentionPct());
    EXPECT_EQ(peakPerformanceValueText(analysis), "\u2014");
    EXPECT_EQ(peakPerformanceTint(analysis), DashboardTint::secondary);
    // The window name only chooses the label in the text. The range analysed above is 300 s long,
    // and the sentence still says 1m because that name was passed.
    EXPECT_EQ(peakPerformanceHelp(analysis, "oneMinute"),
              "Ordax is still learning this machine's CPU and GPU high-load clock references. "
              "Peak Performance stays blank until a learned reference is available and qualified "
              "load appears in the current 1m window.");
}

TEST(PeakPerformanceTest, TheWaitingTextNamesOnlyTheDomainsStillLearning) {
    const auto cpuWaiting =
        PeakPerformanceAnalysis::of(cpuAnalysis(std::nullopt, 0, false), gpuAnalysis({}, 0));
    // The GPU has no loss either, but it is ready, so it is not listed as waiting. Being ready and
    // having a value are separate conditions.
    EXPECT_EQ(waitingPeakPerformanceDomains(cpuWaiting), std::vector<std::string>{"CPU"});
    EXPECT_EQ(peakPerformanceHelp(cpuWaiting, "fiveMinutes"),
              "Ordax is still learning this machine's CPU high-load clock reference. Peak "
              "Performance stays blank until a learned reference is available and qualified load "
              "appears in the current 5m window.");
    EXPECT_EQ(peakPerformanceValueText(cpuWaiting), "\u2014");

    const auto bothReady = PeakPerformanceAnalysis::of(cpuAnalysis({}, 0), gpuAnalysis({}, 0));
    EXPECT_TRUE(waitingPeakPerformanceDomains(bothReady).empty());
    // Once both references are learned, the text changes from still learning to no qualified load.
    // A window name the code does not know is labelled 5m.
    EXPECT_EQ(peakPerformanceHelp(bothReady, "someFutureWindow"),
              "No qualified high-load CPU or GPU samples are present in the current 5m window.");
}

TEST(PeakPerformanceTest, TheWindowLabelIsOneMinuteOnlyForItsExactRawValue) {
    EXPECT_EQ(trendWindowLabel("oneMinute"), "1m");
    EXPECT_EQ(trendWindowLabel("fiveMinutes"), "5m");
    // The match is case-sensitive, so a capital letter is enough to fall through to the
    // five-minute label.
    EXPECT_EQ(trendWindowLabel("OneMinute"), "5m");
    EXPECT_EQ(trendWindowLabel(""), "5m");
}

TEST(PeakPerformanceTest, TheCpuHelpCountsSamplesInTheSingularOnlyForOne) {
    // 1 - 0.0153 = 0.9847, which rounds to the 98.5% at the end of the sentence.
    EXPECT_EQ(peakPerformanceHelp(PeakPerformanceAnalysis::of(cpuAnalysis(0.0153, 12), {}),
                                  "fiveMinutes"),
              "Peak Performance shows realized CPU P-cluster clock as a share of the learned "
              "high-load reference across 12 high-load samples in the current 5m window. 100% "
              "means the CPU kept its learned high-load ceiling. Current result: 98.5%.");
    // The searched text runs on to the word after the noun, because a shorter piece ending in
    // "sample" would also be found inside "samples".
    EXPECT_NE(
        peakPerformanceHelp(PeakPerformanceAnalysis::of(cpuAnalysis(0.0, 1), {}), "fiveMinutes")
            .find("across 1 high-load sample in"),
        std::string::npos);
}

TEST(PeakPerformanceTest, TheCombinedValueIsThePlainMeanOfTheTwoRetentions) {
    // The sample counts are deliberately unequal. The plain mean of 98.8 and 91.0 is 94.9, while
    // weighting by 1 and 7 samples would give about 92.0.
    const auto analysis = PeakPerformanceAnalysis::of(cpuAnalysis(0.012, 1), gpuAnalysis(0.09, 7));
    EXPECT_EQ(analysis.domain, PeakPerformanceDomain::combined);
    EXPECT_EQ(peakPerformanceValueText(analysis), "94.9%");
    // The CPU alone would be green; the mean is what is judged.
    EXPECT_EQ(peakPerformanceTint(analysis), DashboardTint::yellow);
    EXPECT_EQ(peakPerformanceHelp(analysis, "oneMinute"),
              "Peak Performance averages CPU and GPU realized high-load retention when both "
              "domains are qualified in the current 1m window. CPU retained 98.8% across 1 "
              "high-load sample; GPU retained 91.0% across 7 high-load samples. Combined result: "
              "94.9%.");
}

TEST(PeakPerformanceTest, TheGpuHelpJoinsRetentionProbeConstraintAndLimiterSentences) {
    // The numbers show the formatting rules: 5.01 is close enough to a whole level to read P5, 3.6
    // keeps its decimal, the deficit of 1.4 is written 1.40, and 3 of 7 is 42.86%, shown as 43%.
    GPUClockWindowAnalysis gpu = gpuAnalysis(0.05, 7);
    gpu.highLoadStateSampleCount = 7;
    gpu.avgRequestedLevel = 5.01;
    gpu.avgGrantedLevel = 3.6;
    gpu.avgGrantDeficitLevel = 1.4;
    gpu.constrainedHighLoadSampleCount = 3;
    gpu.likelyLimiter = GPUPerformanceLimiter::powerTarget;
    EXPECT_EQ(peakPerformanceHelp(PeakPerformanceAnalysis::of({}, gpu), "fiveMinutes"),
              "Peak Performance shows realized GPU clock as a share of the learned high-load "
              "reference across 7 high-load samples in the current 5m window. 100% means the GPU "
              "kept its learned high-load ceiling. Current result: 95.0%. Average requested "
              "versus granted GPU state was P5 to P3.6, with an average deficit of 1.40 state "
              "levels. 3 of 7 high-load samples (43%) were meaningfully constrained. Likely "
              "limiter: GPU power-target reduction.");
}

TEST(PeakPerformanceTest, TheGpuProbeAndLimiterSentencesCoverEveryCase) {
    GPUClockWindowAnalysis gpu = gpuAnalysis(0.0, 1);
    gpu.highLoadStateSampleCount = 1;
    gpu.avgRequestedLevel = 4.0;
    gpu.avgGrantedLevel = 4.0;
    gpu.avgGrantDeficitLevel = 0.0;
    gpu.gpuGrantedStateTrustVerdict = GPUProbeTrustVerdict::incoherent;
    // The parts searched for begin and end with a space, so a match also shows that the sentence
    // is separated from the ones around it.
    const auto contains = [](const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    };
    // An incoherent verdict wins even with all three averages present.
    EXPECT_TRUE(contains(gpuPeakPerformanceHelp(gpu, "fiveMinutes"),
                         " Granted and deficit GPU state probes were internally inconsistent on "
                         "this machine, so they were ignored for throttle and limiter "
                         "conclusions. "));
    // Has to be reset first, because an incoherent verdict takes precedence and would hide the
    // sentence checked next.
    gpu.gpuGrantedStateTrustVerdict = GPUProbeTrustVerdict::trusted;
    // The three averages are still set, so it is the zero count that makes the probes unavailable.
    // The constraint sentence uses highLoadSampleCount instead, which is still 1, hence 0 of 1.
    gpu.highLoadStateSampleCount = 0;
    EXPECT_TRUE(contains(gpuPeakPerformanceHelp(gpu, "fiveMinutes"),
                         " Requested and granted GPU state probes were unavailable in this "
                         "window. "));
    // The constraint sentence keeps its plural for one sample.
    EXPECT_TRUE(contains(gpuPeakPerformanceHelp(gpu, "fiveMinutes"),
                         "0 of 1 high-load samples (0%) were meaningfully constrained."));

    const std::vector<std::pair<GPUPerformanceLimiter, std::string>> limiters = {
        {GPUPerformanceLimiter::none, "No dominant limiter was detected in this window."},
        {GPUPerformanceLimiter::publicConstraint,
         "Likely limiter: public macOS graphics or thermal constraint."},
        {GPUPerformanceLimiter::cltm, "Likely limiter: CLTM-style internal thermal budgeting."},
        {GPUPerformanceLimiter::powerTarget, "Likely limiter: GPU power-target reduction."},
        {GPUPerformanceLimiter::hiddenBudget,
         "Likely limiter: hidden internal package-budget or soak limit."},
    };
    for (const auto& [limiter, sentence] : limiters) {
        gpu.likelyLimiter = limiter;
        const std::string help = gpuPeakPerformanceHelp(gpu, "fiveMinutes");
        // Compares only the tail, which fixes the limiter sentence as the last one. The help must
        // be at least as long as the sentence, or the unsigned subtraction wraps and substr
        // throws.
        EXPECT_EQ(help.substr(help.size() - sentence.size()), sentence);
    }
}

TEST(PeakPerformanceTest, APerformanceLevelReadsWholeWhenCloserThanFiveHundredthsToAWholeNumber) {
    // 4.02 and 3.96 lie 0.02 and 0.04 from 4 and read as 4. 4.06 lies 0.06 away, so it keeps one
    // decimal and rounds to 4.1.
    const std::vector<std::pair<double, std::string>> cases = {
        {7.0, "7"},   {4.02, "4"},  {3.96, "4"}, {4.3, "4.3"},
        {2.5, "2.5"}, {3.5, "3.5"}, {0.0, "0"},  {4.06, "4.1"},
    };
    for (const auto& [level, text] : cases) {
        EXPECT_EQ(formatPerformanceLevel(level), text) << level;
    }
}

TEST(PeakPerformanceTest, TheInsetCardShowsTheValueInItsColourWithTheHelpAsTooltip) {
    // A Qt widget needs a QApplication to exist first, so both card tests rely on the test program
    // having created one.
    PeakPerformanceInsetCard card;
    EXPECT_EQ(card.size(), QSize(196, 96));
    // Before any analysis is shown, the card already has the dash and colour of an empty result,
    // so it never starts out blank.
    EXPECT_EQ(card.valueText(), QString::fromUtf8("\u2014"));
    EXPECT_EQ(card.valueTint(), DashboardTint::secondary);

    const auto analysis = PeakPerformanceAnalysis::of(cpuAnalysis(0.0153, 12), {});
    card.showAnalysis(analysis, "oneMinute");
    EXPECT_EQ(card.valueText(), "98.5%");
    EXPECT_EQ(card.valueTint(), DashboardTint::green);
    EXPECT_EQ(card.toolTip().toStdString(), peakPerformanceHelp(analysis, "oneMinute"));
}

// In the fixed 196 x 96 card the nominal fonts need a few points more height
// than there is: the title keeps both its lines whole, the value shrinks, and
// neither goes below the smallest size the readout allows.
TEST(PeakPerformanceTest, TheInsetCardShowsTitleAndValueWholeWithinTheirSmallestSizes) {
    // The three results read as a dash, 100.0% and 0.0%, which covers short and long texts for the
    // same space.
    const struct {
        const char* what;
        PeakPerformanceAnalysis analysis;
    } cases[] = {
        {"no value", {}},
        {"the widest value", PeakPerformanceAnalysis::of(cpuAnalysis(0.0, 12), {})},
        {"a narrow value", PeakPerformanceAnalysis::of(cpuAnalysis(1.0, 12), {})},
    };
    // One card serves all cases in turn, so each fit is also checked after the font was set for a
    // different text.
    PeakPerformanceInsetCard card;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        card.showAnalysis(c.analysis, "fiveMinutes");
        // The card is never shown and no event loop runs here, so the layout has to be applied by
        // hand before the label sizes mean anything.
        card.layout()->activate();
        // The limits are rounded up because pixel sizes are whole numbers: 16.2 x 0.8 = 12.96
        // gives 13 for the title, and 27.9 x 0.72 = 20.088 gives 21 for the value.
        const struct {
            const char* name;
            double smallest;
        } labels[] = {{"title", std::ceil(16.2 * 0.8)}, {"value", std::ceil(27.9 * 0.72)}};
        for (const auto& [name, smallest] : labels) {
            const auto* label = card.findChild<QLabel*>(name);
            // The labels are found by object name, so renaming one in the card gives a null
            // pointer here; the assertion stops before it is used.
            ASSERT_NE(label, nullptr) << name;
            // The size hint is the room the label asks for with its current font. If it exceeded
            // the actual size, part of the text would be cut off.
            EXPECT_LE(label->sizeHint().width(), label->width()) << name;
            EXPECT_LE(label->sizeHint().height(), label->height()) << name;
            EXPECT_TRUE(card.contentsRect().contains(label->geometry())) << name;
            // pixelSize() returns -1 for a font set in points, so this also requires the card to
            // set its fonts in pixels.
            EXPECT_GE(label->font().pixelSize(), smallest) << name;
        }
    }
    // Fitting has to come from smaller fonts; the card must not have grown to make room.
    EXPECT_EQ(card.size(), QSize(196, 96));
}

}  // namespace
}  // namespace ordax
