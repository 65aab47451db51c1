/*
 * Checks the census that compares what a profiling run observed on a machine with a baseline
 * embedded in the program. The first tests pin that baseline down, since later counts, such as 227
 * missing names, rest on its contents. The others feed sample rows and a machine description into
 * observedSnapshot, report or build, where the observed sets are collected, then compared with a
 * seed, then written out as JSON and Markdown. run, baselineRun and kGeneratedAt supply fixed
 * inputs, so the expected texts can be compared exactly.
 */
#include <gtest/gtest.h>

#include "profiling/BetaProbeCensusBuilder.hpp"

namespace ordax {
namespace {

namespace Census = BetaProbeCensusBuilder;
namespace Catalog = BetaProbeBaselineCatalog;
using Texts = std::vector<std::string>;

// These values come back in the report's "run" object and in the Run and Model lines of the
// Markdown, so a change here must be repeated in both expectations. The scenario is written as
// "GPU Stress" but the mode as "quietHybrid".
ProfilingRunRecord run() {
    ProfilingRunRecord r;
    r.id = 42;
    r.scenario = ProfilingScenario::gpuStress;
    r.mode = ControlMode::quietHybrid;
    r.modelID = "background-capture";
    r.modelSource = "beta";
    return r;
}

// Only the payload matters to these tests, so the other columns keep their defaults. A null
// payload stands for a sample recorded without probes: it counts towards the total but not towards
// the samples with a payload.
PersistedSampleRow rowWithPayload(std::optional<std::string> payload) {
    PersistedSampleRow row;
    row.experimentalProbesJSON = std::move(payload);
    return row;
}

// A run whose every observed set equals the baseline's.
struct BaselineRun {
    std::vector<PersistedSampleRow> rows;
    ExportedMachineSnapshot machine;
};

BaselineRun baselineRun() {
    const BetaProbeCensusSnapshot& base = Catalog::snapshot();
    BaselineRun r;
    // A default probe record is still encoded with all of its 36 keys, so one such row fills the
    // payload key set. The second row has no payload, which makes the two sample counts differ, 2
    // and 1.
    r.rows = {rowWithPayload(encodeJSONText(ExperimentalTelemetryProbes{})),
              rowWithPayload(std::nullopt)};
    // The calibration adds the seventh machine snapshot key. Without it only six appear, as in the
    // last Markdown expectation below.
    r.machine.capabilityCalibration = HardwareCapabilityCalibration{};
    // The flags are given by position, and all nine must be true to match the nine availability
    // keys of the baseline.
    r.machine.fieldAvailability = {true, true, true, true, true, true, true, true, true};
    r.machine.powerManagementSupport.performanceWarningSupportedObserved = true;
    r.machine.powerManagementSupport.systemThermalWarningValuesObserved =
        base.systemThermalWarningValues;
    // These lists are copied from the baseline, so they match by construction. The warning codes
    // stay unset because the baseline has none.
    auto& probes = r.machine.experimentalProbes;
    probes.lostPerformanceReasonsObserved = base.lostPerformanceReasons;
    probes.rawPowerChannelNamesObserved = base.rawPowerChannelNames;
    probes.rawIOReportTemperatureKeysObserved = base.rawIOReportTemperatureKeys;
    probes.rawSMCTemperatureKeysObserved = base.rawSMCTemperatureKeys;
    return r;
}

// The fraction .512 lets the expected texts show that the report keeps milliseconds.
const Date kGeneratedAt = dateFromUnixSeconds(1774405473.512);

TEST(BetaProbeBaselineCatalogTest, EmbeddedBaselineDecodesIntoItsElevenSets) {
    // The exact size makes an accidental edit of the embedded text show up here, even one that
    // still decodes.
    EXPECT_EQ(Catalog::embeddedText().size(), 13483u);
    EXPECT_EQ(Catalog::baselineID(), "m4-max-20260325-022433");
    const BetaProbeCensusSnapshot& s = Catalog::snapshot();
    EXPECT_EQ(s.machineSnapshotKeys.size(), 7u);
    EXPECT_EQ(s.experimentalProbeSnapshotKeys.size(), 11u);
    EXPECT_EQ(s.probePayloadTopLevelKeys.size(), 36u);
    EXPECT_EQ(s.fieldAvailabilityTrueKeys.size(), 9u);
    EXPECT_EQ(s.powerManagementTrueKeys, Texts{"performanceWarningSupportedObserved"});
    EXPECT_EQ(s.systemThermalWarningValues, Texts{"unavailable"});
    EXPECT_TRUE(s.performanceWarningCodes.empty());
    EXPECT_EQ(s.lostPerformanceReasons, Texts{"NONE"});
    EXPECT_EQ(s.rawPowerChannelNames.size(), 214u);
    EXPECT_EQ(s.rawIOReportTemperatureKeys.size(), 38u);
    EXPECT_EQ(s.rawSMCTemperatureKeys.size(), 228u);
    for (const Texts* set : {&s.rawPowerChannelNames, &s.rawIOReportTemperatureKeys,
                             &s.rawSMCTemperatureKeys, &s.probePayloadTopLevelKeys}) {
        // is_sorted accepts equal neighbours, so duplicates need their own check. In a sorted list
        // twins stand side by side, which is why adjacent_find sees them all.
        EXPECT_TRUE(std::is_sorted(set->begin(), set->end()));
        EXPECT_EQ(std::adjacent_find(set->begin(), set->end()), set->end());
    }
    EXPECT_EQ(s.rawPowerChannelNames.front(), "energy_model__amcc0");
    EXPECT_EQ(s.rawSMCTemperatureKeys.front(), "TB0p");
}

// The snapshots are compared whole, so a key added to or dropped from the encoded probe record or
// machine description fails here until the embedded baseline agrees. The raw names cannot cause
// such a failure, as baselineRun takes them from the baseline itself.
TEST(BetaProbeBaselineCatalogTest, TheBaselineMatchesWhatThisSystemWrites) {
    // The payload keys are those of the probe record, and the snapshot keys
    // those of the machine description with a calibration.
    EXPECT_EQ(Census::observedSnapshot(baselineRun().rows, baselineRun().machine),
              Catalog::snapshot());
}

TEST(BetaProbeBaselineCatalogTest, BaselineThatCannotBeReadIsTheEmptySeed) {
    // Three depths of failure: text that does not parse, an object with no fields, and a field of
    // the wrong type. Each gives the same empty seed instead of an exception or a half-filled
    // baseline.
    for (std::string_view bad : {std::string_view("not json"), std::string_view("{}"),
                                 std::string_view(R"({"baselineID": 7})")}) {
        const auto seed = Catalog::decodeSeed(bad);
        EXPECT_EQ(seed, Catalog::Seed::empty()) << bad;
        EXPECT_EQ(seed.baselineID, "unknown");
    }
}

TEST(BetaProbeCensusTest, RunMatchingTheBaselineMissesNothingAndAddsNothing) {
    const BaselineRun r = baselineRun();
    const auto artifacts = Census::build(run(), r.rows, r.machine, kGeneratedAt);
    const Json json = parseJSON(artifacts.reportJSON);

    for (const char* section : {"missing_vs_baseline", "new_on_tester"}) {
        // An empty object would pass the loop below without checking anything, so the eleven sets
        // are counted first.
        ASSERT_EQ(json[section].size(), 11u) << section;
        for (const auto& [key, list] : json[section].items()) {
            EXPECT_TRUE(list.empty()) << section << "." << key;
        }
    }
    EXPECT_EQ(json["observed"]["raw_smc_temperature_keys"].size(), 228u);
    EXPECT_EQ(json["schema_version"], 1);
    EXPECT_EQ(json["baseline_id"], "m4-max-20260325-022433");
    EXPECT_EQ(json["generated_at"], "2026-03-25T02:24:33.512Z");
    // Compared with their keys sorted: the report writes them sorted, whatever
    // order the expectation lists them in.
    EXPECT_EQ(encodeJSONSortedKeys(json["run"]),
              encodeJSONSortedKeys(Json{{"id", 42},
                                        {"scenario", "GPU Stress"},
                                        {"mode", "quietHybrid"},
                                        {"model_id", "background-capture"},
                                        {"model_source", "beta"}}));
    EXPECT_EQ(encodeJSONSortedKeys(json["sample_counts"]),
              encodeJSONSortedKeys(Json{{"total_samples", 2}, {"samples_with_probe_payload", 1}}));
    // The columns are observed, missing and new: all 228 names were seen, so the other two are 0.
    EXPECT_NE(artifacts.markdown.find("| raw_smc_temperature_keys | 228 | 0 | 0 |\n"),
              std::string::npos);
    EXPECT_NE(artifacts.markdown.find("- missing.raw_power_channel_names: none\n"),
              std::string::npos);
    EXPECT_NE(artifacts.markdown.find("- new.performance_warning_codes: none\n"),
              std::string::npos);
}

// Payload keys come from the rows alone, so with no rows all 36 are missing, even though the
// machine description still matches the baseline.
TEST(BetaProbeCensusTest, RunWithoutSamplesMissesEveryPayloadKey) {
    const BaselineRun r = baselineRun();
    const auto report = Census::report(run(), {}, r.machine, kGeneratedAt, Catalog::seed());
    EXPECT_EQ(report.sampleCounts, (BetaProbeSampleCounts{0, 0}));
    EXPECT_TRUE(report.observed.probePayloadTopLevelKeys.empty());
    EXPECT_EQ(report.missingVsBaseline.probePayloadTopLevelKeys.size(), 36u);
}

// Counting and reading follow different rules. The blank and the null payload are not counted,
// while the array, the broken text and the object are, which gives 3. Only the object adds keys,
// and only its top-level ones: "nested" is left out, and the result is sorted although "zeta"
// comes first in the text.
TEST(BetaProbeCensusTest, PayloadsAreCountedWhenNotBlankAndReadWhenObjects) {
    const std::vector<PersistedSampleRow> rows = {
        rowWithPayload(" \n\t"), rowWithPayload("[1, 2]"), rowWithPayload("{broken"),
        rowWithPayload(R"({"zeta": 1, "alpha": {"nested": 2}})"), rowWithPayload(std::nullopt)};
    EXPECT_EQ(Census::rowsWithProbePayload(rows), 3);
    EXPECT_EQ(Census::observedSnapshot(rows, {}).probePayloadTopLevelKeys,
              (Texts{"alpha", "zeta"}));
}

TEST(BetaProbeCensusTest, RawNamesAreTrimmedAndMergedWithTheirTwins) {
    ExportedMachineSnapshot machine;
    // After trimming, " TB0p" and "TB0p" are one name, the lone line break is empty and drops out,
    // and "Tzz9 " loses its space. Four entries become two.
    machine.experimentalProbes.rawSMCTemperatureKeysObserved = {" TB0p", "TB0p", "\n", "Tzz9 "};
    machine.powerManagementSupport.performanceWarningCodesObserved = {7, 2, 7};
    const auto observed = Census::observedSnapshot({}, machine);
    EXPECT_EQ(observed.rawSMCTemperatureKeys, (Texts{"TB0p", "Tzz9"}));
    EXPECT_EQ(observed.performanceWarningCodes, (std::vector<std::int64_t>{2, 7}));
    const auto report = Census::report(run(), {}, machine, kGeneratedAt, Catalog::seed());
    EXPECT_EQ(report.newOnTester.rawSMCTemperatureKeys, Texts{"Tzz9"});
    // The baseline holds 228 names and only TB0p was observed, which leaves 227. Tzz9 is not in
    // the baseline, so it does not lower this count.
    EXPECT_EQ(report.missingVsBaseline.rawSMCTemperatureKeys.size(), 227u);
}

TEST(BetaProbeCensusTest, BooleanKeysAreOnlyTheTrueOnes) {
    ExportedMachinePowerManagementSupport support;
    support.cpuSpeedLimitTelemetryObserved = true;
    support.performanceWarningSupportedObserved = true;
    // A list that is not empty is still not a boolean, so its key must stay out of the result.
    support.systemThermalWarningValuesObserved = {"normal"};
    EXPECT_EQ(Census::trueBooleanKeys(Json(support)),
              (Texts{"cpuSpeedLimitTelemetryObserved", "performanceWarningSupportedObserved"}));
    // An array has no keys to name, so even a true element yields nothing.
    EXPECT_TRUE(Census::trueBooleanKeys(Json::array({true})).empty());
}

// The limit is the last argument. Exactly twelve values are shown without a suffix, a thirteenth
// turns into "(+1 more)", and an empty list reads "none" instead of leaving the line blank.
TEST(BetaProbeCensusTest, PreviewShowsTwelveValuesAndCountsTheRest) {
    Texts twelve;
    for (int i = 0; i < 12; ++i) {
        twelve.push_back("k" + std::to_string(i));
    }
    Texts thirteen = twelve;
    thirteen.push_back("k12");
    EXPECT_EQ(Census::previewLine("new.x", thirteen, 12),
              "- new.x: k0, k1, k2, k3, k4, k5, k6, k7, k8, k9, k10, k11 (+1 more)");
    EXPECT_EQ(Census::previewLine("new.x", twelve, 12),
              "- new.x: k0, k1, k2, k3, k4, k5, k6, k7, k8, k9, k10, k11");
    EXPECT_EQ(Census::previewLine("missing.y", {}, 12), "- missing.y: none");
}

TEST(BetaProbeCensusTest, UnreadableBaselineMakesEveryObservedValueNew) {
    ExportedMachineSnapshot machine;
    machine.powerManagementSupport.systemThermalWarningValuesObserved = {"normal"};
    machine.powerManagementSupport.performanceWarningCodesObserved = {3};
    machine.experimentalProbes.rawIOReportTemperatureKeysObserved = {"gpu/die"};
    // The broken text decodes to the empty seed, so there is nothing to miss and nothing to
    // subtract: each observed set is repeated in full as new.
    const auto artifacts = Census::build(run(), {rowWithPayload(R"({"dramPowerW": 1})")}, machine,
                                         kGeneratedAt, Catalog::decodeSeed("broken"));

    // Keys and lists come out sorted by the export writer, slashes escaped.
    EXPECT_NE(artifacts.reportJSON.find("\"raw_io_report_temperature_keys\": [\n      "
                                        "\"gpu\\/die\"\n    ]"),
              std::string::npos)
        << artifacts.reportJSON;
    EXPECT_NE(artifacts.reportJSON.back(), '\n');
    const Json json = parseJSON(artifacts.reportJSON);
    EXPECT_EQ(json["baseline_id"], "unknown");
    EXPECT_EQ(json["new_on_tester"], json["observed"]);
    EXPECT_EQ(json["new_on_tester"]["performance_warning_codes"], Json::array({3}));

    // The whole text is pinned, including the order of its lines. Warning codes have no row in the
    // coverage table and appear only in the two lists. The Markdown writes
    // raw_ioreport_temperature_keys where the JSON has raw_io_report_temperature_keys, so the
    // names cannot be shared between the two expectations.
    const std::string expectedMarkdown =
        "# Beta Probe Census\n"
        "\n"
        "- Baseline: unknown\n"
        "- Generated: 2026-03-25T02:24:33.512Z\n"
        "- Run: #42 \u00B7 GPU Stress \u00B7 quietHybrid\n"
        "- Model: background-capture (beta)\n"
        "- Samples: 1 total, 1 with probe payload\n"
        "\n"
        "## Set Coverage\n"
        "| Set | Observed | Missing vs baseline | New on tester |\n"
        "| --- | ---: | ---: | ---: |\n"
        "| machine_snapshot_keys | 6 | 0 | 6 |\n"
        "| experimental_probe_snapshot_keys | 11 | 0 | 11 |\n"
        "| probe_payload_top_level_keys | 1 | 0 | 1 |\n"
        "| field_availability_true_keys | 0 | 0 | 0 |\n"
        "| power_management_true_keys | 0 | 0 | 0 |\n"
        "| system_thermal_warning_values | 1 | 0 | 1 |\n"
        "| lost_performance_reasons | 0 | 0 | 0 |\n"
        "| raw_power_channel_names | 0 | 0 | 0 |\n"
        "| raw_ioreport_temperature_keys | 1 | 0 | 1 |\n"
        "| raw_smc_temperature_keys | 0 | 0 | 0 |\n"
        "\n"
        "## Missing vs Baseline\n"
        "- missing.machine_snapshot_keys: none\n"
        "- missing.experimental_probe_snapshot_keys: none\n"
        "- missing.probe_payload_top_level_keys: none\n"
        "- missing.field_availability_true_keys: none\n"
        "- missing.power_management_true_keys: none\n"
        "- missing.system_thermal_warning_values: none\n"
        "- missing.performance_warning_codes: none\n"
        "- missing.lost_performance_reasons: none\n"
        "- missing.raw_power_channel_names: none\n"
        "- missing.raw_ioreport_temperature_keys: none\n"
        "- missing.raw_smc_temperature_keys: none\n"
        "\n"
        "## New On Tester\n"
        "- new.machine_snapshot_keys: clockTelemetry, experimentalProbes, fieldAvailability, "
        "identity, observedFans, powerManagementSupport\n"
        "- new.experimental_probe_snapshot_keys: grantedStateTrustObserved, "
        "lostPerformanceReasonsObserved, maxCLTMConstrainedPctObserved, maxGrantDeficitObserved, "
        "maxGrantedLevelObserved, maxLostPerformancePctObserved, maxRequestedLevelObserved, "
        "rawIOReportTemperatureKeysObserved, rawPowerChannelNamesObserved, "
        "rawSMCTemperatureKeysObserved, sampleCountWithProbes\n"
        "- new.probe_payload_top_level_keys: dramPowerW\n"
        "- new.field_availability_true_keys: none\n"
        "- new.power_management_true_keys: none\n"
        "- new.system_thermal_warning_values: normal\n"
        "- new.performance_warning_codes: 3\n"
        "- new.lost_performance_reasons: none\n"
        "- new.raw_power_channel_names: none\n"
        "- new.raw_ioreport_temperature_keys: gpu/die\n"
        "- new.raw_smc_temperature_keys: none\n";
    EXPECT_EQ(artifacts.markdown, expectedMarkdown);
}

TEST(BetaProbeCensusTest, SortedDifferenceKeepsTheFirstListsOwnElementsOnce) {
    // The repeated "a" is kept once, "c" is removed, and the rest is sorted whatever the input
    // order.
    EXPECT_EQ(BetaProbeCensusSnapshot::sortedDifference(Texts{"b", "a", "c", "a"}, Texts{"c"}),
              (Texts{"a", "b"}));
    // Numbers sort by value, so 2 comes before 10; sorted as text they would come out the other
    // way round.
    EXPECT_EQ(BetaProbeCensusSnapshot::sortedDifference(std::vector<std::int64_t>{10, 2, 2},
                                                        std::vector<std::int64_t>{}),
              (std::vector<std::int64_t>{2, 10}));
}

}  // namespace
}  // namespace ordax
