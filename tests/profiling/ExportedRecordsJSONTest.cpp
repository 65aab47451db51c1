/*
 * Builds a profile model and a machine snapshot from the same seeded rows, encodes them with
 * ExportJSON and parses the text back. The seed functions feed the real builders, so these tests
 * cover the way from stored rows to text and not just the JSON mapping. Beyond equality after the
 * round trip, they check key order, omitted optionals, refusal of non-finite numbers and
 * strictness when keys are missing or have the wrong type.
 */
#include <gtest/gtest.h>

#include <limits>

#include "profiling/ExportJSON.hpp"
#include "profiling/ExportedMachineSnapshot.hpp"
#include "profiling/ExportedProfileModel.hpp"
#include "profiling/MachineSnapshotBuilder.hpp"
#include "support/JsonRecordExpectations.hpp"

namespace ordax {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Six rows a quarter second apart whose values climb with the index, so minima and maxima differ:
// pFreq runs from 3900 to 3950 and fan 0's actual speed from 1800 to 2050. Fan 1 has only an
// actual speed, which leaves its target and maximum unrecorded.
std::vector<PersistedSampleRow> seededRows() {
    std::vector<PersistedSampleRow> rows;
    for (int i = 0; i < 6; ++i) {
        PersistedSampleRow row;
        row.ts = 1774405473 + i * 0.25;
        row.eFreq = 1020 + i;
        row.pFreq = 3900 + i * 10;
        row.gpuFreq = 1200 + i * 20;
        row.gpuMaxFreq = 1578;
        row.systemThermalWarning = i % 2 ? "normal" : "unavailable";
        row.cpuSpeedLimit = 100;
        row.performanceWarningCode = i % 3;
        row.fansJSON = R"([{"fanID":0,"actualRPM":)" + std::to_string(1800 + i * 50) +
                       R"(,"targetRPM":2000,"maxRPM":6000},{"fanID":1,"actualRPM":1750.5}])";
        ExperimentalTelemetryProbes probes;
        probes.gpuBoostRequestedAvgLevel = 2.5 + i;
        // The slash gives the snapshot text something to escape; it appears there in capitals as
        // "THERMAL\/POWER".
        probes.gpuLostPerformanceReason = "thermal/power";
        probes.rawPowerChannelsW = {{"energy_model__gpu0", 1.5}};
        probes.rawSMCTemperaturesC = {{"Tg0e", 55.0}};
        row.experimentalProbesJSON = encodeJSONText(probes);
        rows.push_back(row);
    }
    return rows;
}

HardwareCapabilityCalibration seededCalibration() {
    HardwareCapabilityCalibration c;
    c.sourceSignature = "Mac16,5|gpu-max:1578";
    c.modelIdentifier = "Mac16,5";
    c.cpu.learnedHighQualifiedMHz = 4056;
    c.cpu.readinessEvidenceCount = 3;
    c.gpu.hardwareMaxFreqMHz = 1578;
    // The table holds 1182 twice and puts 1312 before 1242, so the seed also covers a list that is
    // neither sorted nor free of duplicates.
    c.gpu.frequencyTableMHz = {338, 618, 796, 924, 952, 1056, 1062, 1182, 1182, 1312, 1242, 1578};
    c.gpu.readinessEvidenceCount = 4;
    c.updatedAt = dateFromUnixSeconds(1774405473.375);
    return c;
}

LearnedModel seededModel() {
    LearnedModel m;
    m.quietTempTargetC = 78.5;
    m.performanceTempTargetC = 88;
    m.learnedThrottleTempC = 96.25;
    m.baselinePFreqMHz = 4056;
    m.fanResponseLagMs = 1800;
    // The order is headroom, slope, droop, utilization, which differs from the sorted order in the
    // exported text; a mix-up between weights would therefore show.
    m.riskWeights = {0.35, 0.3, 0.2, 0.15};
    m.quietFanCapRatio = 0.6;
    return m;
}

ExportedMachineSnapshot seededSnapshot() {
    return MachineSnapshotBuilder::build({"Mac16,5/test"}, seededCalibration(),
                                         std::vector<FanLimits>{{0, 1000, 6000, 1850, 2000, true}},
                                         seededRows());
}

// The keys of every object in the order the text lists them, depth by depth.
void expectKeysSorted(const std::string& text) {
    // One list of keys per object still open, innermost last. Arrays need no entry, because a key
    // always belongs to the nearest open object.
    std::vector<std::vector<std::string>> open;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '{') {
            open.emplace_back();
        } else if (c == '}') {
            // A fatal assertion leaves only this helper; the calling test carries on.
            ASSERT_FALSE(open.empty());
            EXPECT_TRUE(std::is_sorted(open.back().begin(), open.back().end()))
                << ::testing::PrintToString(open.back());
            open.pop_back();
        } else if (c == '"') {
            std::size_t end = i + 1;
            while (text[end] != '"') {
                // A backslash takes the next character with it, so an escaped quote doesn't end
                // the string.
                end += text[end] == '\\' ? 2 : 1;
            }
            // A string counts as a key only when ": " follows its closing quote; other strings are
            // values. This relies on the encoder's spacing, so text written without that space
            // would yield no keys and pass unchecked.
            if (text.compare(end + 1, 2, ": ") == 0 && !open.empty()) {
                open.back().push_back(text.substr(i + 1, end - i - 1));
            }
            // Jumping to the closing quote keeps braces inside strings from being taken for
            // objects.
            i = end;
        }
        ++i;
    }
}

TEST(ExportedRecordsJSONTest, ModelFileReadsBackEqualWithSortedKeysAndTheFixedRamps) {
    // Fan 0 spans 1800 to 2050, and its cap of 0.6 * 2050 = 1230 is raised to 1800. Fan 1 has the
    // single speed 1750.5.
    const ExportedProfileModel model = ExportedProfileModel::from(seededModel(), seededRows());
    ASSERT_EQ(model.perFan.size(), 2u);
    const std::string text = ExportJSON::encode(Json(model));

    EXPECT_EQ(parseJSON(text).get<ExportedProfileModel>(), model);
    expectKeysSorted(text);
    EXPECT_NE(text.back(), '\n');
    // The comma is part of each search text, so "350.0" or "3500" wouldn't match.
    for (const char* ramp :
         {"\"quietRampUpRPMPerSec\": 350,", "\"quietRampDownRPMPerSec\": 180,",
          "\"performanceRampUpRPMPerSec\": 700,", "\"performanceRampDownRPMPerSec\": 300,"}) {
        EXPECT_NE(text.find(ramp), std::string::npos) << ramp;
    }
    EXPECT_NE(text.find("\"riskWeights\": {\n    \"droop\": 0.2,\n    \"headroom\": 0.35,\n    "
                        "\"slope\": 0.3,\n    \"utilization\": 0.15\n  }"),
              std::string::npos)
        << text;
    EXPECT_LT(text.find("\"perFan\""), text.find("\"performanceRampDownRPMPerSec\""));
}

TEST(ExportedRecordsJSONTest, MachineFileReadsBackEqualWithSortedKeysAndEscapedSlashes) {
    const ExportedMachineSnapshot snapshot = seededSnapshot();
    const std::string text = ExportJSON::encode(Json(snapshot));

    EXPECT_EQ(parseJSON(text).get<ExportedMachineSnapshot>(), snapshot);
    expectKeysSorted(text);
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.find("\"Mac16,5\\/test\""), std::string::npos);
    EXPECT_NE(text.find("\"THERMAL\\/POWER\""), std::string::npos);
    EXPECT_NE(text.find("\"updatedAt\": 796098273.375"), std::string::npos)
        << "dates count seconds since 2001";
}

TEST(ExportedRecordsJSONTest, AbsentOptionalsAreLeftOut) {
    // With no calibration, fan limits or rows, optional fields lose their keys, but the fan list
    // is still written as an empty array.
    ExportedMachineSnapshot snapshot =
        MachineSnapshotBuilder::build({"Mac16,5"}, std::nullopt, std::nullopt, {});
    const std::string text = ExportJSON::encode(Json(snapshot));
    EXPECT_EQ(text.find("capabilityCalibration"), std::string::npos);
    EXPECT_EQ(text.find("observedMaxEFreqMHz"), std::string::npos);
    EXPECT_NE(text.find("\"observedFans\": []"), std::string::npos);
    EXPECT_EQ(parseJSON(text).get<ExportedMachineSnapshot>(), snapshot);
}

TEST(ExportedRecordsJSONTest, ANaNInAnyModelFieldFailsTheWrite) {
    // Member pointers let one loop spoil each plain number in turn. Weights and fan envelopes are
    // nested, so they get their own cases below.
    double ExportedProfileModel::*fields[] = {
        &ExportedProfileModel::quietTempTargetC,
        &ExportedProfileModel::performanceTempTargetC,
        &ExportedProfileModel::learnedThrottleTempC,
        &ExportedProfileModel::fanResponseLagMs,
        &ExportedProfileModel::quietRampUpRPMPerSec,
        &ExportedProfileModel::quietRampDownRPMPerSec,
        &ExportedProfileModel::performanceRampUpRPMPerSec,
        &ExportedProfileModel::performanceRampDownRPMPerSec,
    };
    const ExportedProfileModel model = ExportedProfileModel::from(seededModel(), seededRows());
    for (auto field : fields) {
        ExportedProfileModel bad = model;
        bad.*field = kNaN;
        EXPECT_THROW(ExportJSON::encode(Json(bad)), JSONEncodingError);
    }
    ExportedProfileModel badWeight = model;
    badWeight.riskWeights.slope = kNaN;
    EXPECT_THROW(ExportJSON::encode(Json(badWeight)), JSONEncodingError);
    ExportedProfileModel badFan = model;
    // Infinity is used here so that both kinds of non-finite number are tried on the model.
    badFan.perFan[1].quietCapRPM = std::numeric_limits<double>::infinity();
    EXPECT_THROW(ExportJSON::encode(Json(badFan)), JSONEncodingError);
}

TEST(ExportedRecordsJSONTest, ANaNInAnyMachineFieldFailsTheWrite) {
    const ExportedMachineSnapshot snapshot = seededSnapshot();
    // Each entry spoils one place of a different kind: optional numbers, a probe summary, a list
    // element and a date. The calibration entries dereference an optional, so the seeded snapshot
    // must carry a calibration.
    const std::function<void(ExportedMachineSnapshot&)> spoilers[] = {
        [](auto& s) { s.observedFans[0].observedMinRPM = kNaN; },
        [](auto& s) { s.observedFans[0].reportedMaxRPM = kNaN; },
        [](auto& s) { s.clockTelemetry.observedMinActiveGPUFreqMHz = kNaN; },
        [](auto& s) { s.experimentalProbes.maxGrantDeficitObserved = kNaN; },
        [](auto& s) { s.capabilityCalibration->gpu.frequencyTableMHz[3] = kNaN; },
        [](auto& s) { s.capabilityCalibration->updatedAt = dateFromReferenceSeconds(kNaN); },
    };
    for (const auto& spoil : spoilers) {
        // A fresh copy for each pass, so a failure can only come from the field just spoiled.
        ExportedMachineSnapshot bad = snapshot;
        spoil(bad);
        EXPECT_THROW(ExportJSON::encode(Json(bad)), JSONEncodingError);
    }
}

TEST(ExportedRecordsJSONTest, ReadingBackIsStrictAboutRequiredKeys) {
    const ExportedMachineSnapshot snapshot = seededSnapshot();
    test::expectEveryKeyRequired<ExportedMachineSnapshot>(Json(snapshot), {"capabilityCalibration"},
                                                          {"clockTelemetry"});
    test::expectEveryKeyRequired<ExportedObservedFanInventory>(
        Json(snapshot.observedFans[0]),
        {"observedMinTargetRPM", "observedMaxTargetRPM", "reportedMaxRPM"});
    test::expectEveryKeyRequired<ExportedMachineClockTelemetry>(
        Json(snapshot.clockTelemetry),
        {"observedMaxEFreqMHz", "observedMaxPFreqMHz", "observedMaxGPUFreqMHz",
         "observedMinActiveEFreqMHz", "observedMinActivePFreqMHz", "observedMinActiveGPUFreqMHz",
         "reportedMaxGPUFreqMHz"});
    test::expectEveryKeyRequired<ExportedProfileModel>(
        Json(ExportedProfileModel::from(seededModel(), seededRows())));

    // A missing optional key reads back as an empty optional, which is what makes leaving it out
    // on writing reversible.
    Json fan = Json(snapshot.observedFans[0]);
    fan.erase("observedMinTargetRPM");
    EXPECT_FALSE(fan.get<ExportedObservedFanInventory>().observedMinTargetRPM);
    Json wrongType = Json(snapshot.fieldAvailability);
    // The number 1 isn't accepted as true; a wrong type fails the read.
    wrongType["fanMaxTelemetryObserved"] = 1;
    EXPECT_THROW(wrongType.get<ExportedMachineFieldAvailability>(), JSONDecodingError);
}

// An absent clock differs from a present one, and two present NaN clocks differ as well, so a
// record holding NaN is unequal even to itself. Round-trip comparisons therefore need seeds
// without NaN.
TEST(ExportedRecordsJSONTest, ClockTelemetryWithAbsentOrNaNClocksIsNotEqual) {
    ExportedMachineClockTelemetry present;
    present.observedMaxPFreqMHz = 4000;
    EXPECT_NE(present, ExportedMachineClockTelemetry{});
    ExportedMachineClockTelemetry nan;
    nan.observedMaxPFreqMHz = kNaN;
    EXPECT_NE(nan, nan);
}

}  // namespace
}  // namespace ordax
