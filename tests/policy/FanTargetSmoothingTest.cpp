/*
 * Checks how requested fan speeds are smoothed against the previous targets: a hysteresis band
 * holds back small changes, a ramp limits how far a target moves in one evaluation, and in the
 * quiet modes the previous targets are kept near the observed fan speeds. The wrappers hysteresis
 * and ramp spread a Pressure or a RampInputs over the long argument lists of the functions under
 * test, so a case states just what differs from a calm default. Tables of cases stream the row
 * name into the failure message. Each test builds its own inputs, and no mutable state is shared
 * between tests.
 */
#include "policy/FanTargetSmoothing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace ordax {
namespace {

using ControlPolicy::applyHysteresis;
using ControlPolicy::applyRamp;
using ControlPolicy::effectivePreviousRPM;
using ControlPolicy::isLowLoad;
using ControlPolicy::observedFanAnchorRPM;
using ControlPolicy::quietStepClampRPM;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double defaultThreshold = 0.56;

// Pressure inputs shared by hysteresis and ramp; the defaults are a calm machine
// exactly at the warning threshold, so no pressure term is active.
struct Pressure {
    // The tables fill this struct by position, and all five fields are doubles. Reordering them
    // would still compile but silently swap the values in rows such as {1.0, 0.5, 0, 0, 0.5}.
    double risk = defaultThreshold;
    double warningThreshold = defaultThreshold;
    double droop = 0;
    double burst = 0;
    double burstActivationRisk = defaultThreshold;
};

// Here the burst and its bar go before the parameters, and risk, threshold and droop after them.
// The ramp call below uses another order, so the argument order is kept in one place for each
// function.
std::vector<double> hysteresis(const std::vector<double>& requested,
                               const std::vector<double>& previous, ControlMode mode,
                               const std::optional<HysteresisParams>& params,
                               const Pressure& pressure = {}) {
    return applyHysteresis(requested, previous, mode, pressure.burst, pressure.burstActivationRisk,
                           params, pressure.risk, pressure.warningThreshold, pressure.droop);
}

TEST(FanTargetSmoothingTest, HysteresisWithoutParametersUsesTheMedianChangeAsBand) {
    // Changes [10, 100]: the median index truncates to 0, so the base is 10 and
    // the band its performance floor of 18.
    const std::vector<double> previous{2000, 2000};
    const std::vector<double> requested{2010, 2100};
    Pressure calm;
    // 0.1 is under the burst bar of 0.56, so the band stays at 18: the change of 10 is held at
    // 2000 and the change of 100 passes.
    calm.burst = 0.1;
    EXPECT_EQ(hysteresis(requested, previous, ControlMode::performance, std::nullopt, calm),
              (std::vector<double>{2000, 2100}));

    // A burst at its bar narrows the band to base × clamp01(stddev) = 10 × 1.
    Pressure bursting;
    // Equality is enough to count as a burst. The band is then 10, and a change exactly as large
    // as the band passes, so 2010 now comes through as well.
    bursting.burst = bursting.burstActivationRisk;
    EXPECT_EQ(hysteresis(requested, previous, ControlMode::performance, std::nullopt, bursting),
              (std::vector<double>{2010, 2100}));
}

// One row checks both sides of a band's edge. The distance between the two changes is the
// precision with which the row pins the band down.
struct BandCase {
    const char* name;
    ControlMode mode;
    // By position: the quiet band, the performance band, and the factor that shrinks the band
    // during a burst. With {0, 100, 0.4} a burst gives 100 × 0.4 = 40 RPM.
    HysteresisParams params;
    Pressure pressure;
    double heldChange;    // just inside the band: the fan keeps its previous target
    double passedChange;  // at (or, where the band is a product, just over) the band: passes
};

TEST(FanTargetSmoothingTest, HysteresisBandFollowsModeFloorsAndPressure) {
    // The two tightening rows fit one scale on which full pressure takes 70 % off the base: risk 1
    // over a threshold of 0.5 leaves 100 × 0.3 = 30, and half of full droop leaves 100 × (1 - 0.7
    // × 0.5) = 65. These product bands are probed 0.1 to either side, because rounding could tip a
    // change placed exactly on the edge.
    const std::vector<BandCase> cases{
        {"quiet band never below 50", ControlMode::quiet, {0, 0, 0}, {}, 49.9, 50},
        {"performance band never below 18", ControlMode::performance, {0, 0, 0}, {}, 17.9, 18},
        {"quiet hybrid uses the quiet band", ControlMode::quietHybrid, {200, 30, 0}, {}, 199, 200},
        {"performance uses its own band", ControlMode::performance, {200, 120, 0}, {}, 119, 120},
        // Risk 1 over threshold 0.5 tightens the band to 30 % of the base.
        {"risk over the threshold tightens",
         ControlMode::performance,
         {0, 100, 0},
         {1.0, 0.5, 0, 0, 0.5},
         29.9,
         30.1},
        // Droop 0.06 is half of full droop: the band is 65 % of the base.
        {"droop tightens",
         ControlMode::performance,
         {0, 100, 0},
         {0.5, 0.5, 0.06, 0, 0.5},
         64.9,
         65.1},
        // Risk 0 far under the threshold widens a quiet band by 75 %.
        {"quiet calm widens", ControlMode::quiet, {100, 0, 0}, {0, 0.5, 0, 0, 0.5}, 174.9, 175},
        {"performance never widens",
         ControlMode::performance,
         {0, 100, 0},
         {0, 0.5, 0, 0, 0.5},
         99.9,
         100},
        {"burst at its bar uses the narrower burst band",
         ControlMode::performance,
         {0, 100, 0.4},
         {0.5, 0.5, 0, 0.5, 0.5},
         39.9,
         40.1},
        {"burst below its bar keeps the band",
         ControlMode::performance,
         {0, 100, 0.4},
         {0.5, 0.5, 0, 0.49, 0.5},
         99.9,
         100},
    };
    for (const auto& c : cases) {
        const std::vector<double> previous{2000, 3000};
        // The held change goes up and the passed one goes down, so a band that ignored the sign of
        // the change would fail. For the 50 RPM row the requests are 2049.9 and 2950, and the
        // result must be 2000 and 2950.
        const std::vector<double> requested{2000 + c.heldChange, 3000 - c.passedChange};
        EXPECT_EQ(hysteresis(requested, previous, c.mode, c.params, c.pressure),
                  (std::vector<double>{2000, 3000 - c.passedChange}))
            << c.name;
    }
}

// The defaults describe a performance-mode evaluation of 250 ms without learnt parameters, startup
// data or pressure. Tests override single fields and often reuse one object, so a field set for
// one check still holds for the next.
struct RampInputs {
    ControlMode mode = ControlMode::performance;
    std::int64_t intervalMs = 250;
    // Left empty, the ramp takes its rate from the requested changes themselves.
    std::optional<RampParams> params;
    TelemetrySample sample;
    std::optional<StartupTransitionParams> startup;
    std::optional<double> multiplier;
    Pressure pressure;
    // Equal to the default risk, so the risk has not risen since the last evaluation and adds no
    // boost.
    double previousRisk = defaultThreshold;
};

// Six doubles in a row end this call, with the previous risk between the risk and the threshold.
// The compiler cannot catch a swap among them.
std::vector<double> ramp(const std::vector<double>& requested, const std::vector<double>& previous,
                         const RampInputs& in) {
    return applyRamp(requested, previous, in.mode, in.intervalMs, in.params, in.sample, in.startup,
                     in.multiplier, in.pressure.risk, in.previousRisk, in.pressure.warningThreshold,
                     in.pressure.droop, in.pressure.burst, in.pressure.burstActivationRisk);
}

// Limits in RPM per second, up before down. The pair is given twice, so the limits are the same
// whichever pair the tested mode reads.
RampParams rates(double up, double down) {
    return RampParams{up, down, up, down};
}

// A change of 0 also makes the band and rate derived from the changes start from 0. Both steps
// must still return the targets exactly, without drift or a division by nothing.
TEST(FanTargetSmoothingTest, UnchangedTargetsPassThroughSmoothingUnchanged) {
    const std::vector<double> targets{1800, 2600};
    for (const ControlMode mode : {ControlMode::quiet, ControlMode::performance}) {
        RampInputs in;
        in.mode = mode;
        EXPECT_EQ(hysteresis(targets, targets, mode, std::nullopt), targets);
        EXPECT_EQ(ramp(targets, targets, in), targets);
    }
}

TEST(FanTargetSmoothingTest, RampLimitsThePerformanceRateByTheInterval) {
    RampInputs in;
    in.params = rates(1000, 400);
    // A quarter of a second allows 1000 × 0.25 = 250 RPM up and 400 × 0.25 = 100 RPM down.
    EXPECT_EQ(ramp({3000, 1000}, {2000, 2000}, in), (std::vector<double>{2250, 1900}));
    in.intervalMs = 0;  // counts as 50 ms
    // 50 ms allows 50 RPM up and 20 RPM down, so a zero interval still lets the fans move.
    EXPECT_EQ(ramp({3000, 1000}, {2000, 2000}, in), (std::vector<double>{2050, 1980}));
    in.intervalMs = 1000;  // never overshoots the request
    // A full second would allow 1000 up and 400 down, but the requests are just 500 and 200 away,
    // so the targets land on them.
    EXPECT_EQ(ramp({2500, 1800}, {2000, 2000}, in), (std::vector<double>{2500, 1800}));
}

TEST(FanTargetSmoothingTest, RampWithoutParametersUsesTheTruncatedUpperQuartileChange) {
    // Changes [100, 400]: index 0.75 truncates to 0, so 100 RPM per 250 ms.
    RampInputs in;
    // The shared step comes from the smaller change: the first fan arrives at 2100, while the
    // second covers 100 of its 400 RPM.
    EXPECT_EQ(ramp({2100, 2400}, {2000, 2000}, in), (std::vector<double>{2100, 2100}));
}

TEST(FanTargetSmoothingTest, FullBoostReachesThePerformanceRequestInOneEvaluation) {
    RampInputs in;
    in.params = rates(100, 100);
    in.pressure = {1.0, 0.5, 0, 0, 0.5};
    // The risk climbs from 0 to 1.0, which together with a risk far over the threshold gives the
    // full boost. The plain rate would add just 100 × 0.25 = 25 RPM.
    in.previousRisk = 0;
    EXPECT_EQ(ramp({6000}, {1500}, in), (std::vector<double>{6000}));
    // Without the risk rise, the boost is only 0.35 of the way.
    in.previousRisk = 1.0;
    // The boost covers 35 % of what the plain step of 25 leaves open: 1525 + 0.35 × 4475 =
    // 3091.25.
    EXPECT_DOUBLE_EQ(ramp({6000}, {1500}, in)[0], 1500 + 25 + 0.35 * (4500 - 25));
}

// The step is the largest upward move, in RPM, that a quiet ramp may make in one evaluation.
struct QuietStepCase {
    const char* name;
    Pressure pressure;
    double step;
};

TEST(FanTargetSmoothingTest, QuietStepGrowsWithPressureWithin60To180) {
    // The step is 80 with no pressure and is kept between 60 and 180. Calm still counts while the
    // droop is full, giving 165 instead of 180. Inputs that are not numbers must give the neutral
    // 80, since a NaN step would spoil the fan targets computed from it.
    const std::vector<QuietStepCase> cases{
        {"at the threshold", {0.5, 0.5, 0, 0, 0.5}, 80},
        {"far under the threshold", {0, 0.5, 0, 0, 0.5}, 60},
        {"half over the threshold", {0.75, 0.5, 0, 0, 0.5}, 140},
        {"full droop", {0.5, 0.5, 0.12, 0, 0.5}, 180},
        {"full droop while calm", {0, 0.5, 0.12, 0, 0.5}, 165},
        {"burst halfway above its bar", {0.5, 0.5, 0, 0.75, 0.5}, 140},
        {"not-a-number inputs", {nan, nan, nan, nan, nan}, 80},
    };
    for (const auto& c : cases) {
        const auto& p = c.pressure;
        EXPECT_DOUBLE_EQ(
            quietStepClampRPM(p.risk, p.warningThreshold, p.droop, p.burst, p.burstActivationRisk),
            c.step)
            << c.name;
    }
}

TEST(FanTargetSmoothingTest, QuietRampMovesAtMostOneStepUpAndFourTenthsOfItDown) {
    RampInputs in;
    in.mode = ControlMode::quiet;
    // These rates allow 25000 RPM per evaluation, far more than any change here, so the quiet step
    // alone decides the result.
    in.params = rates(100000, 100000);
    in.pressure = {0, 0.5, 0, 0, 0.5};  // step 60
    // Up 60, and down 0.4 × 60 = 24. With the step of 180 below, the moves are 180 and 72.
    EXPECT_EQ(ramp({4000, 500}, {2000, 2000}, in), (std::vector<double>{2060, 1976}));
    in.pressure = {0.5, 0.5, 0.12, 0, 0.5};  // step 180
    EXPECT_EQ(ramp({4000, 500}, {2000, 2000}, in), (std::vector<double>{2180, 1928}));
    // The step clamp belongs to the quiet modes: with the same rates and pressure, performance
    // reaches both requests at once.
    in.mode = ControlMode::performance;
    EXPECT_EQ(ramp({4000, 500}, {2000, 2000}, in), (std::vector<double>{4000, 500}));
}

TEST(FanTargetSmoothingTest, LowLoadSlowsTheRampDown) {
    RampInputs in;
    in.params = rates(1000, 1000);
    // Power and both utilisations lie under the bounds of 10 W and 30 % set below, so the machine
    // counts as lightly loaded.
    in.sample.totalPowerW = 5;
    in.sample.cpuUtilPct = 10;
    in.sample.gpuUtilPct = 20;
    in.startup = StartupTransitionParams{};
    in.startup->lowLoadPowerW = 10;
    in.startup->lowLoadUtilPct = 30;

    const struct {
        const char* name;
        std::optional<double> multiplier;
        double next;
    } cases[]{
        {"halved without a multiplier", std::nullopt, 2875},
        {"a multiplier below 1 counts as 1", 0.5, 2750},
        {"a multiplier of 4 quarters it", 4.0, 2937.5},
    };
    // The normal step down is 1000 × 0.25 = 250 RPM, and the multiplier divides it: 125 by
    // default, 250 when raised to 1, and 62.5 for 4. Without the lower limit of 1, a multiplier of
    // 0.5 would speed up the fall.
    for (const auto& c : cases) {
        in.multiplier = c.multiplier;
        EXPECT_EQ(ramp({1000}, {3000}, in), (std::vector<double>{c.next})) << c.name;
    }

    in.multiplier.reset();
    // One busy processor is enough to end low load, although the CPU is still at 10 %. The full
    // step of 250 returns.
    in.sample.gpuUtilPct = 30;  // the bound itself is not low load
    EXPECT_EQ(ramp({1000}, {3000}, in), (std::vector<double>{2750}));
}

TEST(FanTargetSmoothingTest, LowLoadNeedsBothLearntBounds) {
    TelemetrySample sample;
    sample.totalPowerW = 1;
    sample.cpuUtilPct = 1;
    sample.gpuUtilPct = 1;
    EXPECT_FALSE(isLowLoad(sample, std::nullopt));

    StartupTransitionParams params;
    params.lowLoadPowerW = 10;
    params.lowLoadUtilPct = 30;
    EXPECT_TRUE(isLowLoad(sample, params));
    // The power bound is exclusive too, and low utilisation alone does not make up for it.
    sample.totalPowerW = 10;
    EXPECT_FALSE(isLowLoad(sample, params));

    // Even an idle reading of 0 is not under a bound of -1, so negative bounds can never report
    // low load.
    sample.totalPowerW = 0;
    sample.cpuUtilPct = sample.gpuUtilPct = 0;
    params.lowLoadPowerW = -1;
    params.lowLoadUtilPct = -1;
    EXPECT_FALSE(isLowLoad(sample, params));
}

// Extra entries on either side are dropped, so the result may be shorter than the request. An
// empty request gives an empty result.
TEST(FanTargetSmoothingTest, ListsOfUnequalLengthArePairedUpToTheShorter) {
    RampInputs in;
    EXPECT_EQ(hysteresis({2000, 3000, 4000}, {2000}, ControlMode::quiet, std::nullopt).size(), 1u);
    EXPECT_EQ(ramp({2000}, {2000, 3000}, in).size(), 1u);
    EXPECT_TRUE(ramp({}, {2000}, in).empty());
}

// One fan whose readings anchor it at the given speed (its actual speed, with
// its target below it).
PolicyContext oneFanAt(double anchorRPM, std::optional<double> previousTarget, ControlMode mode) {
    PolicyContext context;
    context.mode = mode;
    // The target reading is 0, so the anchor is the actual speed given in the fourth field.
    context.fans = {FanLimits{0, 1200, 6000, anchorRPM, 0, true}};
    // Without a value the context has no previous decision at all, which differs from a decision
    // with a target of 0.
    if (previousTarget) {
        ControlDecision previous;
        previous.clampedRPM = {*previousTarget};
        context.previousDecision = previous;
    }
    return context;
}

TEST(FanTargetSmoothingTest, QuietPreviousTargetsArePulledTowardsTheObservedFans) {
    // With an anchor of 1500 the allowed range is 1380 to 1680. The upper end applies when the
    // request falls below the previous target, as in 2000 to 1800, and the lower end stops at 0,
    // since 50 - 120 would be negative.
    const struct {
        const char* name;
        ControlMode mode;
        std::optional<double> previous;
        double anchor;
        double requested;
        double expected;
    } cases[]{
        {"a falling request pulls a high previous target down to anchor + 180", ControlMode::quiet,
         2000, 1500, 1800, 1680},
        {"a rising request keeps a high previous target", ControlMode::quiet, 2000, 1500, 2200,
         2000},
        {"a previous target far under the fan is raised to anchor - 120", ControlMode::quietHybrid,
         1200, 1500, 1800, 1380},
        {"never below 0", ControlMode::quiet, 0, 50, 1800, 0},
        {"inside the leash it stays", ControlMode::quiet, 1600, 1500, 1500, 1600},
        {"performance keeps the previous target", ControlMode::performance, 2000, 1500, 1800, 2000},
        {"no previous decision: the request itself", ControlMode::quiet, std::nullopt, 1500, 1800,
         1800},
    };
    for (const auto& c : cases) {
        const PolicyContext context = oneFanAt(c.anchor, c.previous, c.mode);
        EXPECT_EQ(effectivePreviousRPM(context, {c.requested}), (std::vector<double>{c.expected}))
            << c.name;
    }
}

TEST(FanTargetSmoothingTest, APreviousDecisionForOtherFansIsIgnored) {
    PolicyContext context = oneFanAt(1500, 2000, ControlMode::performance);
    // One previous target cannot be paired with two requests, so the requests themselves serve as
    // the previous targets.
    EXPECT_EQ(effectivePreviousRPM(context, {1800, 1900}), (std::vector<double>{1800, 1900}));
    // Quiet-mode anchors must match the previous targets too, or the previous
    // targets are taken as they are.
    context.mode = ControlMode::quiet;
    // With no fans there is no anchor. An anchor of 1500 would have pulled 2000 down to 1680 for
    // this falling request.
    context.fans.clear();
    EXPECT_EQ(effectivePreviousRPM(context, {1800}), (std::vector<double>{2000}));
}

// Actual speed and target are each the higher of the fan's own reading and the sample's. The
// target becomes the anchor while it exceeds the actual speed: in the last row the sample's 2000
// and 1000 lose to 2400 and 2500, which gives 2500.
TEST(FanTargetSmoothingTest, AFanIsAnchoredAtItsTargetOnlyWhileSpinningUpToIt) {
    const struct {
        const char* name;
        double current, target;                    // the fan's own reading
        std::vector<double> actual, sampleTarget;  // the sample's readings
        double anchor;
    } cases[]{
        {"target 0 anchors at the actual speed", 2400, 0, {}, {}, 2400},
        {"spinning up anchors at the target", 2400, 2500, {}, {}, 2500},
        {"over the target anchors at the actual speed", 2600, 2500, {}, {}, 2600},
        {"the sample's higher actual speed counts", 2400, 2500, {2700}, {2500}, 2700},
        {"the sample's higher target counts", 2400, 2500, {2400}, {2800}, 2800},
        {"the fan's own higher readings count", 2400, 2500, {2000}, {1000}, 2500},
    };
    for (const auto& c : cases) {
        PolicyContext context;
        context.fans = {FanLimits{0, 1200, 6000, c.current, c.target, true}};
        context.sample.fanActualRPM = c.actual;
        context.sample.fanTargetRPM = c.sampleTarget;
        EXPECT_EQ(observedFanAnchorRPM(context), (std::vector<double>{c.anchor})) << c.name;
    }
}

}  // namespace
}  // namespace ordax
