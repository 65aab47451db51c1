/*
 * Checks how persisted sample rows, an optional stored calibration and an optional fan inventory
 * are condensed into an exported machine snapshot. The build function joins parts that most tests
 * call on their own: fans, clocks, power management, field availability and probes. GPU grant
 * trust passes through several of them: rows are counted as coherent or incoherent, the counts
 * give a verdict, and the export calibration adds the run's counts to the stored ones before
 * judging again. The helpers fill in just the columns a test needs, with probes stored as JSON
 * text the builder has to decode.
 */
#include <gtest/gtest.h>

#include "profiling/MachineSnapshotBuilder.hpp"

namespace ordax {
namespace {

namespace Builder = MachineSnapshotBuilder;
using Rows = std::vector<PersistedSampleRow>;
using Texts = std::vector<std::string>;

constexpr double kGPUFullClock = 1578;  // the calibration's hardware maximum

PersistedSampleRow rowWithFans(const std::string& fansJSON) {
    PersistedSampleRow row;
    // An empty warning would count as public constraint telemetry, whereas "unavailable" does not.
    // Helper rows use the latter so that they stay neutral in the availability tests.
    row.systemThermalWarning = "unavailable";
    row.fansJSON = fansJSON;
    return row;
}

PersistedSampleRow rowWithProbes(const ExperimentalTelemetryProbes& probes,
                                 double gpuFreq = kGPUFullClock) {
    PersistedSampleRow row;
    row.systemThermalWarning = "unavailable";
    row.gpuFreq = gpuFreq;
    row.experimentalProbesJSON = encodeJSONText(probes);
    return row;
}

// Full clock under top demand: granted in full is coherent; no grant with a
// deficit of eight levels or more is incoherent.
PersistedSampleRow trustRow(bool coherent) {
    ExperimentalTelemetryProbes probes;
    // The coherent row asks for level 9 and gets 9, a deficit of 0. The incoherent one gets 0, and
    // its deficit of 9 clears the threshold of eight levels.
    probes.gpuBoostRequestedAvgLevel = 9;
    probes.gpuSoftwareGrantedAvgLevel = coherent ? 9 : 0;
    probes.gpuGrantDeficitLevel = coherent ? 0 : 9;
    return rowWithProbes(probes);
}

Rows trustRows(int coherent, int incoherent) {
    Rows rows;
    for (int i = 0; i < coherent; ++i) {
        rows.push_back(trustRow(true));
    }
    for (int i = 0; i < incoherent; ++i) {
        rows.push_back(trustRow(false));
    }
    return rows;
}

// The stored verdict is deliberately at odds with its counts: two observations are too few for
// "trusted". Tests rely on this to see whether a verdict is copied or worked out again.
HardwareCapabilityCalibration calibration() {
    HardwareCapabilityCalibration c;
    c.sourceSignature = "Mac16,5|gpu-max:1400";
    c.modelIdentifier = "Mac16,5";
    c.cpu.observedLowActiveMHz = 1020;
    c.gpu.hardwareMaxFreqMHz = 1578;
    c.gpu.observedLowActiveMHz = 338;
    c.gpu.grantedStateTrust = {2, 0, GPUProbeTrustVerdict::trusted};
    c.updatedAt = dateFromUnixSeconds(1774405473.25);
    return c;
}

TEST(MachineSnapshotBuilderTest, NothingToDescribeGivesAnEmptySnapshot) {
    const ExportedMachineSnapshot s = Builder::build({"Mac16,5"}, std::nullopt, std::nullopt, {});
    EXPECT_EQ(s.identity.modelIdentifier, "Mac16,5");
    EXPECT_FALSE(s.capabilityCalibration);
    EXPECT_TRUE(s.observedFans.empty());
    // Equality with a default-constructed block covers all the fields it compares, so a value that
    // appears without evidence fails here.
    EXPECT_EQ(s.clockTelemetry, ExportedMachineClockTelemetry{});
    EXPECT_EQ(s.powerManagementSupport, ExportedMachinePowerManagementSupport{});
    EXPECT_EQ(s.fieldAvailability, ExportedMachineFieldAvailability{});
    EXPECT_EQ(s.experimentalProbes, ExportedMachineExperimentalProbeSnapshot{});
    EXPECT_EQ(s.experimentalProbes.grantedStateTrustObserved.verdict,
              GPUProbeTrustVerdict::unknown);
}

TEST(MachineSnapshotBuilderTest, CalibrationAloneSuppliesItsClocksAndRecomputesItsVerdict) {
    const ExportedMachineSnapshot s = Builder::build({"Mac16,5"}, calibration(), std::nullopt, {});
    EXPECT_EQ(s.clockTelemetry.reportedMaxGPUFreqMHz, 1578);
    EXPECT_EQ(s.clockTelemetry.observedMinActivePFreqMHz, 1020);
    EXPECT_EQ(s.clockTelemetry.observedMinActiveGPUFreqMHz, 338);
    // A calibration supplies the low active clocks and the hardware maximum, but an observed
    // maximum needs rows.
    EXPECT_FALSE(s.clockTelemetry.observedMaxPFreqMHz);
    // This block counts the run's own rows. With none, it stays at zero although the calibration
    // holds two observations.
    EXPECT_EQ(s.experimentalProbes.grantedStateTrustObserved,
              (GPUGrantedStateTrustCalibration{0, 0, GPUProbeTrustVerdict::unknown}));
    ASSERT_TRUE(s.capabilityCalibration);
    // A stored verdict that its own counts do not support is replaced.
    EXPECT_EQ(s.capabilityCalibration->gpu.grantedStateTrust,
              (GPUGrantedStateTrustCalibration{2, 0, GPUProbeTrustVerdict::unknown}));
    // Puts the original trust block back into a copy, so that one comparison covers all the other
    // fields.
    HardwareCapabilityCalibration rest = *s.capabilityCalibration;
    rest.gpu.grantedStateTrust = calibration().gpu.grantedStateTrust;
    EXPECT_EQ(rest, calibration()) << "every other field is copied unchanged";
}

TEST(MachineSnapshotBuilderTest, VerdictNeedsThreeObservationsAndAMarginOfTwo) {
    struct Case {
        int coherent;
        int incoherent;
        GPUProbeTrustVerdict expected;
    };
    // The counts are coherent, then incoherent. 3/1 leads by two and is trusted, 3/2 leads by one
    // and stays unknown, and 2/0 leads by two but rests on just two observations.
    const Case cases[] = {
        {3, 1, GPUProbeTrustVerdict::trusted},    {3, 2, GPUProbeTrustVerdict::unknown},
        {1, 3, GPUProbeTrustVerdict::incoherent}, {5, 5, GPUProbeTrustVerdict::unknown},
        {2, 0, GPUProbeTrustVerdict::unknown},    {0, 3, GPUProbeTrustVerdict::incoherent},
    };
    for (const auto& c : cases) {
        const auto observed = Builder::observedGPUGrantedStateTrust(
            trustRows(c.coherent, c.incoherent), std::nullopt);
        EXPECT_EQ(observed, (GPUGrantedStateTrustCalibration{c.coherent, c.incoherent, c.expected}))
            << c.coherent << "/" << c.incoherent;
        // Both inputs carry misleading verdicts, and the expected result follows the counts alone:
        // the merge adds them up and ignores the verdicts it was given. For 0/3, "incoherent" with
        // no counts plus "trusted" with three incoherent ones gives incoherent.
        const auto merged =
            Builder::mergedGPUGrantedStateTrust({c.coherent, 0, GPUProbeTrustVerdict::incoherent},
                                                {0, c.incoherent, GPUProbeTrustVerdict::trusted});
        EXPECT_EQ(merged.verdict, c.expected) << "merged " << c.coherent << "/" << c.incoherent;
    }
}

TEST(MachineSnapshotBuilderTest, ExportCalibrationAddsTheRunsCountsToTheStoredOnes) {
    HardwareCapabilityCalibration stored = calibration();
    stored.gpu.grantedStateTrust = {1, 0, GPUProbeTrustVerdict::unknown};
    // One stored observation and two from the run make three, enough for a verdict that neither
    // side could reach alone.
    const auto merged = Builder::buildExportHardwareCapabilityCalibration(stored, trustRows(2, 0));
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->gpu.grantedStateTrust,
              (GPUGrantedStateTrustCalibration{3, 0, GPUProbeTrustVerdict::trusted}));

    // New evidence can also take a verdict away: 3/0 is trusted, but two incoherent rows make it
    // 3/2, a lead of one.
    stored.gpu.grantedStateTrust = {3, 0, GPUProbeTrustVerdict::trusted};
    EXPECT_EQ(Builder::buildExportHardwareCapabilityCalibration(stored, trustRows(0, 2))
                  ->gpu.grantedStateTrust,
              (GPUGrantedStateTrustCalibration{3, 2, GPUProbeTrustVerdict::unknown}));
    // Three coherent rows would be enough for a verdict, yet without a stored calibration there is
    // nothing to add them to and none is made up.
    EXPECT_FALSE(Builder::buildExportHardwareCapabilityCalibration(std::nullopt, trustRows(3, 0)));
}

TEST(MachineSnapshotBuilderTest, WithoutAReferenceClockNoObservationCounts) {
    Rows rows = trustRows(4, 0);
    // With every GPU clock at 0 and no calibration, there is no clock to judge a grant against, so
    // four otherwise coherent rows count for nothing.
    for (auto& row : rows) {
        row.gpuFreq = 0;
    }
    EXPECT_EQ(Builder::observedGPUGrantedStateTrust(rows, std::nullopt),
              (GPUGrantedStateTrustCalibration{0, 0, GPUProbeTrustVerdict::unknown}));
}

TEST(MachineSnapshotBuilderTest, InventoryFansJoinTheRecordedOnes) {
    const Rows rows = {
        rowWithFans(R"([{"fanID":0,"actualRPM":1750,"targetRPM":1700,"maxRPM":4900}])"),
    };
    const std::vector<FanLimits> inventory = {
        {0, 1000, 5000, 1800, 0, true},
        {1, 1000, 0, 0, 0, false},  // nothing usable: no entry
        {2, 1000, 9999, 9999, 9999, false},
        {2, 1000, 6000, 0, 0, false},  // the later entry of fan 2 wins
    };
    const auto fans = Builder::observedFans(rows, inventory);
    ASSERT_EQ(fans.size(), 2u);
    // The lowest speed, 1700, is the recorded target, below the actual 1750 and the inventory's
    // 1800. The highest, 5000, comes from the inventory and beats the recorded 4900.
    EXPECT_EQ(fans[0], (ExportedObservedFanInventory{0, 1700, 5000, 1700, 1700, 5000}));
    // The inventory's 1000 is not used as a lowest speed, so 6000 is both ends of the range. The
    // target speeds stay absent because no row recorded this fan, and the 9999 of the replaced
    // entry leaves no trace.
    EXPECT_EQ(fans[1],
              (ExportedObservedFanInventory{2, 6000, 6000, std::nullopt, std::nullopt, 6000}));

    // Without rows, the inventory's 1800 and 5000 form the range, and its zeros are ignored
    // instead of pulling the lowest speed down to 0.
    const auto onlyInventory = Builder::observedFans(
        std::vector<PersistedSampleRow>{}, std::vector<FanLimits>{{3, 0, 5000, 1800, 0, true}});
    ASSERT_EQ(onlyInventory.size(), 1u);
    EXPECT_EQ(onlyInventory[0],
              (ExportedObservedFanInventory{3, 1800, 5000, std::nullopt, std::nullopt, 5000}));
}

TEST(MachineSnapshotBuilderTest, OnlyTheFirstRecordOfAFanInARowCounts) {
    const Rows rows = {
        rowWithFans(R"([{"fanID":0,"actualRPM":2000},{"fanID":0,"actualRPM":9000}])"),
        rowWithFans(R"([{"fanID":0,"actualRPM":0,"targetRPM":1e2},{"fanID":0,"actualRPM":1}])"),
    };
    // From the first row comes 2000, and the 9000 is skipped as a repeat. In the second row an
    // actual speed of 0 is no reading and the target 1e2 counts as 100. The repeat's 1 is not used
    // as a substitute, or the minimum would be 1.
    const auto fans = Builder::observedFans(rows, std::nullopt);
    ASSERT_EQ(fans.size(), 1u);
    EXPECT_EQ(fans[0].observedMinRPM, 100);
    EXPECT_EQ(fans[0].observedMaxRPM, 2000);
}

TEST(MachineSnapshotBuilderTest, ClocksComeFromThePositiveReadings) {
    // Frequencies not set below are 0 and count as missing. Were they readings, the lowest active
    // clocks would all be 0.
    Rows rows(3);
    rows[0].eFreq = 1200;
    rows[1].eFreq = 2400;
    rows[1].gpuFreq = 900;
    rows[2].gpuFreq = 1300;
    rows[2].gpuMaxFreq = 1400;
    const auto clocks = Builder::buildMachineClockTelemetry(rows, std::nullopt);
    EXPECT_EQ(clocks.observedMaxEFreqMHz, 2400);
    EXPECT_EQ(clocks.observedMinActiveEFreqMHz, 1200);
    EXPECT_FALSE(clocks.observedMaxPFreqMHz);
    EXPECT_FALSE(clocks.observedMinActivePFreqMHz);
    EXPECT_EQ(clocks.observedMaxGPUFreqMHz, 1300);
    EXPECT_EQ(clocks.observedMinActiveGPUFreqMHz, 900);
    EXPECT_EQ(clocks.reportedMaxGPUFreqMHz, 1400) << "the rows' maximum beats the calibration's";
    EXPECT_FALSE(clocks.distinctCPUClusterClockTelemetryObserved) << "no P-cluster clock";

    const auto calibrated = Builder::buildMachineClockTelemetry(rows, calibration());
    // No row has a P-cluster clock, so the calibration fills the gap. For the GPU, its 338 takes
    // the place of the 900 seen in the rows.
    EXPECT_EQ(calibrated.observedMinActivePFreqMHz, 1020);
    EXPECT_EQ(calibrated.observedMinActiveGPUFreqMHz, 338);
    EXPECT_EQ(calibrated.reportedMaxGPUFreqMHz, 1400);

    // Row 1 now holds an E-cluster clock of 2400 and a P-cluster clock of 3000, which is what the
    // flag was lacking.
    rows[1].pFreq = 3000;
    EXPECT_TRUE(Builder::buildMachineClockTelemetry(rows, std::nullopt)
                    .distinctCPUClusterClockTelemetryObserved);
}

TEST(MachineSnapshotBuilderTest, PowerManagementListsAreDistinctAndSorted) {
    Rows rows(5);
    const char* warnings[] = {"normal", "", "unavailable", "normal", "warning"};
    // Code 0 and a missing code are left out of the list, the repeated 3 is listed once, and the
    // negative code is kept and sorts first.
    const std::optional<std::int64_t> codes[] = {0, 3, 3, std::nullopt, -2};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].systemThermalWarning = warnings[i];
        rows[i].performanceWarningCode = codes[i];
    }
    rows[2].graphicsPerformanceLimit = 0;
    const auto support = Builder::buildMachinePowerManagementSupport(rows);
    // The empty text is dropped, but "unavailable" is listed as a value here even though it is no
    // evidence of constraint telemetry in the availability flags.
    EXPECT_EQ(support.systemThermalWarningValuesObserved,
              (Texts{"normal", "unavailable", "warning"}));
    EXPECT_EQ(support.performanceWarningCodesObserved, (std::vector<std::int64_t>{-2, 3}));
    EXPECT_TRUE(support.graphicsPerformanceLimitTelemetryObserved) << "a limit of 0 is a value";
    EXPECT_FALSE(support.cpuSpeedLimitTelemetryObserved);
    EXPECT_FALSE(support.performanceWarningSupportedObserved) << "codes alone do not show support";
}

TEST(MachineSnapshotBuilderTest, FieldAvailabilityFlags) {
    PersistedSampleRow unavailableOnly;
    unavailableOnly.systemThermalWarning = "unavailable";
    unavailableOnly.experimentalProbesJSON = " \n\t ";
    EXPECT_EQ(Builder::buildMachineFieldAvailability({unavailableOnly}),
              ExportedMachineFieldAvailability{})
        << "\"unavailable\" is no constraint evidence and a blank probe text is no probe";

    PersistedSampleRow empty = unavailableOnly;
    empty.systemThermalWarning = "";
    EXPECT_TRUE(Builder::buildMachineFieldAvailability({empty}).publicConstraintTelemetryObserved);

    PersistedSampleRow fans = rowWithFans(R"([{"fanID":0,"targetRPM":1500,"actualRPM":0}])");
    fans.experimentalProbesJSON = "not json";
    fans.gpuMaxFreq = 1400;
    // The flags cover all rows together: one row with a reading is enough, and the neutral row
    // beside it does not clear anything.
    const auto a = Builder::buildMachineFieldAvailability({unavailableOnly, fans});
    EXPECT_TRUE(a.fanTargetTelemetryObserved);
    // An actual speed of 0 is no reading, and the record has no maxRPM at all, so the target alone
    // is reported as observed.
    EXPECT_FALSE(a.fanActualTelemetryObserved);
    EXPECT_FALSE(a.fanMaxTelemetryObserved);
    EXPECT_TRUE(a.gpuReportedMaxFreqObserved);
    EXPECT_FALSE(a.gpuFreqTelemetryObserved);
    // This flag asks only whether the text is blank, while the sample count below needs a record
    // that decodes. The same row therefore sets one and not the other.
    EXPECT_TRUE(a.experimentalProbesObserved) << "undecodable but not blank";
    EXPECT_EQ(
        Builder::buildMachineExperimentalProbeSnapshot({fans}, std::nullopt).sampleCountWithProbes,
        0)
        << "only decodable probes are counted";
}

// Read from the rows themselves and from the rows decoded once for an export, which gathers the
// raw maps' keys while decoding and skips a row whose keys match the row before.
TEST(MachineSnapshotBuilderTest, ProbeSnapshotTakesMaximaReasonsAndKeys) {
    // Average and dominant levels compete for one maximum: requested is 6 from the dominant level,
    // granted is 5.25 from the average.
    ExperimentalTelemetryProbes first;
    first.gpuBoostRequestedAvgLevel = 4.5;
    first.gpuBoostRequestedDominantLevel = 6;
    first.gpuSoftwareGrantedAvgLevel = 5.25;
    first.gpuSoftwareGrantedDominantLevel = 2;
    first.gpuGrantDeficitLevel = -3;
    first.gpuLostPerformanceReason = "  thermal\n";
    first.rawPowerChannelsW = {{"energy_model__gpu0", 1}};
    first.rawSMCTemperaturesC = {{"Tg0e", 50}};
    ExperimentalTelemetryProbes second;
    second.gpuCLTMConstrainedPct = 12.5;
    second.gpuLostPerformancePct = 40;
    second.gpuLostPerformanceReason = "Thermal";
    second.rawPowerChannelsW = {{"energy_model__ane0", 1}, {"energy_model__gpu0", 2}};
    second.rawIOReportTemperaturesC = {{"gpu_stats__temperature__max", 60}};
    ExperimentalTelemetryProbes third;
    third.gpuLostPerformanceReason = " \n ";
    // The same power channel as the row before it, but another SMC key.
    ExperimentalTelemetryProbes fourth;
    fourth.rawPowerChannelsW = {{"energy_model__gpu0", 3}};
    fourth.rawSMCTemperaturesC = {{"Tp01", 55}};
    // A record that does not decode names no keys, whatever its maps hold.
    PersistedSampleRow refused = rowWithFans("[]");
    // A text where a number belongs makes the whole record fail, so the well-formed key "Refused"
    // must not show up in the result.
    refused.experimentalProbesJSON =
        R"({"rawSMCTemperaturesC":{"Refused":1},"gpuCLTMLevel":"high"})";

    // The order matters for skipping repeated keys: the same record comes twice in a row, a
    // refused one stands between two that decode, and the last row adds the key "Tp01", which a
    // skip must not lose.
    const Rows rows = {rowWithProbes(first),  rowWithFans("[]"),    rowWithProbes(second),
                       rowWithProbes(third),  rowWithProbes(third), refused,
                       rowWithProbes(second), rowWithProbes(fourth)};
    const auto fromRows = Builder::buildMachineExperimentalProbeSnapshot(rows, std::nullopt);
    const auto fromDecoded = Builder::buildMachineExperimentalProbeSnapshot(
        rows, DecodedSampleRows::of(rows), std::nullopt);
    // With both ways shown to be equal, the checks below need to look at one of them only.
    EXPECT_EQ(fromDecoded, fromRows);
    const auto& s = fromDecoded;
    // Eight rows minus the one without probes and the refused one. A record counts even when its
    // sole content is a blank reason.
    EXPECT_EQ(s.sampleCountWithProbes, 6);
    EXPECT_EQ(s.maxRequestedLevelObserved, 6);
    EXPECT_EQ(s.maxGrantedLevelObserved, 5.25);
    EXPECT_EQ(s.maxGrantDeficitObserved, 0) << "never below 0";
    EXPECT_EQ(s.maxCLTMConstrainedPctObserved, 12.5);
    EXPECT_EQ(s.maxLostPerformancePctObserved, 40);
    // Reasons are trimmed and put in upper case before they are compared, so "  thermal\n" and
    // "Thermal" become one entry, and the blank reason is dropped.
    EXPECT_EQ(s.lostPerformanceReasonsObserved, Texts{"THERMAL"});
    EXPECT_EQ(s.rawPowerChannelNamesObserved, (Texts{"energy_model__ane0", "energy_model__gpu0"}));
    EXPECT_EQ(s.rawIOReportTemperatureKeysObserved, Texts{"gpu_stats__temperature__max"});
    EXPECT_EQ(s.rawSMCTemperatureKeysObserved, (Texts{"Tg0e", "Tp01"}));
}

TEST(MachineSnapshotBuilderTest, SnapshotAndTrustBlockUseTheExportCalibration) {
    HardwareCapabilityCalibration stored = calibration();
    stored.gpu.grantedStateTrust = {1, 0, GPUProbeTrustVerdict::unknown};
    const auto s = Builder::build({"Mac16,5"}, stored, std::nullopt, trustRows(2, 0));
    EXPECT_EQ(s.experimentalProbes.grantedStateTrustObserved,
              (GPUGrantedStateTrustCalibration{2, 0, GPUProbeTrustVerdict::unknown}))
        << "the run's own counts";
    // One stored observation plus the run's two reach the three needed, so this block is trusted
    // while the run's own block above stays unknown. Two verdicts in one snapshot may differ in
    // this way.
    EXPECT_EQ(s.capabilityCalibration->gpu.grantedStateTrust,
              (GPUGrantedStateTrustCalibration{3, 0, GPUProbeTrustVerdict::trusted}));
}

}  // namespace
}  // namespace ordax
