#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "CaptureOnDisk.hpp"
#include "ProfilingTestDatabase.hpp"
#include "platform/child_process/ChildProcess.hpp"
#include "platform/process_info/ProcessInfo.hpp"
#include "profiling/CaptureExportJournal.hpp"
#include "profiling/CaptureFinalizer.hpp"
#include "support/TemporaryDirectory.hpp"

// After a power cut, an export folder whose files never reached the disk must not
// stand beside a database whose rows were already pruned: the order of syncs,
// renames, the journal's entry and the prune is read here from what one real
// finalisation asks of the kernel.
namespace ordax {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStrace = "/usr/bin/strace";
constexpr const char* kTracedFolderVariable = "ORDAX_TRACED_EXPORT_FOLDER";
constexpr std::string_view kPruneMarker = "prune-begins";
constexpr std::int64_t kSampleCount = 40;

// One call the trace shows, with the paths it named (a descriptor's as strace
// resolves it), in the order the calls began.
struct TracedCall {
    int pid = 0;
    std::string name;
    std::vector<fs::path> paths;
};

fs::path resolved(const std::string& folder, const std::string& path) {
    return path.starts_with('/') ? fs::path(path) : fs::path(folder) / path;
}

std::vector<TracedCall> readTrace(const fs::path& file) {
    // strace -f -y -s 4096: "<pid> <call>(<args>" (a call another thread
    // interrupts ends in "<unfinished ...>"; its "resumed" half is not needed).
    static const std::regex sync(R"(^(\d+) +(fsync|fdatasync)\(\d+<([^>]*)>)");
    static const std::regex rename(R"re(^(\d+) +rename\("([^"]*)", "([^"]*)")re");
    static const std::regex renameAt(
        R"re(^(\d+) +(renameat2?)\([^<,]*<([^>]*)>, "([^"]*)", [^<,]*<([^>]*)>, "([^"]*)")re");
    static const std::regex openAt(R"re(^(\d+) +openat\([^<,]*<([^>]*)>, "([^"]*)")re");
    static const std::regex execve(R"re(^(\d+) +execve\("([^"]*)")re");
    std::vector<TracedCall> calls;
    std::ifstream in(file);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, sync)) {
            calls.push_back({std::stoi(m[1]), m[2], {fs::path(m[3].str())}});
        } else if (std::regex_search(line, m, rename)) {
            calls.push_back({std::stoi(m[1]), "rename", {m[2].str(), m[3].str()}});
        } else if (std::regex_search(line, m, renameAt)) {
            calls.push_back(
                {std::stoi(m[1]), "rename", {resolved(m[3], m[4]), resolved(m[5], m[6])}});
        } else if (std::regex_search(line, m, openAt)) {
            calls.push_back({std::stoi(m[1]), "openat", {resolved(m[2], m[3])}});
        } else if (std::regex_search(line, m, execve)) {
            calls.push_back({std::stoi(m[1]), "execve", {m[2].str()}});
        }
    }
    return calls;
}

bool isSync(const TracedCall& call) {
    return call.name == "fsync" || call.name == "fdatasync";
}

// Where in [from, to) this process synced `path`, if it did.
std::optional<std::size_t> syncOf(const std::vector<TracedCall>& calls, const std::set<int>& tools,
                                  const fs::path& path, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < calls.size(); ++i) {
        if (!tools.contains(calls[i].pid) && isSync(calls[i]) && calls[i].paths[0] == path) {
            return i;
        }
    }
    return std::nullopt;
}

// Runs only inside the traced child that the test below starts.
TEST(DurableExportOrderTest, DISABLED_FinalisesOneRunForTheTrace) {
    const char* folderText = std::getenv(kTracedFolderVariable);
    ASSERT_NE(folderText, nullptr) << "started by the test below, under strace";
    const fs::path folder = folderText;

    test::ProfilingTestDatabase database;
    const double start = test::ProfilingTestDatabase::kStartUnixSeconds;
    const std::int64_t runID = database.insertRun(start, start + kSampleCount);
    for (std::int64_t i = 0; i < kSampleCount; ++i) {
        database.insertSample(start + static_cast<double>(i));
    }

    CaptureFinalizer::Setup setup;
    setup.loop = std::make_shared<test::FixedLoop>();
    // The prune first leaves a mark in the trace (a file it creates), so that the test can tell
    // where the deletions begin.
    const fs::path marker = folder / kPruneMarker;
    setup.service = std::make_shared<test::ServiceOnDisk>(
        database.service, [marker] { std::ofstream(marker) << "now"; });
    setup.exportFolder = [&folder] { return folder / "profiles" / "20260325-022433"; };
    setup.modelIdentifier = [] { return std::string("Mac16,5"); };
    setup.journal = std::make_shared<CaptureExportJournal>(folder / "pending");
    CaptureFinalizer finalizer(setup);
    finalizer.recordPending(runID, true);
    const CaptureFinalization outcome = finalizer.finalize(runID, true, {});

    EXPECT_EQ(outcome.outcome, CaptureExportOutcome::packaged);
    ASSERT_TRUE(outcome.pruned);
    EXPECT_GE(outcome.pruned->sampleRowsDeleted, kSampleCount);
    for (const CaptureStepFailure& failure : outcome.failures) {
        ADD_FAILURE() << failure.eventMessage(runID);
    }
}

TEST(DurableExportOrderTest, EveryExportFileAndFolderIsSyncedBeforeTheJournalAndThePrune) {
    if (!platform::isExecutableFile(kStrace)) {
        GTEST_SKIP() << "strace is not installed (scripts/deps installs it)";
    }
    test::TemporaryDirectory folder;
    if (platform::runToCompletion(kStrace, {"-o", "/dev/null", "/bin/true"}, folder.path()) != 0) {
        GTEST_SKIP() << "this system refuses to trace a child process";
    }
    const std::optional<fs::path> self = platform::executablePath();
    ASSERT_TRUE(self);
    const fs::path trace = folder / "trace.txt";
    // LeakSanitizer stops the process with ptrace, which strace already holds. The traced run
    // is this program again with one test: a shard's settings, inherited, could leave it none.
    const std::int32_t status = platform::runToCompletion(
        kStrace,
        {"-f",
         "-y",
         "-s",
         "4096",
         "-o",
         trace.string(),
         "-e",
         "trace=openat,fsync,fdatasync,rename,renameat,renameat2,execve",
         "-E",
         std::string(kTracedFolderVariable) + "=" + folder.path().string(),
         "-E",
         "ASAN_OPTIONS=detect_leaks=0",
         "-E",
         "GTEST_TOTAL_SHARDS",
         "-E",
         "GTEST_SHARD_INDEX",
         "--",
         self->string(),
         "--gtest_filter=DurableExportOrderTest.DISABLED_FinalisesOneRunForTheTrace",
         "--gtest_also_run_disabled_tests",
         "--gtest_brief=1"},
        folder.path());
    ASSERT_EQ(status, 0) << "the traced finalisation failed";

    const std::vector<TracedCall> calls = readTrace(trace);
    // The zip tool renames its own archive into place; only this process's calls are judged.
    std::set<int> tools;
    for (const TracedCall& call : calls) {
        if (call.name == "execve" && call.paths[0] != *self) {
            tools.insert(call.pid);
        }
    }
    const fs::path profiles = folder / "profiles";
    const fs::path exportFolder = profiles / "20260325-022433";
    const fs::path archive = profiles / "20260325-022433.zip";
    const fs::path pending = folder / "pending";

    std::optional<std::size_t> prune;
    std::optional<std::size_t> folderNamed;
    std::optional<std::size_t> archiveNamed;
    std::optional<std::size_t> journalOfFolder;
    fs::path stagingFolder;
    std::set<std::string> exportedFiles;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const TracedCall& call = calls[i];
        if (call.name == "openat" && call.paths[0] == folder / kPruneMarker && !prune) {
            prune = i;
        }
        if (call.name != "rename") {
            continue;
        }
        const fs::path& to = call.paths[1];
        if (tools.contains(call.pid)) {
            // The tool names its files relative to its working folder, the archive's.
            if (to.filename() == archive.filename()) {
                archiveNamed = i;
            }
            continue;
        }
        if (to.parent_path().filename().string().ends_with(".export-partial")) {
            exportedFiles.insert(to.filename().string());
        }
        if (to == exportFolder) {
            folderNamed = i;
            stagingFolder = call.paths[0];
        }
        if (to.parent_path() == pending && !folderNamed) {
            // The entry that names the folder is the last one written before the rename.
            journalOfFolder = i;
        }

        // Every file (and the staging folder) is on the disk before it takes its name,
        // and the folder that holds the new name is synced after.
        EXPECT_TRUE(syncOf(calls, tools, call.paths[0], 0, i))
            << call.paths[0] << " was renamed unsynced";
        EXPECT_TRUE(syncOf(calls, tools, to.parent_path(), i + 1, calls.size()))
            << to.parent_path() << " was not synced after " << to.filename() << " came in";
    }
    EXPECT_EQ(exportedFiles, (std::set<std::string>{"samples.csv", "model.json", "machine.json",
                                                    "beta_probe_census.json",
                                                    "beta_probe_census.md", "summary.md"}));
    ASSERT_TRUE(prune) << "the prune never began";
    ASSERT_TRUE(folderNamed) << "the export folder never took its name";
    ASSERT_TRUE(journalOfFolder) << "the journal never recorded the folder";
    ASSERT_TRUE(archiveNamed) << "the zip tool never named the archive";
    EXPECT_LT(*journalOfFolder, *folderNamed)
        << "the journal names the folder before it takes that name, so a kill between finds it";
    EXPECT_LT(*folderNamed, *prune);

    // Every file is in the staging folder, on the disk, before the entry trusts
    // their sizes; the folder under its name and its parent are on the disk
    // before the prune deletes the only other copy.
    ASSERT_FALSE(stagingFolder.empty()) << "no file was written into a staging folder";
    EXPECT_TRUE(syncOf(calls, tools, stagingFolder, 0, *journalOfFolder))
        << "the staging folder was not synced before the journal's entry";
    for (const fs::path& synced : {exportFolder, profiles}) {
        EXPECT_TRUE(syncOf(calls, tools, synced, *folderNamed + 1, *prune))
            << synced << " was not synced between the folder's rename and the prune";
    }
    // A profiles folder made by this export is held by its own parent before anything in it.
    EXPECT_TRUE(syncOf(calls, tools, folder.path(), 0, *folderNamed));
    const std::optional<std::size_t> archiveSynced =
        syncOf(calls, tools, archive, *archiveNamed + 1, *prune);
    ASSERT_TRUE(archiveSynced) << "the archive was not synced before the prune";
    EXPECT_TRUE(syncOf(calls, tools, profiles, *archiveSynced + 1, *prune))
        << "the archive's folder was not synced before the prune";
}

}  // namespace
}  // namespace ordax
