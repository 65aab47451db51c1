#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CaptureOnDisk.hpp"
#include "ProfilingTestDatabase.hpp"
#include "profiling/CaptureExportJournal.hpp"
#include "profiling/CaptureFinalizer.hpp"
#include "profiling/Iso8601.hpp"
#include "store/SQLiteStore.hpp"
#include "support/FileText.hpp"

// Whole finalisations against the real profiling service on a real database
// file, the real export and the real archive tools: what the export holds,
// what the prune deletes, and where the files go.
namespace ordax {
namespace {

namespace fs = std::filesystem;

constexpr double kStart = test::ProfilingTestDatabase::kStartUnixSeconds;
constexpr std::string_view kFreshName = "20260325-022433";

// The time cell of each sample line of a samples.csv, in the file's order.
std::vector<std::string> csvTimes(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the header
    std::vector<std::string> times;
    while (std::getline(in, line)) {
        times.push_back(line.substr(0, line.find(',')));
    }
    return times;
}

std::string timeText(double unixSeconds) {
    return Iso8601::wholeSeconds(dateFromUnixSeconds(unixSeconds));
}

TelemetrySample sampleAt(double unixSeconds) {
    TelemetrySample sample;
    sample.timestamp = dateFromUnixSeconds(unixSeconds);
    sample.cpuTempC = 64;
    sample.experimentalProbes = ExperimentalTelemetryProbes{};
    return sample;
}

// Everything under `root` (itself included), links as links: equal maps mean
// nothing there changed.
std::map<std::string, std::string> contentsOf(const fs::path& root) {
    std::map<std::string, std::string> found;
    const auto note = [&found, &root](const fs::path& item) {
        const fs::file_status status = fs::symlink_status(item);
        const std::string name = item.lexically_relative(root.parent_path()).string();
        if (fs::is_symlink(status)) {
            found[name] = "link to " + fs::read_symlink(item).string();
        } else if (fs::is_directory(status)) {
            found[name] = "folder";
        } else {
            found[name] = test::readFile(item);
        }
    };
    note(root);
    if (fs::is_directory(fs::symlink_status(root))) {
        for (const auto& item : fs::recursive_directory_iterator(root)) {
            note(item.path());
        }
    }
    return found;
}

// The names whose contents differ between two readings of contentsOf, or that
// only one of them has.
std::vector<std::string> changedNames(const std::map<std::string, std::string>& before,
                                      const std::map<std::string, std::string>& after) {
    std::vector<std::string> changed;
    for (const auto& [name, contents] : before) {
        const auto now = after.find(name);
        if (now == after.end() || now->second != contents) {
            changed.push_back(name);
        }
    }
    for (const auto& [name, contents] : after) {
        if (!before.contains(name)) {
            changed.push_back(name);
        }
    }
    return changed;
}

class FinalisationOnDiskTest : public ::testing::Test, protected test::ProfilingTestDatabase {
  protected:
    // A finaliser whose fresh exports go into `profiles`, with its journal in `pending`.
    CaptureFinalizer finalizer(const fs::path& profiles, const fs::path& pending) {
        CaptureFinalizer::Setup setup;
        setup.loop = std::make_shared<test::FixedLoop>();
        setup.service = std::make_shared<test::ServiceOnDisk>(service);
        setup.exportFolder = [profiles] { return profiles / kFreshName; };
        setup.modelIdentifier = [] { return std::string("Mac16,5"); };
        setup.journal = std::make_shared<CaptureExportJournal>(pending);
        return CaptureFinalizer(setup);
    }

    CaptureFinalization finalize(std::int64_t runID) {
        return finalizer(folder / "profiles", folder / "pending").finalize(runID, true, {});
    }

    std::vector<double> storedTimes() {
        std::vector<double> times;
        SQLiteStatement query = db().prepare("SELECT ts FROM samples ORDER BY ts");
        while (query.step() == SQLiteStatement::Step::row) {
            times.push_back(query.columnDouble(0));
        }
        return times;
    }
};

// The first sample of a capture is taken before its run starts and the last
// tick's may be stored after it ends; the prune took both, the export neither
// (34 of 35 rows of a real capture exported, the 35th deleted).
TEST_F(FinalisationOnDiskTest, ACaptureExportsEveryRowItsPruneDeletes) {
    SQLiteStore store(path, clock);
    const std::int64_t run = service.startRun(ProfilingScenario::realWorkflowCapture,
                                              ControlMode::quiet, "background-capture", "beta", "");
    store.writeSample(sampleAt(kStart - 0.088), ControlMode::quiet);
    for (int second = 0; second < 9; ++second) {
        store.writeSample(sampleAt(kStart + 0.25 + second), ControlMode::quiet);
    }
    clock->advance(Seconds(9.0));
    service.endRun(run);
    store.writeSample(sampleAt(kStart + 9.2), ControlMode::quiet);

    const CaptureFinalization outcome = finalize(run);

    ASSERT_EQ(outcome.outcome, CaptureExportOutcome::packaged);
    ASSERT_TRUE(outcome.pruned);
    const std::vector<std::string> exported = csvTimes(outcome.artifacts->samplesCSV);
    ASSERT_EQ(exported.size(), 11U);
    EXPECT_EQ(exported.front(), timeText(kStart - 0.088)) << "the sample taken before the start";
    EXPECT_EQ(exported.back(), timeText(kStart + 9.2)) << "the sample stored after the end";
    EXPECT_EQ(outcome.pruned->sampleRowsDeleted, static_cast<std::int64_t>(exported.size()));
    EXPECT_EQ(outcome.pruned->probeRowsDeleted, 11);
    EXPECT_TRUE(storedTimes().empty());
    EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.front().eventMessage(run);
}

// Runs closer than twice the reach before a start: a row stored just after the
// earlier run's end is that run's, not a straggler of the later one; each
// run's export holds exactly what its prune deletes.
TEST_F(FinalisationOnDiskTest,
       ARowJustAfterAnEarlierRunsEndStaysWithItWhenTheNextRunFollowsClosely) {
    const std::int64_t earlier = insertRun(kStart, kStart + 10);
    const std::int64_t later = insertRun(kStart + 12, kStart + 20);
    for (const double at : {5.0, 10.3, 11.9, 15.0}) {
        insertSample(kStart + at);
    }

    const CaptureFinalization laterOutcome = finalize(later);
    ASSERT_TRUE(laterOutcome.pruned);
    EXPECT_EQ(csvTimes(laterOutcome.artifacts->samplesCSV),
              (std::vector<std::string>{timeText(kStart + 11.9), timeText(kStart + 15)}));
    EXPECT_EQ(laterOutcome.pruned->sampleRowsDeleted, 2);
    EXPECT_EQ(storedTimes(), (std::vector<double>{kStart + 5, kStart + 10.3}));

    const CaptureFinalization earlierOutcome = finalize(earlier);
    ASSERT_TRUE(earlierOutcome.pruned);
    EXPECT_EQ(csvTimes(earlierOutcome.artifacts->samplesCSV),
              (std::vector<std::string>{timeText(kStart + 5), timeText(kStart + 10.3)}));
    EXPECT_EQ(earlierOutcome.pruned->sampleRowsDeleted, 2);
    EXPECT_TRUE(storedTimes().empty());
}

// A journal entry is a file the user can edit. One that named a complete copy
// of the run's export anywhere but directly in the profiles folder had the
// archive written there and the rows pruned, the profiles folder given nothing.
TEST_F(FinalisationOnDiskTest, AnEntryPointingAwayFromTheProfilesFolderIsExportedAfreshIntoIt) {
    struct Case {
        std::string what;
        // Arranges the entry, given the run, the profiles folder and the place
        // elsewhere that holds a complete copy of the run's export with its files.
        std::function<PendingCaptureExport(std::int64_t, const fs::path&, const fs::path&,
                                           const std::vector<ExportedFile>&)>
            entry;
    };
    const std::vector<Case> cases = {
        {"an absolute path elsewhere",
         [](std::int64_t run, const fs::path&, const fs::path& copy,
            const std::vector<ExportedFile>& files) {
             return PendingCaptureExport{run, true, copy, files};
         }},
        {"a link in the profiles folder",
         [](std::int64_t run, const fs::path& profiles, const fs::path& copy,
            const std::vector<ExportedFile>& files) {
             fs::create_directories(profiles);
             fs::create_directory_symlink(copy, profiles / "20260101-000000");
             return PendingCaptureExport{run, true, profiles / "20260101-000000", files};
         }},
        {"a path through a link in the profiles folder",
         [](std::int64_t run, const fs::path& profiles, const fs::path& copy,
            const std::vector<ExportedFile>& files) {
             // Read without the link, "profiles/out/../x" is "profiles/x"; the
             // system reads it as the x beside the link's target.
             fs::create_directories(profiles);
             fs::create_directory(copy.parent_path() / "out");
             fs::create_directory_symlink(copy.parent_path() / "out", profiles / "out");
             return PendingCaptureExport{run, true, profiles / "out" / ".." / copy.filename(),
                                         files};
         }},
        {"file names that climb out of the folder",
         [](std::int64_t run, const fs::path& profiles, const fs::path& copy,
            const std::vector<ExportedFile>& files) {
             // Only the summary stands in the recorded folder; the rest is elsewhere.
             const fs::path recorded = profiles / "20260101-000000";
             fs::create_directories(recorded);
             fs::copy_file(copy / "summary.md", recorded / "summary.md");
             PendingCaptureExport entry{run, true, recorded, {}};
             for (const ExportedFile& file : files) {
                 entry.files.push_back(
                     {file.name == "summary.md"
                          ? file.name
                          : "../../elsewhere/" + copy.filename().string() + "/" + file.name,
                      file.size});
             }
             return entry;
         }},
    };
    for (const Case& c : cases) {
        const fs::path place = folder / ("case-" + std::to_string(&c - &cases[0]));
        const fs::path profiles = place / "profiles";
        const fs::path elsewhere = place / "elsewhere";
        const double start = kStart + 1000.0 * static_cast<double>(&c - &cases[0] + 1);
        const std::int64_t run = insertRun(start, start + 5);
        for (int second = 0; second < 5; ++second) {
            insertSample(start + second);
        }
        std::vector<ExportedFile> files;
        const fs::path copy =
            service
                .exportArtifacts(run, elsewhere / "20260101-000000", Defaults::defaultModel(),
                                 MachineCapabilityIdentity{"Mac16,5"}, std::nullopt, std::nullopt,
                                 [&files](const fs::path&, const std::vector<ExportedFile>& made) {
                                     files = made;
                                 })
                .directory;
        const PendingCaptureExport entry = c.entry(run, profiles, copy, files);
        CaptureExportJournal(place / "pending").record(entry);
        std::map<std::string, std::string> untouched = contentsOf(elsewhere);
        if (fs::exists(fs::symlink_status(profiles / "20260101-000000"))) {
            untouched.merge(contentsOf(profiles / "20260101-000000"));
        }

        const CaptureFinalization outcome =
            finalizer(profiles, place / "pending").finalize(run, true, {});

        EXPECT_EQ(outcome.outcome, CaptureExportOutcome::packaged) << c.what;
        ASSERT_TRUE(outcome.artifacts) << c.what;
        EXPECT_EQ(outcome.artifacts->directory, profiles / kFreshName) << c.what;
        EXPECT_EQ(csvTimes(outcome.artifacts->samplesCSV).size(), 5U) << c.what;
        EXPECT_EQ(outcome.archive, profiles / (std::string(kFreshName) + ".zip")) << c.what;
        EXPECT_TRUE(fs::is_regular_file(profiles / (std::string(kFreshName) + ".zip"))) << c.what;
        ASSERT_TRUE(outcome.pruned) << c.what;
        EXPECT_EQ(outcome.pruned->sampleRowsDeleted, 5) << c.what;
        std::map<std::string, std::string> after = contentsOf(elsewhere);
        if (fs::exists(fs::symlink_status(profiles / "20260101-000000"))) {
            after.merge(contentsOf(profiles / "20260101-000000"));
        }
        EXPECT_EQ(changedNames(untouched, after), std::vector<std::string>{})
            << c.what << ": the other place changed";
    }
}

}  // namespace
}  // namespace ordax
