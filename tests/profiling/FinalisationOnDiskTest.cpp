#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

}  // namespace
}  // namespace ordax
