/*
 * Checks how a performance warning that is only observed is compared with one that would count as
 * a constraint: each decision is asked about with and without the constraint, and a flag records
 * where the answers would differ. The fixture answers those questions from plain fields, so a test
 * sets the fields and then calls evaluate(). The later tests build results by hand and check their
 * summary text and the reporter. The reporter keeps its on/off state in a bool owned by the
 * caller, and that bool is what turns a lasting condition into a single event.
 */
#include "control_loop/PerformanceWarningCounterfactual.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control_loop/EstimatorFixtures.hpp"

namespace ordax {
namespace {

using test::at;
using test::calmSample;

// The sample sits at 100 s so that release tests can place the last strict throttle a known number
// of seconds before it.
TelemetrySample warned(std::int64_t code = 3, bool supported = true) {
    TelemetrySample s = calmSample(100);
    s.performanceWarningSupported = supported;
    s.performanceWarningCode = code;
    return s;
}

// Stand-ins for the loop's takeover, release and thermal-debt decisions, with
// answers the test sets.
struct CounterfactualFixture : ::testing::Test {
    bool takeoverWithConstraint = false;
    bool takeoverWithout = false;
    // Equal debts mean that the constraint makes no difference, so pre-cooling stays unflagged
    // until a test raises debtWith.
    double debtWithout = 0.1;
    double debtWith = 0.1;
    // Records the recovered argument of each release question, so a test can tell "asked and
    // refused" from "not asked at all".
    std::vector<bool> releaseAskedRecovered;
    // Must be declared before situation, which is initialised from it. Tests change isWarning
    // after construction and expect evaluate() to see the change, so situation has to refer to
    // this member rather than hold a copy.
    ThrottleAssessment assessment;
    CounterfactualSituation situation{ControlMode::quiet, ControlAuthorityState::ordax,
                                      std::nullopt, assessment};

    // The lambdas capture this and read the fields when they are called, so the returned object
    // must not outlive the fixture.
    CounterfactualDecisions decisions() {
        return {
            .takesOver =
                [this](bool constraint) {
                    return constraint ? takeoverWithConstraint : takeoverWithout;
                },
            .releaseIsSafe =
                [this](bool recovered, bool constraint) {
                    // Release is only ever asked about without the constraint; what varies is
                    // whether the machine counts as recovered.
                    EXPECT_FALSE(constraint);
                    releaseAskedRecovered.push_back(recovered);
                    // Echoing the argument makes wouldRelease show directly which recovery answer
                    // the evaluation worked out.
                    return recovered;
                },
            .thermalDebtTarget =
                [this](bool constraint) { return constraint ? debtWith : debtWithout; },
        };
    }

    PerformanceWarningCounterfactual evaluate(const TelemetrySample& s) {
        return evaluatePerformanceWarningCounterfactual(s, situation, decisions());
    }
};

TEST_F(CounterfactualFixture, WithoutAnObservedWarningNothingIsSet) {
    assessment.isWarning = false;
    // With these two settings an observed warning would raise both the takeover and the warning
    // flag, so an empty result proves that the samples were rejected.
    takeoverWithConstraint = true;
    // Code 0, a code marked as unsupported and a plain calm sample all count as no warning.
    for (const TelemetrySample& s : {warned(0), warned(3, false), calmSample(0)}) {
        EXPECT_EQ(evaluate(s), PerformanceWarningCounterfactual{});
    }
}

TEST_F(CounterfactualFixture, UnderAPublicConstraintTheWarningAddsNothing) {
    TelemetrySample s = warned();
    // A reduced CPU speed limit is already a public constraint, so the answers cannot differ
    // because of the warning, even with a takeover set up to differ.
    s.cpuSpeedLimitPct = 80;
    takeoverWithConstraint = true;
    const PerformanceWarningCounterfactual c = evaluate(s);
    EXPECT_TRUE(c.warningObserved);
    EXPECT_FALSE(c.wouldHaveActed());
}

TEST_F(CounterfactualFixture, EachQuestionComparesTheAnswerWithAndWithoutTheConstraint) {
    assessment.isWarning = true;
    // The assessment already warns and the other answers agree, which leaves only the first flag,
    // the observation itself.
    EXPECT_EQ(evaluate(warned()),
              (PerformanceWarningCounterfactual{true, false, false, false, false}));

    assessment.isWarning = false;
    EXPECT_TRUE(evaluate(warned()).wouldWarn);

    assessment.isWarning = true;
    takeoverWithConstraint = true;
    EXPECT_TRUE(evaluate(warned()).wouldTakeOver);
    takeoverWithout = true;  // it takes over anyway
    EXPECT_FALSE(evaluate(warned()).wouldTakeOver);

    debtWith = 0.11;  // 0.1 + 0.01 is not below 0.11
    EXPECT_FALSE(evaluate(warned()).wouldPreCool);
    // 0.1 + 0.01 = 0.11 is below 0.12, so the constraint now adds more than the 0.01 margin.
    debtWith = 0.12;
    EXPECT_TRUE(evaluate(warned()).wouldPreCool);
}

TEST_F(CounterfactualFixture, ReleaseIsAskedOnlyInQuietHybridWithTheLoopInCharge) {
    assessment.isWarning = true;
    EXPECT_FALSE(evaluate(warned()).wouldRelease);  // quiet mode
    situation.mode = ControlMode::quietHybrid;
    situation.authority = ControlAuthorityState::system;
    EXPECT_FALSE(evaluate(warned()).wouldRelease);
    // Neither the wrong mode nor the wrong authority may even reach the release question.
    EXPECT_TRUE(releaseAskedRecovered.empty());

    situation.authority = ControlAuthorityState::ordax;
    EXPECT_TRUE(evaluate(warned()).wouldRelease);  // never throttled
    // 19 s since the last strict throttle is too short to count as recovered; the next case shows
    // that exactly 20 s is enough.
    situation.lastStrictThrottleAt = at(100 - 19);
    EXPECT_FALSE(evaluate(warned()).wouldRelease);
    situation.lastStrictThrottleAt = at(100 - 20);
    EXPECT_TRUE(evaluate(warned()).wouldRelease);
    // One entry for each of the three evaluations under the loop's authority: never throttled, 19
    // s and 20 s.
    EXPECT_EQ(releaseAskedRecovered, (std::vector<bool>{true, false, true}));
}

// The initialisers are positional: observed, takeover, release, warning, pre-cooling. Reordering
// the members would silently change what these cases mean.
TEST(CounterfactualSummaryTest, SummaryListsTheWouldHaveActedFlagsInOrder) {
    EXPECT_EQ((PerformanceWarningCounterfactual{true, true, true, true, true}).summary(),
              "takeover, release, warning, pre-cooling");
    EXPECT_EQ((PerformanceWarningCounterfactual{true, true, false, false, true}).summary(),
              "takeover, pre-cooling");
    // An observation alone is not an action, so it leaves the summary empty.
    EXPECT_EQ((PerformanceWarningCounterfactual{true, false, false, false, false}).summary(), "");
    EXPECT_EQ(PerformanceWarningCounterfactual::passive(warned()),
              (PerformanceWarningCounterfactual{true, false, false, false, false}));
}

TEST(CounterfactualReportTest, ALastingCounterfactualIsReportedOnceAndClearedOnce) {
    ManualClock clock;
    bool active = false;
    std::vector<RuntimeEvent> events;
    // active is passed by reference and changed by the reporter; the lambda keeps only the ticks
    // that produced an event.
    const auto report = [&](const TelemetrySample& s, const PerformanceWarningCounterfactual& c) {
        if (auto event = reportPerformanceWarningCounterfactualIfNeeded(active, s, c, clock)) {
            events.push_back(*event);
        }
    };
    const PerformanceWarningCounterfactual takeoverAndPreCool{true, true, false, false, true};
    for (int tick = 0; tick < 10; ++tick) {
        report(warned(3), takeoverAndPreCool);
    }
    // A change among the flags while active is no news.
    report(warned(3), PerformanceWarningCounterfactual{true, false, false, true, false});
    ASSERT_EQ(events.size(), 1u);
    // The text comes from the first report, so the later switch to the warning flag does not
    // appear in it.
    EXPECT_EQ(events[0].message, "Performance warning 3 would alter takeover, pre-cooling");
    EXPECT_EQ(events[0].level, EventLevel::info);
    EXPECT_EQ(events[0].type, RuntimeEventType::generic);
    EXPECT_TRUE(active);

    report(calmSample(0), PerformanceWarningCounterfactual::passive(calmSample(0)));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].message, "Performance warning counterfactual cleared");
    EXPECT_FALSE(active);
}

TEST(CounterfactualReportTest, ThePassiveCounterfactualOnlyEverClears) {
    ManualClock clock;
    bool active = false;
    // The warning is observed here with code 5, yet passive() sets no action flag, and only those
    // flags can switch the report on.
    const TelemetrySample s = warned(5);
    EXPECT_FALSE(reportPerformanceWarningCounterfactualIfNeeded(
        active, s, PerformanceWarningCounterfactual::passive(s), clock));
    EXPECT_FALSE(active);

    // With the report already on, the same sample clears it: the warning need not go away, it only
    // has to stop altering decisions.
    active = true;
    const auto cleared = reportPerformanceWarningCounterfactualIfNeeded(
        active, s, PerformanceWarningCounterfactual::passive(s), clock);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->message, "Performance warning counterfactual cleared");
    EXPECT_FALSE(active);
}

TEST(CounterfactualReportTest, AMissingCodeIsReportedAsZero) {
    ManualClock clock;
    bool active = false;
    TelemetrySample s = warned();
    // The code is optional; the message falls back to 0 instead of reading an empty value.
    s.performanceWarningCode.reset();
    const auto event = reportPerformanceWarningCounterfactualIfNeeded(
        active, s, PerformanceWarningCounterfactual{true, false, true, false, false}, clock);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->message, "Performance warning 0 would alter release");
}

}  // namespace
}  // namespace ordax
