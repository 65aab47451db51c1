/*
 * Checks how a telemetry sample is interpreted, condensed and stored. Most tests set a few fields
 * on a sample and compare derived values: a blended CPU load, whether system limits bind and how
 * severely, and reduced copies for trends and control. The JSON tests start from one well-filled
 * sample, encode it, and either read it back or damage it first to see whether decoding refuses
 * it. Tables of cases carry the boundary values, with NaN and infinity recurring because a sensor
 * reading may be neither absent nor usable. The tests share no mutable state, so their order does
 * not matter.
 */
#include "shared/TelemetrySample.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "shared/FanLimits.hpp"
#include "shared/ThrottleSignal.hpp"

namespace ordax {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Baseline for the load table: the cluster excess of 90 - 40 = 50 points, weighted 0.65 at full
// clock and ample power, adds 32.5 and gives 72.5. Changing a number here shifts the expectations
// in that table.
TelemetrySample loadedSample() {
    TelemetrySample s;
    s.cpuUtilPct = 40;
    s.pClusterUtilPct = 90;
    s.pFreqMHz = 3000;
    s.pMaxFreqMHz = 3000;
    s.cpuPowerW = 20;
    s.totalPowerW = 30;
    return s;
}

// The control load is the CPU load plus a share of the cluster's excess over it, scaled by clock
// and by power above a threshold. Unusable inputs must drop out of the sum and not spread through
// it.
TEST(CPUControlUtilisation, WorkedCases) {
    struct Case {
        const char* name;
        // A plain function pointer suffices because the lambdas capture nothing; kNaN is a
        // constant at namespace scope and needs no capture.
        void (*adjust)(TelemetrySample&);
        double expected;
    };
    // The partial power cases fit a ramp 8 W wide above the threshold. At 10 W over a threshold of
    // 8 the share is 2/8, so 40 + 32.5 * 0.25 = 48.125; at 16 W over 12 it is 4/8, so 56.25. An
    // infinite CPU load becomes 0, leaving 90 * 0.65 = 58.5 from the cluster.
    const Case cases[] = {
        {"power well above threshold", [](TelemetrySample&) {}, 72.5},
        {"threshold floored at 8 W",
         [](TelemetrySample& s) { s.totalPowerW = 20, s.cpuPowerW = 10; }, 48.125},
        {"below the 8 W threshold",
         [](TelemetrySample& s) { s.totalPowerW = 20, s.cpuPowerW = 7.9; }, 40},
        {"missing maximum clock counts as full clock",
         [](TelemetrySample& s) { s.pMaxFreqMHz = 0, s.pFreqMHz = 2000; }, 72.5},
        {"cluster never lowers the CPU load",
         [](TelemetrySample& s) { s.cpuUtilPct = 95, s.pClusterUtilPct = 60; }, 95},
        {"NaN CPU load without cluster load",
         [](TelemetrySample& s) { s.cpuUtilPct = kNaN, s.pClusterUtilPct.reset(); }, 0},
        {"no usable clock at all", [](TelemetrySample& s) { s.pFreqMHz = 0; }, 40},
        {"NaN total power takes the 12 W threshold",
         [](TelemetrySample& s) { s.totalPowerW = kNaN, s.cpuPowerW = 16; }, 40 + 50 * 0.65 * 0.5},
        {"CPU load above 100 is clamped", [](TelemetrySample& s) { s.cpuUtilPct = 140; }, 100},
        // Capped before it was judged, an infinite power counted as full.
        {"infinite CPU power adds nothing",
         [](TelemetrySample& s) { s.cpuPowerW = std::numeric_limits<double>::infinity(); }, 40},
        {"infinite CPU load counts as none",
         [](TelemetrySample& s) { s.cpuUtilPct = std::numeric_limits<double>::infinity(); }, 58.5},
    };
    for (const auto& c : cases) {
        // A fresh baseline per case keeps one adjustment from leaking into the next.
        TelemetrySample s = loadedSample();
        c.adjust(s);
        EXPECT_DOUBLE_EQ(s.cpuControlUtilPct(), c.expected) << c.name;
    }
}

// Activity and severity use different rules: a limit is active strictly below 99.5, while severity
// measures the distance from 100 with no cutoff. A caller must therefore not take a severity above
// zero as proof of an active constraint.
TEST(SystemConstraint, LimitAtExactlyNinetyNinePointFiveIsNotActiveButHasSeverity) {
    TelemetrySample s;
    s.systemThermalWarning = SystemThermalWarningLevel::normal;
    s.cpuSpeedLimitPct = 99.5;
    EXPECT_FALSE(s.cpuConstraintActive(8));
    EXPECT_FALSE(s.systemConstraintActive(8));
    EXPECT_FALSE(s.systemConstraintSummary(8).has_value());
    // (100 - 99.5) / 100 = 0.005; the tolerance allows for rounding in the division.
    EXPECT_NEAR(s.systemConstraintSeverity(8), 0.005, 1e-12);
}

// The three helpers must agree on what is usable, and the two that return a number give 0 for the
// rest. The 0.5 row shows that the bound is zero itself, not some smallest plausible clock.
TEST(UsableReadings, OnlyFiniteReadingsAboveZeroAreUsable) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double reading;
        bool usableClock;
        double clockMHz;
        double utilisation;
    };
    const Case cases[] = {
        {1398, true, 1398, 1398}, {0.5, true, 0.5, 0.5}, {0, false, 0, 0},    {-1, false, 0, 0},
        {kNaN, false, 0, 0},      {inf, false, 0, 0},    {-inf, false, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isUsableClock(c.reading), c.usableClock) << c.reading;
        EXPECT_EQ(usableClockMHz(c.reading), c.clockMHz) << c.reading;
        EXPECT_EQ(usableUtilization(c.reading), c.utilisation) << c.reading;
    }
}

// Zero is a real reading and the tightest limit, so it binds, whereas NaN and an absent value do
// not. Treating 0 as missing would hide a complete limit.
TEST(SystemConstraint, ALimitBindsOnlyBelowNinetyNinePointFive) {
    EXPECT_TRUE(limitBinding(99.4));
    EXPECT_TRUE(limitBinding(0));
    EXPECT_FALSE(limitBinding(99.5));
    EXPECT_FALSE(limitBinding(100));
    EXPECT_FALSE(limitBinding(kNaN));
    EXPECT_FALSE(systemLimitActive(std::nullopt));
    EXPECT_TRUE(systemLimitActive(75.0));
}

TEST(SystemConstraint, SeverityTakesTheLargestTerm) {
    TelemetrySample s;
    s.systemThermalWarning = SystemThermalWarningLevel::warning;
    s.cpuSpeedLimitPct = 80;
    EXPECT_DOUBLE_EQ(s.systemConstraintSeverity(8), 0.6);
    s.cpuSpeedLimitPct = 30;
    EXPECT_DOUBLE_EQ(s.systemConstraintSeverity(8), 0.7);
    s.cpuSpeedLimitPct = -20;  // no upper clamp
    EXPECT_DOUBLE_EQ(s.systemConstraintSeverity(8), 1.2);
}

// The argument is the number of active processors. Six available of 8 is a shortfall of 2/8 =
// 0.25, but the same six against 6 active is no constraint.
TEST(SystemConstraint, AvailableCoresBelowActiveCount) {
    TelemetrySample s;
    s.cpuAvailableCPUs = 6;
    EXPECT_TRUE(s.cpuConstraintActive(8));
    EXPECT_EQ(s.systemConstraintSummary(8), "CPU cores 6/8");
    EXPECT_DOUBLE_EQ(s.systemConstraintSeverity(8), 0.25);
    EXPECT_FALSE(s.cpuConstraintActive(6));
    // The severity divides by at least one processor.
    s.cpuAvailableCPUs = 0;
    // A count of 0 is raised to 1, so none available of one gives 1.0 where a plain 0/0 would give
    // NaN.
    EXPECT_DOUBLE_EQ(s.systemConstraintSeverity(0), 1.0);
}

// Parts appear as thermal, graphics, speed, scheduler, cores, and those without a value are
// skipped with their comma. Percentages are shown without decimals, so 50.4 reads as 50%.
TEST(SystemConstraint, SummaryJoinsPartsInFixedOrder) {
    TelemetrySample s;
    s.systemThermalWarning = SystemThermalWarningLevel::warning;
    s.graphicsPerformanceLimitPct = 85;
    s.cpuSpeedLimitPct = 70;
    EXPECT_EQ(s.systemConstraintSummary(8), "thermal warning, graphics 85%, CPU speed 70%");
    s.systemThermalWarning = SystemThermalWarningLevel::crisis;
    s.cpuSchedulerLimitPct = 50.4;
    s.cpuAvailableCPUs = 4;
    EXPECT_EQ(s.systemConstraintSummary(8),
              "thermal crisis, graphics 85%, CPU speed 70%, CPU scheduler 50%, CPU cores 4/8");
}

// A normal warning level is a reading but not a constraint, so it yields neither text nor
// severity.
TEST(SystemConstraint, NothingPresentMeansNoSummaryAndNoSeverity) {
    TelemetrySample s;
    s.systemThermalWarning = SystemThermalWarningLevel::normal;
    EXPECT_FALSE(s.systemConstraintSummary(8).has_value());
    EXPECT_EQ(s.systemConstraintSeverity(8), 0);
    // A limit that is present but NaN must count as inactive, just like an absent one.
    s.graphicsPerformanceLimitPct = kNaN;
    EXPECT_FALSE(s.graphicsConstraintActive());
}

// The comparison behaves like std::max(cpu, gpu): any comparison with NaN is false, so the first
// value stays. A NaN GPU reading is thus ignored, but a NaN CPU reading hides a valid GPU
// temperature, and swapping the operands would reverse this.
TEST(TelemetrySampleDerived, LargerOfKeepsNaNOnlyInFirstPosition) {
    TelemetrySample s;
    s.cpuTempC = 50;
    s.gpuTempC = kNaN;
    EXPECT_EQ(s.hottestTempC(), 50);
    s.cpuTempC = kNaN;
    s.gpuTempC = 50;
    EXPECT_TRUE(std::isnan(s.hottestTempC()));
}

TEST(TelemetrySampleDerived, PerformanceWarningNeedsSupportAndNonZeroCode) {
    TelemetrySample s;
    s.performanceWarningCode = 3;
    EXPECT_FALSE(s.performanceWarningActive());
    s.performanceWarningSupported = true;
    EXPECT_TRUE(s.performanceWarningActive());
    s.performanceWarningCode = 0;
    EXPECT_FALSE(s.performanceWarningActive());
}

// Unlisted numbers fall in different directions: a pressure of 7 becomes nominal, while warning
// values such as 100 and 255 become a warning. An absent warning value stays distinct from 0,
// which means normal. Names are matched with their case, so "Nominal" is refused.
TEST(ThermalLevels, FromSystemValues) {
    EXPECT_EQ(thermalPressureLevelFrom(2), ThermalPressureLevel::serious);
    EXPECT_EQ(thermalPressureLevelFrom(7), ThermalPressureLevel::nominal);
    EXPECT_EQ(systemThermalWarningLevelFrom(std::nullopt), SystemThermalWarningLevel::unavailable);
    EXPECT_EQ(systemThermalWarningLevelFrom(0u), SystemThermalWarningLevel::normal);
    EXPECT_EQ(systemThermalWarningLevelFrom(10u), SystemThermalWarningLevel::crisis);
    EXPECT_EQ(systemThermalWarningLevelFrom(255u), SystemThermalWarningLevel::warning);
    EXPECT_EQ(systemThermalWarningLevelFrom(100u), SystemThermalWarningLevel::warning);
    EXPECT_FALSE(fromString<ThermalPressureLevel>("Nominal").has_value());
}

// Trend samples shrink each fan list to one average of its usable readings and keep only part of
// the probes. The call returns a copy, which is why the same sample can be altered and compacted
// again below.
TEST(Compaction, TrendHistoryAveragesFansAndReducesProbes) {
    TelemetrySample s;
    s.fanActualRPM = {1200, kNaN, 1400};
    s.fanTargetRPM = {kNaN};
    s.fanMaxRPM = {0, 0};
    ExperimentalTelemetryProbes probes;
    probes.dramPowerW = 3;
    probes.gpuCLTMLevel = 2;
    probes.gpuLostPerformancePct = 12;
    probes.gpuLostPerformanceReason = " none \n";
    probes.gpuPowerZone = "Z1";
    probes.rawSMCTemperaturesC = {{"Tp01", 50}};
    s.experimentalProbes = probes;

    TelemetrySample trend = s.compactedForTrendHistory();
    // NaN is left out of both sum and count: (1200 + 1400) / 2 = 1300. Lists holding only NaN or
    // zeros end up empty, not as an average of 0.
    EXPECT_EQ(trend.fanActualRPM, std::vector<double>{1300});
    EXPECT_TRUE(trend.fanTargetRPM.empty());
    EXPECT_TRUE(trend.fanMaxRPM.empty());
    ASSERT_TRUE(trend.experimentalProbes.has_value());
    EXPECT_EQ(trend.experimentalProbes->dramPowerW, 0);
    EXPECT_EQ(trend.experimentalProbes->gpuCLTMLevel, 2);
    // The reason, once trimmed, is "none", so the 12 percent is cleared along with it.
    EXPECT_EQ(trend.experimentalProbes->gpuLostPerformancePct, 0);
    EXPECT_EQ(trend.experimentalProbes->gpuLostPerformanceReason, "");
    EXPECT_EQ(trend.experimentalProbes->gpuPowerZone, "");
    EXPECT_TRUE(trend.experimentalProbes->rawSMCTemperaturesC.empty());

    s.experimentalProbes->gpuLostPerformanceReason = " Thermal ";
    EXPECT_EQ(s.compactedForTrendHistory().experimentalProbes->gpuLostPerformanceReason, "ACTIVE");
    EXPECT_EQ(s.compactedForTrendHistory().experimentalProbes->gpuLostPerformancePct, 12);
    // The dependency runs both ways: without a positive percentage, a genuine reason is dropped
    // too.
    s.experimentalProbes->gpuLostPerformancePct = 0;
    EXPECT_EQ(s.compactedForTrendHistory().experimentalProbes->gpuLostPerformanceReason, "");
    // An empty list must stay empty; averaging it would divide by zero.
    s.fanMaxRPM = {};
    EXPECT_TRUE(s.compactedForTrendHistory().fanMaxRPM.empty());
}

// Reason and percentage survive together or not at all. A reason counts if, after trimming and
// ignoring case, it is neither blank nor the whole word none or invalid; its text is then replaced
// by ACTIVE.
TEST(Compaction, TrendLostPerformanceReasonIgnoresBlankAndNoStateNames) {
    struct Case {
        const char* reason;
        double pct;
        const char* expectedReason;
        double expectedPct;
    };
    // "nonesuch" guards against a prefix match, and the rows with 0 and -3 show that a real reason
    // still needs a percentage above zero.
    const Case cases[] = {
        {" none \n", 12, "", 0},
        {"\tInvalid\r\n", 12, "", 0},
        {"", 12, "", 0},
        {" \n ", 12, "", 0},
        // Unicode blanks (no-break space, em space, line separator) are white space too.
        {"\u00A0none\u2003", 12, "", 0},
        {"\u2028INVALID\u00A0", 12, "", 0},
        {"\u3000\u00A0", 12, "", 0},
        {" Thermal ", 12, "ACTIVE", 12},
        {"\u00A0power\u00A0", 7.5, "ACTIVE", 7.5},
        {"nonesuch", 12, "ACTIVE", 12},
        {" Thermal ", 0, "", 0},
        {" Thermal ", -3, "", 0},
    };
    for (const Case& c : cases) {
        ExperimentalTelemetryProbes probes;
        probes.gpuLostPerformanceReason = c.reason;
        probes.gpuLostPerformancePct = c.pct;
        const ExperimentalTelemetryProbes trend = probes.compactedForTrendHistory();
        EXPECT_EQ(trend.gpuLostPerformanceReason, c.expectedReason) << '"' << c.reason << '"';
        EXPECT_EQ(trend.gpuLostPerformancePct, c.expectedPct) << '"' << c.reason << '"';
    }
}

// Unlike the trend copy, this one keeps scalar probes and separate fan readings. Absent probes
// must stay absent and not turn into an empty record.
TEST(Compaction, ControlContextDropsOnlyTheRawMaps) {
    TelemetrySample s;
    ExperimentalTelemetryProbes probes;
    probes.dramPowerW = 3;
    probes.rawPowerChannelsW = {{"GPU Energy", 2}};
    s.experimentalProbes = probes;
    s.fanActualRPM = {1000, 2000};
    TelemetrySample compact = s.compactedForControlContext();
    EXPECT_EQ(compact.experimentalProbes->dramPowerW, 3);
    EXPECT_TRUE(compact.experimentalProbes->rawPowerChannelsW.empty());
    EXPECT_EQ(compact.fanActualRPM.size(), 2u);
    EXPECT_FALSE(TelemetrySample{}.compactedForControlContext().experimentalProbes.has_value());
}

// Some optional fields, such as gpuCapacityUtilPct and cpuSpeedLimitPct, stay unset on purpose of
// the JSON tests, which check that absent keys are omitted. Fractions like .125 and .25 are exact
// in binary, so equality can be tested without tolerance.
TelemetrySample fullSample() {
    TelemetrySample s = loadedSample();
    s.timestamp = dateFromUnixSeconds(1'765'000'000.125);
    s.cpuTempC = 61.5;
    s.eClusterUtilPct = 12;
    s.cpuCapacityUtilPct = 33;
    s.thermalState = ThermalPressureLevel::fair;
    s.systemThermalWarning = SystemThermalWarningLevel::crisis;
    s.cpuAvailableCPUs = 6;
    s.performanceWarningCode = 2;
    s.performanceWarningSupported = true;
    s.fanActualRPM = {1200.5, 1300};
    s.fanTargetRPM = {1250, 1350};
    s.fanMaxRPM = {6000, 6000};
    ExperimentalTelemetryProbes probes;
    probes.gpuUVWarnInstances = 9;
    probes.gpuPowerZone = "zone";
    probes.rawIOReportTemperaturesC = {{"die", 55.25}};
    s.experimentalProbes = probes;
    return s;
}

TEST(TelemetrySampleJSON, RoundTripKeepsEveryValue) {
    const TelemetrySample s = fullSample();
    const Json json = s;
    // Points in time are written on the 2001 epoch.
    EXPECT_DOUBLE_EQ(json.at("timestamp").get<double>(), 1'765'000'000.125 - 978'307'200.0);
    EXPECT_EQ(json.at("thermalState"), "fair");
    EXPECT_FALSE(json.contains("pClusterUtilPct") && json.at("pClusterUtilPct").is_null());
    EXPECT_FALSE(json.contains("gpuCapacityUtilPct"));

    // Goes through text, not just the Json object, so number formatting and parsing are covered as
    // well. Comparing the re-encoded objects then covers the written fields in one step.
    const TelemetrySample back = decodeJSONText<TelemetrySample>(encodeJSON(json));
    EXPECT_EQ(Json(back), json);
    EXPECT_EQ(unixSeconds(back.timestamp), 1'765'000'000.125);
    EXPECT_EQ(back.experimentalProbes, s.experimentalProbes);
    EXPECT_EQ(back.cpuAvailableCPUs, 6);
}

// A stored or exported sample reads in the order of the record's fields, and
// readers do not depend on that order.
TEST(TelemetrySampleJSON, KeysFollowTheFieldOrderAndAnyOrderReadsBack) {
    const Json json = fullSample();
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) {
        keys.push_back(key);
    }
    const std::vector<std::string> leading = {"timestamp", "cpuTempC",   "cpuPeakTempC", "gpuTempC",
                                              "socTempC",  "cpuUtilPct", "gpuUtilPct"};
    // Must stop the test here if keys are too few, since the range built next would run past the
    // end.
    ASSERT_GE(keys.size(), leading.size());
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + leading.size()), leading);
    EXPECT_EQ(keys.back(), "experimentalProbes");

    const std::string sorted = encodeJSONSortedKeys(json);
    EXPECT_EQ(sorted.rfind(R"({"cpuAvailableCPUs":)", 0), 0u) << sorted;
    // Decoding the sorted text into a record and encoding that again restores the field order, so
    // the result can be compared with the original.
    EXPECT_EQ(Json(decodeJSONText<TelemetrySample>(sorted)), json);
}

// Near 978307200 a double resolves only about 1.2e-7 s, so 0.1 s on the 2001 epoch would not
// survive a detour through Unix time. The comparison is therefore exact.
TEST(TelemetrySampleJSON, TimestampsSurviveTheRoundTripBitForBit) {
    // Dates of today carry fractions of a second that a change of epoch on the way would round.
    for (const Date when : {dateNow(), dateFromUnixSeconds(1'765'432'109.123456789),
                            dateFromReferenceSeconds(0.1), dateFromUnixSeconds(0.3)}) {
        TelemetrySample s = fullSample();
        s.timestamp = when;
        const TelemetrySample back = decodeJSONText<TelemetrySample>(encodeJSONText(s));
        EXPECT_EQ(back.timestamp, when) << referenceSeconds(when);
    }
}

// JSON has no notation for NaN or infinity, so encoding throws and yields no partial record. The
// bad value is tried in a scalar, a list and a nested map, each time in a fresh sample so that an
// earlier one cannot cause the throw.
TEST(TelemetrySampleJSON, NonFiniteNumberFailsTheWholeEncoding) {
    TelemetrySample s = fullSample();
    s.gpuTempC = kNaN;
    EXPECT_THROW((void)Json(s), JSONEncodingError);
    s = fullSample();
    s.fanActualRPM.push_back(std::numeric_limits<double>::infinity());
    EXPECT_THROW((void)Json(s), JSONEncodingError);
    s = fullSample();
    s.experimentalProbes->rawPowerChannelsW["x"] = kNaN;
    EXPECT_THROW((void)Json(s), JSONEncodingError);
}

TEST(TelemetrySampleJSON, ReadingIsStrictExceptForTheOptionalFields) {
    const Json good = fullSample();
    struct Case {
        const char* name;
        void (*mutate)(Json&);
        bool succeeds;
    };
    // Optional fields accept both a missing key and null; required ones accept neither. Types are
    // not converted: 6.5 is not cut to 6, and 1 is not taken as true. Once a probes object is
    // present, its own keys are required.
    const Case cases[] = {
        {"optional key missing", [](Json& j) { j.erase("eClusterUtilPct"); }, true},
        {"optional key null", [](Json& j) { j["cpuSpeedLimitPct"] = nullptr; }, true},
        {"unknown key ignored", [](Json& j) { j["somethingNew"] = 1; }, true},
        {"required key missing", [](Json& j) { j.erase("cpuTempC"); }, false},
        {"required key null", [](Json& j) { j["cpuTempC"] = nullptr; }, false},
        {"wrong type", [](Json& j) { j["cpuTempC"] = "61"; }, false},
        {"unknown thermal state", [](Json& j) { j["thermalState"] = "hot"; }, false},
        {"integer field with fraction", [](Json& j) { j["cpuAvailableCPUs"] = 6.5; }, false},
        {"probe key missing", [](Json& j) { j["experimentalProbes"].erase("gpuUVWarnInstances"); },
         false},
        {"Boolean as number", [](Json& j) { j["performanceWarningSupported"] = 1; }, false},
    };
    for (const auto& c : cases) {
        Json json = good;
        c.mutate(json);
        if (c.succeeds) {
            EXPECT_NO_THROW((void)json.get<TelemetrySample>()) << c.name;
        } else {
            EXPECT_THROW((void)json.get<TelemetrySample>(), JSONDecodingError) << c.name;
        }
    }
    // Decoding without an error is not enough: the missing value must come back as absent, not as
    // 0.
    Json withoutCluster = good;
    withoutCluster.erase("eClusterUtilPct");
    EXPECT_FALSE(withoutCluster.get<TelemetrySample>().eClusterUtilPct.has_value());
}

TEST(SmallRecordsJSON, RoundTripAndStrictness) {
    const FanLimits fan{1, 1200, 6000, 2400.5, 2500, true};
    EXPECT_EQ(Json(fan).get<FanLimits>(), fan);
    Json missing = fan;
    missing.erase("supportsManual");
    EXPECT_THROW((void)missing.get<FanLimits>(), JSONDecodingError);

    const ThrottleSignal signal{ThermalPressureLevel::critical, 12.5, 3, true};
    EXPECT_EQ(Json(signal).get<ThrottleSignal>(), signal);
    EXPECT_EQ(Json(signal).at("thermalPressureLevel"), "critical");

    // Because equality follows the double members, a record holding NaN differs even from itself,
    // so equality cannot serve to detect changes in such records.
    ExperimentalTelemetryProbes nan;
    nan.dramPowerW = kNaN;
    EXPECT_NE(nan, nan);  // a not-a-number never equals anything
    EXPECT_EQ(ExperimentalTelemetryProbes::zero(), ExperimentalTelemetryProbes{});
}

}  // namespace
}  // namespace ordax
