/*
 * Feeds scripted GPU report channels through NativeIOReport and checks what the state, counter and
 * temperature probes write into an ordax_ioreport_record. One sample reads the first frame as a
 * baseline, the clock moves a quarter second, and a second sample turns the second frame into
 * figures. The state tests share sampleGpuStates, while the counter and temperature tests script
 * their own frames because they need baselines other than zero. The last three tests call the key,
 * JSON map and accumulator helpers directly, without a layer.
 */
#include "telemetry_bridge/IOReportStateProbes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/iokit/IOKit.hpp"
#include "support/IOReportScript.hpp"
#include "telemetry_bridge/NativeIOReport.hpp"

namespace ordax {
namespace {

using test::IOReportScript;

// Entry i of residencies is the time in ticks spent in entry i of states, so both lists need the
// same length and order. List order also decides ties and state indexes.
struct StateChannel {
    const char* subgroup;
    const char* name;
    std::vector<std::string> states;
    std::vector<std::int64_t> residencies;  // over the interval
};

// Samples once over scripted GPU state channels and answers the record.
std::unique_ptr<ordax_ioreport_record> sampleGpuStates(const std::vector<StateChannel>& channels) {
    IOReportScript script;
    // Without an energy channel the layer answers kIOReturnNoResources, so one is scripted
    // although no test here looks at power.
    script.simple("Energy Model", nullptr, "GPU Energy", "mJ");
    std::vector<std::int32_t> ids;
    for (const StateChannel& channel : channels) {
        ids.push_back(script.states("GPU Stats", channel.subgroup, channel.name, channel.states));
    }
    // The first frame gets no residencies and serves as the zero baseline. The residencies call
    // below applies to the frame opened last, so its numbers are what the interval adds.
    script.frame();
    script.frame();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        script.residencies(ids[i], channels[i].residencies);
    }
    auto clock = std::make_shared<ManualClock>();
    NativeIOReport layer({ioReportLibraryPath(), clock, nullptr});
    auto record = std::make_unique<ordax_ioreport_record>();
    EXPECT_EQ(layer.sample(record.get()), platform::kIOReturnSuccess);
    clock->advance(Seconds(0.25));
    EXPECT_EQ(layer.sample(record.get()), platform::kIOReturnSuccess);
    EXPECT_TRUE(record->valid);
    return record;
}

constexpr const char* kPowerTarget = "PPM Target as % of Max GPU Power";
constexpr const char* kBoost = "GPU Boost Controller Performance States";
constexpr const char* kSoftware = "GPU Software Performance States";

// A range counts as its midpoint, so 40-60% is 50. With residencies 1 and 3 the target is (1 * 50
// + 3 * 80) / 4 = 72.5; OFF carries no percentage and its 5 ticks stay out of the divisor.
TEST(IOReportStateProbes, PowerTargetIsTheResidencyWeightedMeanOfNamedPercentages) {
    struct Case {
        const char* what;
        std::vector<std::string> states;
        std::vector<std::int64_t> residencies;
        double target;
    };
    // A negative percentage is dropped together with its 5 ticks, leaving 20 rather than -5. When
    // no name yields a percentage the target is 0.
    const Case cases[] = {
        {"range and single value", {"40-60%", "80%", "OFF"}, {1, 3, 5}, 72.5},
        {"states below one tick do not count", {"40-60%", "80%"}, {0, 3}, 80},
        {"negative values skipped", {"-10%", "20%"}, {5, 1}, 20},
        {"nothing readable", {"OFF", "MAX"}, {1, 1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto record = sampleGpuStates({{kPowerTarget, "GPU_PPM", c.states, c.residencies}});
        EXPECT_DOUBLE_EQ(record->gpuPowerTargetPct, c.target);
    }
}

// OFF 2, P1 1, P3 1 averages (1 + 3) / 2 = 2 over the levels alone, while the off share is 2 / 4 =
// 50% of the total. OFF has the most ticks but is no candidate for the dominant level.
TEST(IOReportStateProbes, LevelChannelsGiveAverageDominantAndOffShare) {
    struct Case {
        const char* what;
        StateChannel channel;
        double average;
        std::int32_t dominant;
        double offPct;
        bool software;
    };
    // P0 is neither a level nor off, so its 3 ticks change no figure but the total. In the
    // software channel the 4 ticks of the unprefixed P5 also widen the total, making off 2 / 8 =
    // 25%.
    const Case cases[] = {
        {"boost, first of equal residencies dominates",
         {kBoost, "BSTGPUPH", {"OFF", "P1", "P3"}, {2, 1, 1}},
         2,
         1,
         50,
         false},
        {"boost, level 0 is no level", {kBoost, "BSTGPUPH", {"P0", "P2"}, {3, 1}}, 2, 2, 0, false},
        {"software with prefix",
         {kSoftware, "GPU_SW", {"SW_OFF", "SW_P2"}, {2, 2}},
         2,
         2,
         50,
         true},
        {"software state without the prefix only counts in the total",
         {kSoftware, "GPU_SW", {"SW_OFF", "SW_P2", "P5"}, {2, 2, 4}},
         2,
         2,
         25,
         true},
        {"software inactive without prefix",
         {kSoftware, "GPU_SW", {"IDLE", "SW_P4"}, {1, 3}},
         4,
         4,
         25,
         true},
        {"only inactive states", {kBoost, "BSTGPUPH", {"OFF"}, {4}}, 0, 0, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto record = sampleGpuStates({c.channel});
        if (c.software) {
            EXPECT_DOUBLE_EQ(record->gpuSoftwareGrantedAvgLevel, c.average);
            EXPECT_EQ(record->gpuSoftwareGrantedDominantLevel, c.dominant);
            EXPECT_DOUBLE_EQ(record->gpuSoftwareGrantedOffPct, c.offPct);
        } else {
            EXPECT_DOUBLE_EQ(record->gpuBoostRequestedAvgLevel, c.average);
            EXPECT_EQ(record->gpuBoostRequestedDominantLevel, c.dominant);
            EXPECT_DOUBLE_EQ(record->gpuBoostRequestedOffPct, c.offPct);
        }
    }
}

// The deficit is the requested average minus the granted one, but not below 0: 5 - 3 = 2, while 3
// - 5 gives 0. A software channel that gains no ticks has average 0, leaving the whole request as
// deficit.
TEST(IOReportStateProbes, GrantDeficitIsRequestedAboveGranted) {
    struct Case {
        std::vector<std::int64_t> boost;     // residencies of P3, P5
        std::vector<std::int64_t> software;  // residencies of SW_P3, SW_P5
        double deficit;
    };
    const Case cases[] = {
        {{0, 1}, {1, 0}, 2},  // asks for 5, gets 3
        {{1, 0}, {0, 1}, 0},  // asks for 3, gets 5
        {{1, 0}, {0, 0}, 3},  // nothing granted
    };
    for (const Case& c : cases) {
        const auto record =
            sampleGpuStates({{kBoost, "BSTGPUPH", {"P3", "P5"}, c.boost},
                             {kSoftware, "GPU_SW", {"SW_P3", "SW_P5"}, c.software}});
        EXPECT_DOUBLE_EQ(record->gpuGrantDeficitLevel, c.deficit);
    }
}

TEST(IOReportStateProbes, PowerControllerGivesWeightedAndDominantStateIndex) {
    const auto record = sampleGpuStates(
        {{"GPU Power Controller States", "PWRCTRL", {"S0", "S1", "S2"}, {0, 1, 3}}});
    // The index is the state's position in the list: (1 * 1 + 3 * 2) / 4 = 1.75.
    EXPECT_DOUBLE_EQ(record->gpuPowerControllerWeightedIndex, 1.75);
    EXPECT_EQ(record->gpuPowerControllerDominantIndex, 2);

    // Inactive states keep their place in the index but are not counted.
    const auto withIdle = sampleGpuStates(
        {{"GPU Power Controller States", "PWRCTRL", {"IDLE", "S1", "S2"}, {10, 2, 2}}});
    // IDLE holds position 0 and its 10 ticks are left out: (2 * 1 + 2 * 2) / 4 = 1.5. S1 and S2
    // tie, and the earlier one is dominant.
    EXPECT_DOUBLE_EQ(withIdle->gpuPowerControllerWeightedIndex, 1.5);
    EXPECT_EQ(withIdle->gpuPowerControllerDominantIndex, 1);
}

// The share is the time outside the channel's inactive states: OFF 2, P1 1, P2 5 gives 6 / 8 =
// 75%. The CLTM level comes from the longest active state and stays 0 when its name holds no
// level, as with HOT.
TEST(IOReportStateProbes, SummaryChannelsGiveActiveShareAndDominantName) {
    struct Case {
        const char* what;
        StateChannel channel;
        double cltmPct;
        std::int32_t cltmLevel;
        double lostPct;
        const char* reason;
        double zonePct;
        const char* zone;
    };
    const char* cltm = "CLTM-induced GPU Performance States";
    const char* lost = "PMU Loop Lost Performance Reason Code States";
    const char* zone = "GPU Discrete Power Zone Residency";
    // An active state is named ahead of a longer inactive one: THERMAL with 1 tick beats NONE with
    // 2. INVALID counts as no loss, like NONE. The unreadable zone name keeps its time in the
    // share, 100%, and only the text stays empty.
    const Case cases[] = {
        {"only NO_CLTM", {cltm, "GPU_CLTM", {"NO_CLTM", "P2"}, {4, 0}}, 0, 0, 0, "", 0, ""},
        {"CLTM at P2", {cltm, "GPU_CLTM", {"OFF", "P1", "P2"}, {2, 1, 5}}, 75, 2, 0, "", 0, ""},
        {"CLTM state without a level", {cltm, "GPU_CLTM", {"HOT"}, {1}}, 100, 0, 0, "", 0, ""},
        {"lost performance",
         {lost, "PMU_RC", {"NONE", "INVALID", "THERMAL"}, {2, 1, 1}},
         0,
         0,
         25,
         "THERMAL",
         0,
         ""},
        {"no loss names the overall dominant",
         {lost, "PMU_RC", {"INVALID", "NONE"}, {1, 3}},
         0,
         0,
         0,
         "NONE",
         0,
         ""},
        {"power zone",
         {zone, "PZRSDNCY", {"NO_ZONE", "ZONE1", "ZONE2"}, {1, 1, 2}},
         0,
         0,
         0,
         "",
         75,
         "ZONE2"},
        {"a state name too long to read counts as unnamed",
         {zone, "PZRSDNCY", {"ZONE_WITH_A_NAME_LONGER_THAN_31_BYTES"}, {1}},
         0,
         0,
         0,
         "",
         100,
         ""},
    };
    // Each case scripts one channel but checks the fields of all three summaries, so a figure
    // leaking into another summary fails here.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto record = sampleGpuStates({c.channel});
        EXPECT_DOUBLE_EQ(record->gpuCLTMConstrainedPct, c.cltmPct);
        EXPECT_EQ(record->gpuCLTMLevel, c.cltmLevel);
        EXPECT_DOUBLE_EQ(record->gpuLostPerformancePct, c.lostPct);
        EXPECT_STREQ(record->gpuLostPerformanceReason, c.reason);
        EXPECT_DOUBLE_EQ(record->gpuPowerZonePct, c.zonePct);
        EXPECT_STREQ(record->gpuPowerZone, c.zone);
    }
}

TEST(IOReportStateProbes, ChannelsOnlyMatchTheirOwnSubgroupAndName) {
    // One channel has the right subgroup with the wrong name, the other the right name with a
    // foreign subgroup. A match on just one part would show as an average of 4.
    const auto record = sampleGpuStates({
        {kBoost, "GPU_SW", {"P4"}, {1}},
        {"Some Other Subgroup", "BSTGPUPH", {"P4"}, {1}},
    });
    EXPECT_EQ(record->gpuBoostRequestedAvgLevel, 0);
    EXPECT_EQ(record->gpuSoftwareGrantedAvgLevel, 0);

    // A later channel of the same kind replaces the earlier one's figures.
    const auto twice = sampleGpuStates({
        {kBoost, "BSTGPUPH", {"P4"}, {1}},
        {kBoost, "BSTGPUPH", {"P2"}, {1}},
    });
    EXPECT_DOUBLE_EQ(twice->gpuBoostRequestedAvgLevel, 2);
}

TEST(IOReportStateProbes, ThrottleAndUnderVoltageCountersTakeTheIntervalCount) {
    IOReportScript script;
    script.simple("Energy Model", nullptr, "GPU Energy", "mJ");
    const char* counters = "GPU Throttler Counters";
    // Two of these names begin with GPU or GPU0 and still reach their fields. The unrelated
    // counter shares the subgroup, and its 77 would stand out if it were added to a checked field.
    const std::vector<std::pair<const char*, std::int64_t>> channels = {
        {"GPU Throttle Counter Total", 9},
        {"Throttle Counter DPE", 2},
        {"Throttle Counter HWPI", 3},
        {"GPU0 Throttle Counter IVDM", 4},
        {"Throttle Counter Misc", 5},
        {"IVDM: Max Throttle Percent", 60},
        {"IVDM: Min Active Throttle Percent", 10},
        {"Unrelated Counter", 77},
    };
    std::vector<std::int32_t> ids;
    for (const auto& [name, count] : channels) {
        ids.push_back(script.simple("GPU Stats", counters, name));
    }
    const auto active = script.simple("GPU Stats", "UV Warn State", "UVWarn Active");
    const auto instances = script.simple("GPU Stats", "UV Warn State", "UVWarn Instances");
    script.frame();
    // A baseline of 100 tells differences from raw readings: the total goes from 100 to 109 and
    // must report 9. The percent channels are treated alike, 160 - 100 = 60.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        script.value(ids[i], 100);
    }
    script.value(active, 1).value(instances, 10);
    script.frame();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        script.value(ids[i], 100 + channels[i].second);
    }
    script.value(active, 2).value(instances, 13);

    auto clock = std::make_shared<ManualClock>();
    NativeIOReport layer({ioReportLibraryPath(), clock, nullptr});
    auto record = std::make_unique<ordax_ioreport_record>();
    ASSERT_EQ(layer.sample(record.get()), platform::kIOReturnSuccess);
    clock->advance(Seconds(0.25));
    ASSERT_EQ(layer.sample(record.get()), platform::kIOReturnSuccess);
    EXPECT_EQ(record->gpuThrottleCounterTotal, 9);
    EXPECT_EQ(record->gpuThrottleCounterDPE, 2);
    EXPECT_EQ(record->gpuThrottleCounterHWPI, 3);
    EXPECT_EQ(record->gpuThrottleCounterIVDM, 4);
    EXPECT_EQ(record->gpuThrottleCounterMisc, 5);
    EXPECT_DOUBLE_EQ(record->gpuThrottleIVDMMaxPct, 60);
    EXPECT_DOUBLE_EQ(record->gpuThrottleIVDMMinActivePct, 10);
    EXPECT_EQ(record->gpuUVWarnActive, 1);
    EXPECT_EQ(record->gpuUVWarnInstances, 3);
}

// Unlike the counters, a temperature is the latest reading itself: TS0 gives 52, not the change of
// 12. A sum channel is paired with the one named the same plus _count and becomes a single
// average.
TEST(IOReportStateProbes, TemperatureTextComesFromTheAbsoluteSample) {
    IOReportScript script;
    script.simple("Energy Model", nullptr, "GPU Energy", "mJ");
    const auto sum = script.simple("Temperature", "Die", "SOC Temp_sum");
    const auto count = script.simple("Temperature", "Die", "SOC Temp_sum_count");
    // Has no count channel to pair with, so it yields no entry although the second frame gives it
    // 500.
    const auto lonelySum = script.simple("Temperature", nullptr, "GPU Temp Sum");
    // TS0 has Temp in its subgroup and PMGR Temp in its own name. Pressure/Level has it in neither
    // and stays out of the text.
    const auto plain = script.simple("Thermal Stats", "Temp Sensors", "TS0");
    const auto byName = script.simple("Thermal Stats", "Sensors", "PMGR Temp");
    const auto notTemperature = script.simple("Thermal Stats", "Pressure", "Level");
    // A count of 0 leaves nothing to divide by, so this pair is dropped.
    const auto zeroCount = script.simple("Temperature", "Die", "ANE Temp_sum");
    const auto zeroCountCount = script.simple("Temperature", "Die", "ANE Temp_sum_count");
    script.frame().value(sum, 1000).value(count, 1).value(plain, 40).value(byName, 3).value(
        notTemperature, 1);
    script.frame()
        .value(sum, 2880)
        .value(count, 1)
        .value(lonelySum, 500)
        .value(plain, 52)
        .value(byName, -4)
        .value(notTemperature, 2)
        .value(zeroCount, 640)
        .value(zeroCountCount, 0);

    auto clock = std::make_shared<ManualClock>();
    NativeIOReport layer({ioReportLibraryPath(), clock, nullptr});
    auto record = std::make_unique<ordax_ioreport_record>();
    ASSERT_EQ(layer.sample(record.get()), platform::kIOReturnSuccess);
    EXPECT_STREQ(record->rawTemperatureJSON, "");
    clock->advance(Seconds(0.25));
    ASSERT_EQ(layer.sample(record.get()), platform::kIOReturnSuccess);
    // The absolute sum 2880 over a count of 1 comes out as 45, a factor of 64; the change of 1880
    // would give 29.375. Averages follow the plain readings although their channels were scripted
    // first.
    EXPECT_STREQ(ordax_ioreport_sample_raw_temperature_json(record.get()),
                 "{\"thermal_stats__temp_sensors__ts0\":52.000000,"
                 "\"thermal_stats__sensors__pmgr_temp\":-4.000000,"
                 "\"temperature__die__soc_temp_avg\":45.000000}");
}

TEST(IOReportStateProbes, MetricKeysAreLowerSnakePartsJoinedByDoubleUnderscores) {
    struct Case {
        const char* first;
        const char* second;
        const char* third;
        const char* key;
    };
    // A run of characters other than ASCII letters and digits becomes one underscore, and none
    // stays at either end of a part. A part that is null, empty or has nothing usable, such as
    // !!!, vanishes with its separator.
    const Case cases[] = {
        {"Energy Model", nullptr, "GPU Energy", "energy_model__gpu_energy"},
        {"Energy Model", "", "GPU Energy", "energy_model__gpu_energy"},
        {"!!!", "Die", "T-0", "die__t_0"},
        {"  A  B--C  ", nullptr, nullptr, "a_b_c"},
        {"Temp (C)", "PMU tdie1", "Sum Count", "temp_c__pmu_tdie1__sum_count"},
        {"Größe", nullptr, "x", "gr_e__x"},
        {nullptr, nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        char key[kOrdaxMetricKeyCapacity];
        ordax_make_metric_key(c.first, c.second, c.third, key);
        EXPECT_STREQ(key, c.key);
    }

    const std::string longPart(400, 'a');
    char key[kOrdaxMetricKeyCapacity];
    ordax_make_metric_key(longPart.c_str(), "tail", nullptr, key);
    EXPECT_EQ(std::string(key), std::string(159, 'a'));
}

// The calls go begin, append, close. An entry is written whole or not at all, comma included, so
// the text stays parsable whatever is refused.
TEST(IOReportStateProbes, MapWriterDropsWhatCannotBeWrittenAndStaysValid) {
    char text[64];
    ordax_json_map_writer writer;
    ordax_json_map_writer_begin(&writer, text, sizeof text);
    ordax_json_map_writer_append_double(&writer, "a", 1.5);
    // JSON has no form for NaN or infinity, and an entry needs a key, so this and the next three
    // appends leave the text as it was.
    ordax_json_map_writer_append_double(&writer, "nan", NAN);
    ordax_json_map_writer_append_double(&writer, "inf", -INFINITY);
    ordax_json_map_writer_append_double(&writer, "", 1);
    ordax_json_map_writer_append_double(&writer, nullptr, 1);
    ordax_json_map_writer_append_double(&writer, "b", -0.0000004);
    ordax_json_map_writer_append_double(&writer, "c", 1e300);  // longer than an entry may be
    // Would leave fewer than two free bytes.
    ordax_json_map_writer_append_double(&writer, "much_too_long_for_what_is_left", 12345.678);
    // 27 bytes are used here. The long entry needed 46 more, and 27 + 46 + 2 = 75 exceeds 64; this
    // one takes 13 and fits, so a refusal does not end the map.
    ordax_json_map_writer_append_double(&writer, "d", 2);
    ordax_json_map_writer_close(&writer);
    EXPECT_STREQ(text, R"({"a":1.500000,"b":-0.000000,"d":2.000000})");

    // Exactly full: length + entry + 2 must stay below the capacity.
    char tight[16];
    ordax_json_map_writer_begin(&writer, tight, sizeof tight);
    ordax_json_map_writer_append_double(&writer, "k", 1);  // 12 bytes: 1 + 12 + 2 = 15 < 16
    // With 13 bytes in use, another 13 cannot fit. The two bytes held back on each append let
    // close still add the brace and the terminator.
    ordax_json_map_writer_append_double(&writer, "x", 1);
    ordax_json_map_writer_close(&writer);
    EXPECT_STREQ(tight, R"({"k":1.000000})");

    char empty[8];
    ordax_json_map_writer_begin(&writer, empty, sizeof empty);
    ordax_json_map_writer_close(&writer);
    EXPECT_STREQ(empty, "{}");
}

TEST(IOReportStateProbes, TemperatureAccumulatorsAreBounded) {
    std::vector<ordax_temperature_accumulator> accumulators(kOrdaxTemperatureAccumulatorCapacity);
    int count = 0;
    for (int i = 0; i < kOrdaxTemperatureAccumulatorCapacity; ++i) {
        ASSERT_NE(ordax_temperature_accumulator_for_key(accumulators.data(), &count,
                                                        ("key" + std::to_string(i)).c_str()),
                  nullptr);
    }
    // A full table answers null for a new key, which callers must expect. A key already present is
    // still found, and count does not grow.
    EXPECT_EQ(ordax_temperature_accumulator_for_key(accumulators.data(), &count, "new"), nullptr);
    EXPECT_EQ(ordax_temperature_accumulator_for_key(accumulators.data(), &count, "key7"),
              &accumulators[7]);
    EXPECT_EQ(count, kOrdaxTemperatureAccumulatorCapacity);

    char shortened[kOrdaxMetricKeyCapacity];
    // The suffix begins with one underscore and the text has two there, so one remains. A text
    // shorter than the suffix is refused.
    EXPECT_TRUE(ordax_strip_suffix_copy("a__sum_count", "_sum_count", shortened));
    EXPECT_STREQ(shortened, "a_");
    EXPECT_FALSE(ordax_strip_suffix_copy("sum", "_sum", shortened));
}

}  // namespace
}  // namespace ordax
