/*
 * Exports finished runs from a small seeded database through the service and checks the files, the
 * folder and the reported events. A fixture builds the run, a second run just after it, and one
 * event of each kind, then passes everything to the same export call. Expected contents are partly
 * rebuilt from the rows the service itself returns and partly spelled out as exact lines. The
 * failure tests check what stays on disk and in the event ring when an export is refused, breaks
 * midway, or loses only its census.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "ProfilingTestDatabase.hpp"
#include "profiling/ExportedProfileModel.hpp"
#include "profiling/MachineSnapshotBuilder.hpp"
#include "profiling/SamplesCSV.hpp"
#include "support/FileText.hpp"

namespace ordax {
namespace {

using test::readFile;

using test::ProfilingTestDatabase;

constexpr double kStart = ProfilingTestDatabase::kStartUnixSeconds;

// Gives the names alone, without paths, so a test can compare a folder's complete contents and
// notice an extra file as well as a missing one.
std::vector<std::string> fileNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator yields entries in no specified order, so the names are sorted before a
    // test compares them with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// The same values go into the export and into the expected model.json. The summary test also
// relies on 96 here, which must print as "96.00".
LearnedModel model() {
    LearnedModel m;
    m.quietTempTargetC = 78;
    m.performanceTempTargetC = 88;
    m.learnedThrottleTempC = 96;
    m.fanResponseLagMs = 1800;
    m.riskWeights = {0.4, 0.3, 0.2, 0.1};
    m.quietFanCapRatio = 0.6;
    return m;
}

// updatedAt is fixed at the run's start instead of the current time, so two calls give equal
// values and the expected machine snapshot can be built from a second call.
HardwareCapabilityCalibration calibration() {
    HardwareCapabilityCalibration c;
    c.sourceSignature = "Mac16,5|gpu-max:1578";
    c.modelIdentifier = "Mac16,5";
    c.gpu.hardwareMaxFreqMHz = 1578;
    c.updatedAt = dateFromUnixSeconds(kStart);
    return c;
}

// Each test gets its own database and temporary folder from the base, so runs, events and exported
// folders do not carry over between tests.
class ExportArtifactsTest : public ::testing::Test, protected ProfilingTestDatabase {
  protected:
    // Neither this folder nor its parent "profiles" is created here. The tests of refused exports
    // depend on that: a missing parent proves that nothing at all was created.
    std::filesystem::path exports = folder / "profiles" / "run-20260325";

    // An ended run of eight samples with probes, a control event and a throttle event.
    std::int64_t seededRun(const std::string& modelID) {
        const std::int64_t id = insertRun(kStart, kStart + 2, modelID);
        // Samples lie 0.25 s apart with i from 0 to 8, so the last one falls at 8 * 0.25 = 2 s,
        // exactly on the run's end. The tests expect nine rows, which holds only while both ends
        // of the run's range are inclusive.
        for (int i = 0; i <= 8; ++i) {
            TelemetrySample sample;
            sample.timestamp = dateFromUnixSeconds(kStart + i * 0.25);
            sample.pFreqMHz = 3900;
            sample.gpuFreqMHz = 1200 + i;
            sample.fanActualRPM = {1800.0 + i * 10, 1750};
            sample.fanTargetRPM = {2000, 1900};
            sample.fanMaxRPM = {6000, 6000};
            sample.experimentalProbes = ExperimentalTelemetryProbes{};
            sample.experimentalProbes->rawSMCTemperaturesC = {{"Tq9Z", 60.0 + i}};
            insertSample(sample);
        }
        // The next run's first sample, taken just before that run began: nearer its start than
        // this run's end, so not this run's.
        insertRun(kStart + 2.4, kStart + 3, modelID);
        // At 2.25 s this sample is 0.25 s past the first run's end but only 0.15 s before the next
        // run's start at 2.4 s. It makes the table hold ten rows while the export must report
        // nine.
        insertSample(kStart + 2.25);
        // Only time, mode and run are given, no risk. The summary test expects this single event
        // to put the whole time-in-band share, 100.0%, into the low band.
        execute("INSERT INTO control_events(ts, mode, run_id) VALUES (" +
                std::to_string(kStart + 1) + ", 'quiet', " + std::to_string(id) + ")");
        execute("INSERT INTO throttle_events(ts, run_id, type) VALUES (" +
                std::to_string(kStart + 1) + ", " + std::to_string(id) + ", 'freq_droop')");
        return id;
    }

    // Leaving out the second argument exports with the standard calibration; passing std::nullopt
    // exports without one. The target is the same folder on each call, so a second export in one
    // test lands in a suffixed folder, and callers should read the paths from the result.
    ProfilingExportArtifacts exportRun(
        std::int64_t id, std::optional<HardwareCapabilityCalibration> c = calibration()) {
        return service.exportArtifacts(id, exports, model(), {"Mac16,5"}, c,
                                       std::vector<FanLimits>{{0, 1000, 6000, 1850, 2000, true}});
    }
};

TEST_F(ExportArtifactsTest, EndedRunIsWrittenIntoItsFolder) {
    const std::int64_t id = seededRun("background-capture");
    const ProfilingExportArtifacts artifacts = exportRun(id);

    EXPECT_EQ(artifacts,
              (ProfilingExportArtifacts{exports, exports / "summary.md", exports / "samples.csv",
                                        exports / "model.json", exports / "machine.json"}));
    // The whole list is compared, so a temporary file left inside the finished folder would fail
    // here too.
    EXPECT_EQ(fileNames(exports), (std::vector<std::string>{
                                      "beta_probe_census.json", "beta_probe_census.md",
                                      "machine.json", "model.json", "samples.csv", "summary.md"}));

    const auto rows =
        service.sampleRows(dateFromUnixSeconds(kStart), dateFromUnixSeconds(kStart + 2));
    ASSERT_EQ(rows.size(), 9u) << "the next run's sample stays out";
    // The expected CSV, model and machine contents are computed from the same rows by the
    // production code. These checks therefore show that the right inputs reach each file; they
    // would not notice a change in the format itself.
    EXPECT_EQ(readFile(artifacts.samplesCSV), SamplesCSV::text(rows));
    EXPECT_EQ(parseJSON(readFile(artifacts.modelJSON)).get<ExportedProfileModel>(),
              ExportedProfileModel::from(model(), rows));
    const ExportedMachineSnapshot machine =
        parseJSON(readFile(artifacts.machineJSON)).get<ExportedMachineSnapshot>();
    EXPECT_EQ(machine, MachineSnapshotBuilder::build(
                           {"Mac16,5"}, calibration(),
                           std::vector<FanLimits>{{0, 1000, 6000, 1850, 2000, true}}, rows));
    // All nine samples carry the key "Tq9Z", yet it must be listed once.
    EXPECT_EQ(machine.experimentalProbes.rawSMCTemperatureKeysObserved,
              std::vector<std::string>{"Tq9Z"});

    const Json census = parseJSON(readFile(exports / "beta_probe_census.json"));
    EXPECT_EQ(census["run"]["id"], id);
    EXPECT_EQ(census["sample_counts"]["total_samples"], 9);
    EXPECT_EQ(census["generated_at"], "2026-03-25T02:24:33.000Z");
    EXPECT_EQ(census["new_on_tester"]["raw_smc_temperature_keys"], Json::array({"Tq9Z"}))
        << "a key the baseline lacks";
    // rfind with position 0 can match only at the very start, so a result of 0 means the text
    // begins with this heading.
    EXPECT_EQ(readFile(exports / "beta_probe_census.md").rfind("# Beta Probe Census\n", 0), 0u);

    EXPECT_EQ(eventMessages(),
              std::vector<std::string>{"Exported profile artifacts to " + exports.string()});
    EXPECT_EQ(count("samples"), 10) << "the export changes no row";
}

TEST_F(ExportArtifactsTest, SummaryDescribesTheStoredRunAndItsOutcome) {
    const std::int64_t id = seededRun("gpt-local");
    // Each ratio is chosen to show its rounding and scale in the summary: 0.5 becomes "50.0%",
    // 0.25 becomes "0.250", 0.1234 becomes "0.123", 0.45 becomes "45.0%" and 0.125 becomes
    // "12.5%".
    execute(
        "INSERT INTO run_outcomes(run_id, throttle_count_confirmed, throttle_count_likely, "
        "fan_cost, lead_time_ms, model_id_used, pinning_indicator, context_id_used, "
        "banding_index, dominant_band_pct, same_step_ratio) VALUES (" +
        std::to_string(id) + ", 0, 0, 0.25, 0, NULL, 0.5, NULL, 0.1234, 0.45, 0.125)");
    const auto artifacts = exportRun(id);
    const std::string summary = readFile(artifacts.summaryMarkdown);

    std::vector<std::string> lines;
    std::istringstream in(summary);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // This must be an ASSERT, because the checks below index up to lines[37] and would read past
    // the end of a shorter summary.
    ASSERT_EQ(lines.size(), 44u);
    // getline gives the same 44 lines with or without a final newline, so its absence needs a
    // check of its own.
    EXPECT_NE(summary.back(), '\n');
    EXPECT_EQ(lines[2], "- Run ID: " + std::to_string(id));
    EXPECT_EQ(lines[7], "- Started: 2026-03-25T02:24:33Z");
    EXPECT_EQ(lines[8], "- Ended: 2026-03-25T02:24:35Z");
    EXPECT_EQ(lines[14], "- Samples: 9") << "the next run's sample stays out";
    EXPECT_EQ(lines[20],
              "- Throttle Evidence: confirmed GPU clock throttle 0 · thermal pressure 0 · "
              "frequency droop 1 · burst ramp 0");
    EXPECT_EQ(lines[21].substr(lines[21].find("fan pinning")),
              "fan pinning 50.0% · fan cost score 0.250");
    EXPECT_EQ(lines[26],
              "- Risk Time-In-Band: low 100.0% · moderate 0.0% · elevated 0.0% · high 0.0%")
        << "the run's one control event";
    EXPECT_EQ(lines[28],
              "- Fan Control Banding: index 0.123 · dominant band 45.0% · same-step 12.5%");
    EXPECT_EQ(lines[37], "- learnedThrottleTempC: 96.00") << "the model handed to the export";
}

// The IDs are compared exactly: a change of case or one trailing space is enough to leave the
// census out.
TEST_F(ExportArtifactsTest, CensusOnlyForTheExactCaptureModelIDs) {
    struct Case {
        std::string modelID;
        bool census;
    };
    const Case cases[] = {{"background-capture", true},
                          {"developer-capture", true},
                          {"Background-Capture", false},
                          {"developer-capture ", false},
                          {"gpt-local", false}};
    // The five runs share one database and one requested folder, so from the second export on the
    // name is taken. The checks use artifacts.directory because looking in the requested folder
    // would keep finding the first run's census.
    for (const auto& c : cases) {
        const auto artifacts = exportRun(seededRun(c.modelID));
        EXPECT_EQ(std::filesystem::exists(artifacts.directory / "beta_probe_census.json"), c.census)
            << c.modelID;
        EXPECT_EQ(std::filesystem::exists(artifacts.directory / "beta_probe_census.md"), c.census)
            << c.modelID;
    }
}

TEST_F(ExportArtifactsTest, TakenFolderNameGetsTheFirstFreeSuffix) {
    std::filesystem::create_directories(exports);
    std::ofstream(exports / "samples.csv") << "an earlier export";
    // An empty folder counts as taken as well, so the search passes over "-2" and settles on "-3"
    // without touching either existing folder.
    std::filesystem::create_directories(exports.string() + "-2");

    const auto artifacts = exportRun(seededRun("m"));
    const std::filesystem::path third = exports.string() + "-3";
    EXPECT_EQ(artifacts.directory, third);
    EXPECT_EQ(artifacts.samplesCSV, third / "samples.csv");
    EXPECT_TRUE(std::filesystem::exists(third / "machine.json"));
    EXPECT_EQ(readFile(exports / "samples.csv"), "an earlier export");
    EXPECT_TRUE(std::filesystem::is_empty(exports.string() + "-2"));
    EXPECT_EQ(eventMessages().back(), "Exported profile artifacts to " + third.string());
}

TEST_F(ExportArtifactsTest, OpenRunFailsAndCreatesNoFolder) {
    // A run without an end time is still open.
    const std::int64_t id = insertRun(kStart, std::nullopt);
    try {
        exportRun(id);
        ADD_FAILURE() << "an open run was exported";
    } catch (const ProfilingServiceError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Profiling run " + std::to_string(id) + " is still active");
    }
    EXPECT_FALSE(std::filesystem::exists(exports.parent_path()));
    EXPECT_TRUE(ring->snapshot().empty());
}

TEST_F(ExportArtifactsTest, UnknownRunFailsAndCreatesNoFolder) {
    // No run was inserted in this test, so the ID 99 matches nothing.
    EXPECT_THROW(exportRun(99), ProfilingServiceError);
    EXPECT_FALSE(std::filesystem::exists(exports.parent_path()));
}

// A half-written export under an export's name would pass for a whole one.
TEST_F(ExportArtifactsTest, MachineFileFailureLeavesNoPartialFolderBehind) {
    // JSON has no way to write NaN, so the encoder throws when it reaches the calibration. This
    // gives a failure in the middle of an export without having to disturb the file system.
    HardwareCapabilityCalibration bad = calibration();
    bad.cpu.observedLowActiveMHz = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(exportRun(seededRun("background-capture"), bad), JSONEncodingError);
    EXPECT_FALSE(std::filesystem::exists(exports));
    // Directory listings include names that begin with a dot, so a staging folder left behind
    // would make this false.
    EXPECT_TRUE(std::filesystem::is_empty(exports.parent_path())) << "nor a hidden one";
    EXPECT_TRUE(ring->snapshot().empty()) << "a failed export reports nothing";
}

TEST_F(ExportArtifactsTest, WhatAKilledExportLeftIsSweptByTheNextOne) {
    // The leftover carries another export's name, which shows that the sweep is not limited to the
    // staging folder of the name being exported now.
    const std::filesystem::path left = exports.parent_path() / ".20260101-000000.export-partial";
    std::filesystem::create_directories(left);
    std::ofstream(left / "samples.csv") << "ts\n";
    const auto artifacts = exportRun(seededRun("background-capture"));
    EXPECT_EQ(artifacts.directory, exports);
    EXPECT_FALSE(std::filesystem::exists(left));
}

// With no rows the CSV must equal the text for an empty list, the per-fan list must be present but
// empty, and a missing calibration must drop its key from the machine file altogether. The census
// is still due, because the model ID asks for it.
TEST_F(ExportArtifactsTest, WithoutSamplesOrCalibrationEveryFileIsStillWritten) {
    const std::int64_t id = insertRun(kStart, kStart + 10, "developer-capture");
    const auto artifacts = exportRun(id, std::nullopt);
    EXPECT_EQ(readFile(artifacts.samplesCSV), SamplesCSV::text({}));
    EXPECT_NE(readFile(artifacts.summaryMarkdown).find("\n- Samples: 0\n"), std::string::npos);
    const std::string machine = readFile(artifacts.machineJSON);
    EXPECT_EQ(machine.find("capabilityCalibration"), std::string::npos);
    EXPECT_NE(readFile(artifacts.modelJSON).find("\"perFan\": []"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(exports / "beta_probe_census.md"));
}

// The census is a sidecar: its failure costs only a warning. A folder path
// so long that the census file's temporary name passes the system's path limit
// (while the shorter names of the other files still fit) makes it fail for real.
TEST_F(ExportArtifactsTest, CensusFailureIsOnlyAWarning) {
    // The files are first written into ".<name>.export-partial", 16 characters longer.
    constexpr std::size_t kFolderLength = 4035 - 16;
    // The path is filled with 200-character names, each costing 201 with its slash, and a last
    // name takes up what remains. From a 30-character start, 19 names reach 3849 and the last gets
    // 4019 - 3849 - 1 = 169. Splitting it up matters because a single name has its own, much
    // smaller limit, which the staging name must also respect.
    std::filesystem::path deep = folder.path();
    while (deep.string().size() + 201 < kFolderLength) {
        deep /= std::string(200, 'd');
    }
    deep /= std::string(kFolderLength - deep.string().size() - 1, 'e');
    // The test rests on this exact length: a shorter path would let the census succeed, and a
    // longer one could make the required files fail too.
    ASSERT_EQ(deep.string().size(), kFolderLength);

    const std::int64_t id = seededRun("background-capture");
    const auto artifacts =
        service.exportArtifacts(id, deep, model(), {"Mac16,5"}, calibration(), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(artifacts.machineJSON));
    EXPECT_TRUE(std::filesystem::exists(artifacts.summaryMarkdown)) << "written after the census";
    EXPECT_FALSE(std::filesystem::exists(deep / "beta_probe_census.json"));

    const auto events = ring->snapshot();
    // Both events are expected in this order: the warning is reported while the export goes on,
    // and the success message comes last.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, EventLevel::warning);
    EXPECT_EQ(events[0].message.rfind(
                  "Probe census sidecar export failed for run " + std::to_string(id) + ": ", 0),
              0u)
        << events[0].message;
    EXPECT_NE(events[0].message.find("File name too long"), std::string::npos);
    EXPECT_EQ(events[1].message, "Exported profile artifacts to " + deep.string());
}

}  // namespace
}  // namespace ordax
