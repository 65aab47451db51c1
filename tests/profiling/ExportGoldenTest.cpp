/*
 * Builds one capture full of unusual values, exports it and compares six files byte for byte with
 * stored references. Samples are first inserted normally; selected rows are then overwritten
 * through SQL with texts the normal insert would not produce, so that good and damaged rows meet
 * in one export. Because the comparison is exact, any change to the seeded values, their order or
 * the number of rows also calls for new reference files.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ProfilingTestDatabase.hpp"
#include "store/SQLiteStatement.hpp"
#include "support/FileText.hpp"

// The export's bytes are what people diff between captures and what other tools parse, so a
// faster reader or writer must not move a single byte. The folder of a small, awkward capture is
// compared whole against the files the export wrote before it was made faster.

namespace ordax {
namespace {

using test::readFile;

using test::ProfilingTestDatabase;

constexpr double kStart = ProfilingTestDatabase::kStartUnixSeconds;

// The references live in the source tree, whose path the build supplies as a macro. The test only
// reads them and writes its own output elsewhere.
std::filesystem::path goldenFolder() {
    return std::filesystem::path(ORDAX_TEST_SOURCE_DIR) / "profiling" / "export-golden";
}

// The values change with i at different periods (2, 3, 4 and 5), so neighbouring rows differ and
// some fields return to zero while others do not.
ExperimentalTelemetryProbes busyProbes(int i) {
    ExperimentalTelemetryProbes p;
    p.dramPowerW = 1.25 + i;
    p.anePowerW = 1e-05;
    p.gpuPowerTargetPct = 97.5;
    p.gpuBoostRequestedAvgLevel = 3.75;
    p.gpuBoostRequestedDominantLevel = 4 + i % 3;
    p.gpuSoftwareGrantedAvgLevel = 3.5 - i * 0.25;
    p.gpuSoftwareGrantedDominantLevel = 3 + i % 2;
    p.gpuGrantDeficitLevel = 0.25 * i;
    p.gpuCLTMConstrainedPct = i % 4 == 0 ? 12.5 : 0;
    p.gpuCLTMLevel = i % 4 == 0 ? 2 : 0;
    p.gpuLostPerformancePct = i % 5 == 0 ? 4.5 : 0;
    // The comma and the quotes inside this text need escaping both in JSON and in a CSV field.
    p.gpuLostPerformanceReason = i % 5 == 0 ? "THERMAL, \"hot\"" : "NONE";
    p.gpuPowerZone = "Zone/1";
    // This is 2^53 + 1, the first whole number a double cannot hold. A reader or writer that
    // passed it through a double would turn the final 3 into a 2.
    p.gpuThrottleCounterTotal = 9'007'199'254'740'993;
    p.gpuThrottleCounterDPE = -3;
    p.rawPowerChannelsW = {{"GPU Energy", 4.5 + i}, {"CPU, P", 12.125}, {"DRAM", 0.0}};
    p.rawIOReportTemperaturesC = {{"PMU tdie1", 55.5 + i * 0.1}};
    // Very large and very small magnitudes, here 1e+16 and above 1e-05, sit where number
    // formatters tend to switch between plain and exponent notation.
    p.rawSMCTemperaturesC = {{"Tg0j", 61.0}, {"Tp1q", 1e+16}};
    return p;
}

class ExportGoldenTest : public ::testing::Test, protected ProfilingTestDatabase {
  protected:
    // A column name cannot be bound as a parameter, so it is pasted into the SQL and must be a
    // plain column name; the text itself is bound and may hold any bytes. An empty optional stores
    // NULL. A failed ASSERT leaves only this helper, and the calling code carries on.
    void setStoredText(std::int64_t sampleID, const char* column,
                       const std::optional<std::string>& text) {
        SQLiteStatement update =
            db().prepare(std::string("UPDATE samples SET ") + column + " = ? WHERE id = ?");
        if (text) {
            update.bindText(1, *text);
        } else {
            update.bindNull(1);
        }
        update.bindInt64(2, sampleID);
        ASSERT_EQ(update.step(), SQLiteStatement::Step::done) << db().errorMessage();
    }

    // The sample already has probes from its normal insert, so OR REPLACE is needed for the new
    // text to take that row's place.
    void setProbeText(std::int64_t sampleID, const std::string& text) {
        SQLiteStatement insert = db().prepare(
            "INSERT OR REPLACE INTO sample_experimental_probes(sample_id, probes_json) "
            "VALUES (?, ?)");
        insert.bindInt64(1, sampleID);
        insert.bindText(2, text);
        ASSERT_EQ(insert.step(), SQLiteStatement::Step::done) << db().errorMessage();
    }

    // Rows as the live store writes them, then rows whose stored texts only an older build, a
    // damaged file or a hand edit would leave: each takes its own path through the readers.
    std::int64_t awkwardRun() {
        const std::int64_t id = insertRun(kStart, kStart + 8, "background-capture");
        std::vector<std::int64_t> ids;
        // With 28 samples 0.25 s apart from 0.125 s, the last falls at 6.875 s, inside the
        // eight-second run. The IDs are kept in order, so ids[n] below is the sample built with i
        // = n.
        for (int i = 0; i < 28; ++i) {
            TelemetrySample s;
            s.timestamp = dateFromUnixSeconds(kStart + i * 0.25 + 0.125);
            s.cpuTempC = 60.5 + i * 0.75;
            s.gpuTempC = 58.0 + (i % 7) * 3.1;
            s.socTempC = 57.25;
            s.cpuUtilPct = 40.0 + i;
            s.gpuUtilPct = i % 3 == 0 ? 99.5 : 20;
            s.cpuPowerW = 8.125;
            s.gpuPowerW = 14.0 + i * 0.5;
            // 30 / 7 has no finite decimal or binary form, so the output depends on exactly how
            // many digits the writer prints.
            s.totalPowerW = 30.0 / 7.0;
            s.pFreqMHz = 3900;
            s.eFreqMHz = 2064;
            s.gpuFreqMHz = i % 6 == 0 ? 900 : 1578 - i;
            s.gpuMaxFreqMHz = 1578;
            s.thermalState = i > 20 ? ThermalPressureLevel::serious : ThermalPressureLevel::nominal;
            // True for samples 4, 13 and 22 only; the other rows keep the defaults for these four
            // fields.
            if (i % 9 == 4) {
                s.cpuSpeedLimitPct = 85.0;
                s.cpuAvailableCPUs = 10;
                s.graphicsPerformanceLimitPct = 70.0;
                s.performanceWarningCode = 2;
            }
            s.performanceWarningSupported = i % 2 == 0;
            s.fanActualRPM = {1800.0 + i * 25, 1750.0 + i * 20};
            s.fanTargetRPM = {2000, 1900};
            s.fanMaxRPM = {6000, 6000};
            s.experimentalProbes = busyProbes(i);
            ids.push_back(insertSample(s, i < 14 ? ControlMode::quiet : ControlMode::performance));
        }
        // Samples 1 to 5 cover the fan list: NULL, an empty list, JSON cut off in its second
        // entry, fans out of order with a null and a negative value, and a fractional fan ID. In
        // the fourth, 2.0 is a whole number written as a float, unlike the 0.5 that follows.
        setStoredText(ids[1], "fans_json", std::nullopt);
        setStoredText(ids[2], "fans_json", "[]");
        setStoredText(ids[3], "fans_json", "[{\"fanID\":1,\"actualRPM\":0},{\"fanID\":0");
        setStoredText(ids[4], "fans_json",
                      R"([{"fanID":2.0,"actualRPM":2100,"maxRPM":null},)"
                      R"({"fanID":0,"actualRPM":1900,"targetRPM":-5,"maxRPM":6000}])");
        setStoredText(ids[5], "fans_json", R"([{"fanID":0.5,"actualRPM":2100}])");
        // A comma, quotes and a line break in one value force the CSV field to be quoted and to
        // run over two lines.
        setStoredText(ids[6], "mode", "quiet,\"hand\nedited\"");
        // The first two escaped bytes form a valid UTF-8 letter, while 0xff and 0xfe can never
        // occur in UTF-8.
        setStoredText(ids[7], "thermal_state", "caf\xc3\xa9 \xff\xfe");
        setProbeText(ids[8], "not json");
        setProbeText(ids[9], R"(["an","array"])");
        setProbeText(ids[10], R"({"dramPowerW":3,"extraProbe":{"nested":[1,{"x":2}]}})");
        std::string duplicate = encodeJSONText(busyProbes(11));
        // Position 1 is just after the opening brace, so these wrongly typed values come before
        // the proper ones under the same keys. The result then depends on whether a reader judges
        // the first value or lets the last one win.
        duplicate.insert(1, R"("dramPowerW":"first","rawSMCTemperaturesC":{"Tz":[]},)");
        setProbeText(ids[11], duplicate);
        std::string withExtra = encodeJSONText(busyProbes(12));
        // Here the early duplicate is acceptable: 2.0 equals the 2 that busyProbes(12) sets, and
        // the extra key is one the probes do not have.
        withExtra.insert(1, R"("laterProbe":null,"gpuCLTMLevel":2.0,)");
        setProbeText(ids[12], withExtra);
        std::string refusedMap = encodeJSONText(busyProbes(13));
        // Inserting before the closing brace puts the bad map last, after a good one under the
        // same key. Inside it, "A" appears twice, first as a number and then as a string.
        refusedMap.insert(refusedMap.size() - 1, R"(,"rawPowerChannelsW":{"A":1,"A":"x"})");
        setProbeText(ids[13], refusedMap);
        std::string fractional = encodeJSONText(busyProbes(14));
        // The same fractional value stands both first and last in the object, so it is met before
        // and after all the regular fields.
        fractional.insert(1, R"("gpuUVWarnActive":1.5,)");
        fractional.insert(fractional.size() - 1, R"(,"gpuUVWarnActive":1.5)");
        setProbeText(ids[14], fractional);
        setProbeText(ids[15], "{\"probe\xff\":1}");

        // The next run's first sample, taken just before that run began: nearer its start than
        // this run's end, so not this run's.
        insertRun(kStart + 8.4, kStart + 9, "background-capture");
        insertSample(kStart + 8.25);
        for (int i = 0; i < 6; ++i) {
            // The six events carry risks from 0 to 0.75 in steps of 0.15, one per second, so the
            // risk summary has more than a single value to spread.
            execute(
                "INSERT INTO control_events(ts, mode, authority_state, risk, requested_rpm0, "
                "applied_rpm0, reason, run_id) VALUES (" +
                std::to_string(kStart + i) + ", 'quiet', 'ordax', " + std::to_string(0.15 * i) +
                ", 2400, 2350, 'Holding', " + std::to_string(id) + ")");
        }
        execute("INSERT INTO throttle_events(ts, run_id, type) VALUES (" +
                std::to_string(kStart + 3) + ", " + std::to_string(id) + ", 'freq_droop')");
        return id;
    }
};

TEST_F(ExportGoldenTest, AwkwardCaptureExportsTheSameBytesAsBefore) {
    LearnedModel model;
    model.quietTempTargetC = 78;
    model.quietFanCapRatio = 0.6;
    HardwareCapabilityCalibration calibration;
    calibration.sourceSignature = "Mac16,5|gpu-max:1578";
    calibration.modelIdentifier = "Mac16,5";
    calibration.gpu.hardwareMaxFreqMHz = 1578;
    calibration.updatedAt = dateFromUnixSeconds(kStart);

    // The local variable hides the fixture's folder from its own declaration on, so this-> is
    // required here; a bare name would refer to the variable still being initialised.
    const std::filesystem::path folder =
        service
            .exportArtifacts(awkwardRun(), this->folder / "export", model, {"Mac16,5"}, calibration,
                             std::vector<FanLimits>{{0, 1000, 6000, 1850, 2000, true}})
            .directory;

    // A mismatch leaves what was written beside the build, to diff or to take as the new
    // reference after a deliberate change of format.
    const std::filesystem::path written = std::filesystem::current_path() / "export-golden-written";
    // The checks in this loop do not stop the test, so one run reports every file that differs and
    // saves a copy of each.
    for (const char* name : {"samples.csv", "model.json", "machine.json", "beta_probe_census.json",
                             "beta_probe_census.md", "summary.md"}) {
        const std::string actual = readFile(folder / name);
        const std::string expected = readFile(goldenFolder() / name);
        // Two empty texts would compare as equal, so an empty export has to be caught separately.
        EXPECT_FALSE(actual.empty()) << name;
        // Comparing inside EXPECT_TRUE keeps the failure message to the file names; EXPECT_EQ
        // would print both files in full.
        EXPECT_TRUE(actual == expected) << name << " differs from " << goldenFolder() / name;
        if (actual != expected) {
            std::filesystem::create_directories(written);
            // Binary mode keeps line endings untouched, so the saved copy holds exactly the bytes
            // that were compared.
            std::ofstream(written / name, std::ios::binary) << actual;
        }
    }
}

}  // namespace
}  // namespace ordax
