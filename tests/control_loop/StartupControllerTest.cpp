/*
 * Exercises the state machine that moves start-up control between observe, anticipatory and
 * steady, together with the dwell times and thresholds it works by. A Context holds what the
 * controller reads, with learnt thresholds or without, and hands it over as one StartupInputs; the
 * progress sits in a StartupProgressState that the calls change in place. Time reaches the machine
 * through the sample's timestamp, so a test sets the length of a stretch by choosing when its
 * sample was taken. The expected figures follow from the same few learnt numbers, so changing one
 * of those can move several expectations at once.
 */
#include <cmath>
#include <optional>

#include <gtest/gtest.h>

#include "control_loop/StartupController.hpp"

namespace ordax {
namespace {

const Date kT0 = dateFromReferenceSeconds(800'000'000);

// What the start-up controller reads, held by the test.
struct Context {
    // When empty, the thresholds come from the statistics, the snapshot and the sample, and the
    // horizon from the adaptive model or, failing that, is one second.
    std::optional<AdaptiveControllerParameters> parameters;
    std::optional<AdaptiveLeadModel> adaptiveModel;
    std::optional<ControlContextSnapshot> snapshot;
    double riskEMA = 0;
    StartupStatistics statistics;

    // Built afresh on each call, so a field changed between two calls is seen by the second.
    StartupInputs inputs() const {
        return {parameters, adaptiveModel, snapshot, riskEMA, statistics};
    }

    // Learnt thresholds: anticipate at risk 0.5 or 60 W, steady at 0.8, back
    // to observe below 0.2 at low load (under 15 W and 30 %), back to
    // anticipate below 0.65; a 5 s horizon and a multiplier of 2.
    static Context learnt() {
        Context c;
        AdaptiveControllerParameters p;
        p.horizonSeconds = 5;
        p.startupTransitionParams.observeToAnticipatoryRisk = 0.5;
        p.startupTransitionParams.observeToAnticipatoryPowerW = 60;
        p.startupTransitionParams.anticipatoryToSteadyRisk = 0.8;
        // With the 5 s horizon this gives a dwell of 5 × 0.6 × 2 = 6 s and ends anticipation after
        // 5 × 2 = 10 s.
        p.startupTransitionParams.anticipatoryMaxSecondsMultiplier = 2;
        p.startupTransitionParams.steadyToObserveRisk = 0.2;
        // Has to stay above the entry threshold of 0.5: the transition table needs the band
        // between them, where a risk of 0.6 sends steady back to anticipatory.
        p.startupTransitionParams.steadyToAnticipatoryRisk = 0.65;
        p.startupTransitionParams.lowLoadPowerW = 15;
        p.startupTransitionParams.lowLoadUtilPct = 30;
        c.parameters = p;
        // Plus 0.001 this is 0.301, under the learnt 0.5, so the entry threshold in the transition
        // table stays at 0.5.
        c.riskEMA = 0.3;
        return c;
    }
};

// The defaults lie between low load (15 W, 30 %) and the 60 W trigger, so a plain sample neither
// starts anticipation by its power nor counts as low load.
TelemetrySample at(double seconds, double powerW = 30, double utilPct = 50) {
    TelemetrySample s;
    s.timestamp = kT0 + Seconds(seconds);
    s.totalPowerW = powerW;
    s.cpuUtilPct = utilPct;
    // Half the CPU's load, which leaves the CPU the busier of the two; the fallback for the
    // low-load utilisation is therefore 50 and not 25.
    s.gpuUtilPct = utilPct / 2;
    return s;
}

// A machine that has been in `state` since kT0.
StartupProgressState since(StartupControlState state) {
    StartupProgressState progress;
    progress.state = state;
    // With an entry time set the machine is past its first call, and a sample at n seconds ends a
    // stretch of exactly n seconds.
    progress.enteredAt = kT0;
    progress.lastChangeAt = kT0;
    return progress;
}

TEST(StartupDwell, GrowsWithTheSquareRootOfTheWindowAndNeverFallsUnderTwoTicks) {
    StartupStatistics full;
    full.windowCount = 1200;
    full.meanTickIntervalS = 0.25;
    EXPECT_NEAR(startupMinimumDwellSeconds(full), 0.25 * 0.5 * std::sqrt(1200.0), 1e-12);
    EXPECT_NEAR(startupMinimumDwellSeconds(full), 4.33, 0.005);

    StartupStatistics four;
    // 0.25 × 0.5 × √4 is 0.25 s, shorter than two ticks of 0.25 s, so the lower limit of 0.5 s
    // applies.
    four.windowCount = 4;
    four.meanTickIntervalS = 0.25;
    EXPECT_DOUBLE_EQ(startupMinimumDwellSeconds(four), 0.5);
    // Without two entries a quarter second stands in for the interval.
    EXPECT_DOUBLE_EQ(startupMinimumDwellSeconds(StartupStatistics{}), 0.5);

    // The dwell is the horizon times max(0.6 m, 1) when that is longer.
    const Context learnt = Context::learnt();
    // 0.6 × 2 = 1.2 stretches the 5 s horizon to 6 s; with a multiplier of 1 the factor 0.6 is
    // raised to 1 and the plain horizon remains. The empty statistics ask for just 0.5 s, so they
    // decide neither case.
    EXPECT_DOUBLE_EQ(startupDwellSeconds(learnt.inputs(), 2), 6);
    EXPECT_DOUBLE_EQ(startupDwellSeconds(learnt.inputs(), 1), 5);
}

TEST(StartupState, AFirstCallWithNoTimesChangesNothingButStartsTheClock) {
    const Context c = Context::learnt();
    StartupProgressState state;
    // The risk of 1.0 and the 200 W would each be enough for anticipation. Nothing moves because a
    // state without an entry time has no stretch to measure yet.
    EXPECT_FALSE(advanceStartupState(state, c.inputs(), at(3, 200), 1.0));
    EXPECT_EQ(state.state, StartupControlState::observe);
    EXPECT_EQ(state.enteredAt, kT0 + Seconds(3));
    EXPECT_EQ(state.lastChangeAt, kT0 + Seconds(3));

    // A stretch begun after a reset keeps the time of the last change.
    StartupProgressState reset;
    // The same shape as holdStartupInObserve leaves behind: no entry time, but a known last
    // change.
    reset.lastChangeAt = kT0;
    EXPECT_FALSE(advanceStartupState(reset, c.inputs(), at(1), 0));
    EXPECT_EQ(reset.enteredAt, kT0 + Seconds(1));
    EXPECT_EQ(reset.lastChangeAt, kT0);
}

TEST(StartupState, FollowsItsTransitionTableOnceTheDwellHasPassed) {
    // `seconds` is both the sample's time and the time already spent in `from`. A confidence of 0
    // stands for no snapshot at all, not for a snapshot with zero confidence. Several rows sit on
    // either side of a limit, such as 9.9 s and 10 s in anticipatory.
    struct Case {
        const char* name;
        StartupControlState from;
        double seconds;
        double risk;
        double powerW;
        double utilPct;
        double confidence;
        StartupControlState to;
    };
    // The dwell of the learnt thresholds is 6 s; the entry threshold T is
    // max(0.5, riskEMA 0.3 + 0.001).
    const Case cases[] = {
        {"observe, within the dwell", StartupControlState::observe, 5.9, 1.0, 200, 90, 0,
         StartupControlState::observe},
        {"observe, risk at o2a", StartupControlState::observe, 6, 0.5, 30, 50, 0,
         StartupControlState::anticipatory},
        {"observe, power at o2aPower with no risk", StartupControlState::observe, 6, 0, 60, 50, 0,
         StartupControlState::anticipatory},
        {"observe, calm", StartupControlState::observe, 6, 0.49, 59, 50, 0,
         StartupControlState::observe},
        {"observe, a confident context", StartupControlState::observe, 6, 0.1, 30, 50, 0.8,
         StartupControlState::steady},
        {"observe, a confident context at low load", StartupControlState::observe, 6, 0.1, 10, 20,
         0.8, StartupControlState::observe},
        {"observe, a doubtful context", StartupControlState::observe, 6, 0.1, 30, 50, 0.4,
         StartupControlState::observe},
        {"anticipatory, risk at a2s", StartupControlState::anticipatory, 6, 0.8, 30, 50, 0,
         StartupControlState::steady},
        {"anticipatory, lasted m x h", StartupControlState::anticipatory, 10, 0.3, 30, 50, 0,
         StartupControlState::steady},
        {"anticipatory, not yet m x h", StartupControlState::anticipatory, 9.9, 0.3, 30, 50, 0,
         StartupControlState::anticipatory},
        {"anticipatory, low load", StartupControlState::anticipatory, 6, 0.3, 10, 20, 0,
         StartupControlState::observe},
        {"steady, risk between T and s2a", StartupControlState::steady, 6, 0.6, 30, 50, 0,
         StartupControlState::anticipatory},
        {"steady, risk at s2a", StartupControlState::steady, 6, 0.65, 30, 50, 0,
         StartupControlState::steady},
        {"steady, calm at low load", StartupControlState::steady, 6, 0.1, 10, 20, 0,
         StartupControlState::observe},
        {"steady, calm but loaded", StartupControlState::steady, 6, 0.1, 30, 50, 0,
         StartupControlState::steady},
    };
    for (const Case& c : cases) {
        // A new context for each row keeps one row's snapshot from reaching the next.
        Context context = Context::learnt();
        if (c.confidence > 0) {
            context.snapshot = ControlContextSnapshot{};
            context.snapshot->contextConfidence = c.confidence;
        }
        StartupProgressState state = since(c.from);
        const auto changed = advanceStartupState(state, context.inputs(),
                                                 at(c.seconds, c.powerW, c.utilPct), c.risk);
        EXPECT_EQ(state.state, c.to) << c.name;
        // The call returns a value exactly when the state moved, so a caller can report a change
        // without comparing states itself.
        EXPECT_EQ(changed.has_value(), c.to != c.from) << c.name;
        // A change stamps both times with the sample's, which starts the next dwell. Without a
        // change the entry time must stay at kT0; if it moved with each call, no stretch would
        // ever reach its dwell.
        if (c.to != c.from) {
            EXPECT_EQ(state.enteredAt, kT0 + Seconds(c.seconds)) << c.name;
            EXPECT_EQ(state.lastChangeAt, kT0 + Seconds(c.seconds)) << c.name;
        } else {
            EXPECT_EQ(state.enteredAt, kT0) << c.name;
        }
    }
}

TEST(StartupState, ChangesAtMostOncePerCall) {
    // Risk high enough for steady: from observe the machine only anticipates.
    const Context c = Context::learnt();
    StartupProgressState state = since(StartupControlState::observe);
    EXPECT_EQ(advanceStartupState(state, c.inputs(), at(6), 1.0),
              StartupControlState::anticipatory);
    // The risk passes the 0.8 needed for steady, but the new stretch is 0 s old and the dwell is 6
    // s. At 12 s the same risk is let through.
    EXPECT_FALSE(advanceStartupState(state, c.inputs(), at(6), 1.0));
    EXPECT_EQ(advanceStartupState(state, c.inputs(), at(12), 1.0), StartupControlState::steady);
}

TEST(StartupThresholds, WithoutParametersComeFromTheRiskSeriesAndTheWindow) {
    Context c;
    c.riskEMA = 0.3;
    c.snapshot = ControlContextSnapshot{};
    c.snapshot->quiescentTotalPowerW = 40;
    // The percentiles differ from one another and from the risk and its average, so a threshold
    // read from the wrong one shows up.
    c.statistics.riskP20 = 0.1;
    c.statistics.riskP55 = 0.4;
    c.statistics.riskP65 = 0.5;
    c.statistics.riskP85 = 0.7;
    c.statistics.riskStandardDeviation = 0.25;
    c.statistics.windowPowerP35 = 12;
    c.statistics.windowPeakUtilP35 = 33;
    const StartupTransitionParams t = startupThresholds(c.inputs(), at(0, 30, 50), 0.2);
    EXPECT_DOUBLE_EQ(t.observeToAnticipatoryRisk, 0.4);
    EXPECT_DOUBLE_EQ(t.observeToAnticipatoryPowerW, 40);
    EXPECT_DOUBLE_EQ(t.anticipatoryToSteadyRisk, 0.7);
    // A deviation of 0.25 gives 1.25; the bare context below, with no deviation, gives 1.
    EXPECT_DOUBLE_EQ(t.anticipatoryMaxSecondsMultiplier, 1.25);
    EXPECT_DOUBLE_EQ(t.steadyToObserveRisk, 0.1);
    EXPECT_DOUBLE_EQ(t.steadyToAnticipatoryRisk, 0.5);
    EXPECT_DOUBLE_EQ(t.lowLoadPowerW, 12);
    EXPECT_DOUBLE_EQ(t.lowLoadUtilPct, 33);

    // An empty series and window fall back on the risk, its average and the sample.
    Context bare;
    bare.riskEMA = 0.3;
    const StartupTransitionParams f = startupThresholds(bare.inputs(), at(0, 30, 50), 0.6);
    EXPECT_DOUBLE_EQ(f.observeToAnticipatoryRisk, 0.6);
    EXPECT_DOUBLE_EQ(f.observeToAnticipatoryPowerW, 30);
    EXPECT_DOUBLE_EQ(f.anticipatoryToSteadyRisk, 0.6);
    EXPECT_DOUBLE_EQ(f.anticipatoryMaxSecondsMultiplier, 1);
    // The return to observe falls back on the average of 0.3, while the other three risk
    // thresholds take the present risk of 0.6.
    EXPECT_DOUBLE_EQ(f.steadyToObserveRisk, 0.3);
    EXPECT_DOUBLE_EQ(f.steadyToAnticipatoryRisk, 0.6);
    EXPECT_DOUBLE_EQ(f.lowLoadPowerW, 30);
    EXPECT_DOUBLE_EQ(f.lowLoadUtilPct, 50);
}

TEST(StartupState, WithoutParametersTheHorizonIsTheAdaptiveModelsOrOneSecond) {
    // The adaptive model's 6 s horizon and a multiplier of 1 give a 6 s dwell.
    Context c;
    c.adaptiveModel = AdaptiveLeadModel{};
    c.adaptiveModel->horizonSeconds = 6;
    EXPECT_DOUBLE_EQ(startupDwellSeconds(c.inputs(), 1), 6);
    c.adaptiveModel.reset();
    EXPECT_DOUBLE_EQ(startupDwellSeconds(c.inputs(), 1), 1);
    c.statistics.meanTickIntervalS = 2.5;
    c.statistics.windowCount = 2;
    // Two ticks of 2.5 s make 5 s, longer than the 1 s horizon, so here the minimum dwell decides.
    EXPECT_DOUBLE_EQ(startupDwellSeconds(c.inputs(), 1), 5);
}

TEST(StartupState, HoldingInObserveForgetsTheStretchButKeepsTheLastChange) {
    StartupProgressState state = since(StartupControlState::steady);
    // With the entry time gone, the next advance just restarts the clock, so a full dwell has to
    // pass before the machine can leave observe again.
    holdStartupInObserve(state);
    EXPECT_EQ(state.state, StartupControlState::observe);
    EXPECT_FALSE(state.enteredAt);
    EXPECT_EQ(state.lastChangeAt, kT0);
}

TEST(StartupState, TheChangeTextIsTheFixedPhraseAndTheStateWithNoFullStop) {
    EXPECT_EQ(startupStateChangedText(StartupControlState::steady),
              "Startup controller state changed to steady");
    EXPECT_EQ(startupStateChangedText(StartupControlState::anticipatory),
              "Startup controller state changed to anticipatory");
    EXPECT_EQ(startupStateChangedText(StartupControlState::observe),
              "Startup controller state changed to observe");
}

}  // namespace
}  // namespace ordax
