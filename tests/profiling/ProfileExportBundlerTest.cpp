/*
 * Packs small profile export folders into zip archives and checks what ends up on disk and how
 * failures are worded. Each test works in a temporary directory, where shell scripts can take the
 * place of zip and unzip and leave marker files that show whether they were started. Archives are
 * listed through the system's unzip rather than through the code under test. One test packs on a
 * second thread while the test thread watches for the zip process, kills it half-way and then
 * packs again.
 */
#include "profiling/ProfileExportBundler.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcesses.hpp"
#include "support/FileText.hpp"
#include "support/TemporaryDirectory.hpp"

// POSIX leaves it to the program to declare environ. It is handed to posix_spawn so that unzip
// inherits this process's environment.
extern char** environ;

namespace ordax {
namespace {

using test::readFile;

namespace fs = std::filesystem;
using ProfileExportBundler::Tools;

// The entry names of an archive as the system's unzip lists them, sorted.
std::vector<std::string> archiveEntries(const fs::path& archive, const fs::path& scratch) {
    // The tests pass the temporary root as scratch while archives lie in its "profiles" folder, so
    // the listing never shows up in checks of what stands beside an export.
    const fs::path listing = scratch / "listing.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 is the child's standard output. O_TRUNC matters because some tests list twice
    // into the same file, and leftovers of a longer first listing would otherwise be read as
    // entries.
    posix_spawn_file_actions_addopen(&actions, 1, listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // argv needs writable, null-terminated strings, so the arguments live in named std::string
    // objects that last until the spawn call has returned.
    std::string program = "/usr/bin/unzip";
    std::string option = "-Z1";
    std::string path = archive.string();
    char* argv[] = {program.data(), option.data(), path.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself instead of setting errno, and it takes a full
    // path without searching PATH.
    const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        // ADD_FAILURE records the failure and carries on. The fatal ASSERT macros cannot be used
        // here, because they need a function returning void.
        ADD_FAILURE() << "unzip could not be started";
        return {};
    }
    int status = 0;
    // The listing is complete only once unzip has ended, so the wait has to come before the file
    // is read. It also collects the child's exit status.
    waitpid(pid, &status, 0);
    // WEXITSTATUS means something only after a normal exit, which is why WIFEXITED is tested
    // first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "unzip -Z1 " << path;
    std::vector<std::string> entries;
    std::istringstream lines(readFile(listing));
    for (std::string line; std::getline(lines, line);) {
        entries.push_back(line);
    }
    // The order inside an archive follows how zip walked the folder. Sorting makes it comparable
    // with a fixed list, in which a folder such as "run/" comes before everything below it.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own empty
// root and marks left by scripted tools cannot carry over.
class ProfileExportBundlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip raised in SetUp also keeps the test body from running, so a machine without the
        // tools reports skipped tests instead of failures.
        if (!fs::exists("/usr/bin/zip") || !fs::exists("/usr/bin/unzip")) {
            GTEST_SKIP() << "zip and unzip are not installed (scripts/deps installs them)";
        }
    }

    // An export folder with a file at its top and one in a sub-folder.
    fs::path exportFolder(const std::string& name) {
        // The extra "profiles" level separates exports and their archives from the scripts, marks
        // and listing kept directly in root.
        const fs::path folder = root / "profiles" / name;
        fs::create_directories(folder / "census");
        // Each stream is a temporary that closes at the end of its statement, so the text is on
        // disk before anything is packed. Two files and two folders give the four archive entries
        // the tests expect.
        std::ofstream(folder / "summary.md") << "# Profiling Summary";
        std::ofstream(folder / "census" / "beta_probe_census.md") << "# Beta Probe Census";
        return folder;
    }

    // A stand-in tool: a script that leaves a mark when it runs and exits with the status.
    fs::path scriptedTool(const std::string& name, int status) {
        // For "zip" and 12 this writes tool-zip, which touches zip.ran and exits with 12. The
        // quotes keep a root path with spaces in one piece. A second call with the same name
        // overwrites the script, so the latest status counts.
        const fs::path path = root / ("tool-" + name);
        std::ofstream(path) << "#!/bin/sh\ntouch '" << (root / (name + ".ran")).string()
                            << "'\nexit " << status << "\n";
        // A newly created file has no execute permission, and without it the system would refuse
        // to start the script.
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    bool ran(const std::string& name) const { return fs::exists(root / (name + ".ran")); }

    // Returning "no failure" turns a missing exception into a readable text mismatch. Exceptions
    // of another type are not caught and reach the caller.
    std::string failureText(const fs::path& folder, const Tools& tools = {}) {
        try {
            ProfileExportBundler::createBundle(folder, tools);
        } catch (const ProfileExportBundlerError& error) {
            return error.what();
        }
        return "no failure";
    }

    test::TemporaryDirectory root;
};

TEST_F(ProfileExportBundlerTest, FolderIsPackedBesideItselfUnderItsOwnName) {
    // The third case appends an empty component, which gives a path ending in a separator whose
    // filename() is empty. The archive must still be named trailing-separator.zip.
    const struct {
        const char* name;
        fs::path (*spelling)(const fs::path&);
    } cases[] = {
        {"run-20260325T022433Z", [](const fs::path& folder) { return folder; }},
        {"run 2026 03 25 with spaces", [](const fs::path& folder) { return folder; }},
        {"trailing-separator", [](const fs::path& folder) { return folder / ""; }},
    };
    for (const auto& c : cases) {
        const fs::path folder = exportFolder(c.name);
        const fs::path archive = ProfileExportBundler::createBundle(c.spelling(folder));
        EXPECT_EQ(archive, root / "profiles" / (std::string(c.name) + ".zip"));
        EXPECT_TRUE(fs::is_regular_file(archive)) << c.name;
        const std::string top = std::string(c.name) + "/";
        // zip stores folders as entries of their own with a trailing slash, so two files yield
        // four names.
        EXPECT_EQ(
            archiveEntries(archive, root.path()),
            (std::vector<std::string>{top, top + "census/", top + "census/beta_probe_census.md",
                                      top + "summary.md"}))
            << c.name;
        EXPECT_EQ(readFile(folder / "summary.md"), "# Profiling Summary") << "folder unchanged";
    }
}

// zip adds to an archive that is already there: without the removal a file
// deleted from the folder since the last packing would live on in the archive.
TEST_F(ProfileExportBundlerTest, AnEarlierArchiveIsReplacedNotAddedTo) {
    const fs::path folder = exportFolder("run");
    std::ofstream(folder / "stale.txt") << "from the first packing";
    ProfileExportBundler::createBundle(folder);
    fs::remove(folder / "stale.txt");

    const fs::path archive = ProfileExportBundler::createBundle(folder);
    EXPECT_EQ(archiveEntries(archive, root.path()),
              (std::vector<std::string>{"run/", "run/census/", "run/census/beta_probe_census.md",
                                        "run/summary.md"}));

    // Something that is no archive at all is replaced as well.
    fs::remove(archive);
    // zip reads an existing archive before updating it, so this text would make it fail if it were
    // still there when packing starts.
    std::ofstream(archive) << "not a zip file";
    ProfileExportBundler::createBundle(folder);
    EXPECT_EQ(archiveEntries(archive, root.path()).size(), 4u);
}

TEST_F(ProfileExportBundlerTest, FailuresCarryTheirFixedTexts) {
    const fs::path folder = exportFolder("run");
    const fs::path missing = root / "profiles" / "never exported";
    const struct {
        const char* name;
        fs::path folder;
        Tools tools;
        std::string text;
        // Validation follows only a successful zip, so of these rows just the one with the real
        // zip and a failing unzip expects the mark.
        bool unzipRuns;
    } cases[] = {
        {"missing folder",
         missing,
         {scriptedTool("zip", 0), scriptedTool("unzip", 0)},
         "Profile export directory does not exist: " + missing.string(),
         false},
        {"zip fails",
         folder,
         {scriptedTool("zip", 12), "/usr/bin/unzip"},
         "Failed to package export bundle (exit 12)",
         false},
        {"test fails",
         folder,
         {"/usr/bin/zip", scriptedTool("unzip", 3)},
         "Packaged export bundle failed archive validation (exit 3)",
         true},
        {"no zip",
         folder,
         {root / "no-such-zip", "/usr/bin/unzip"},
         "macOS zip tooling is unavailable",
         false},
        {"unzip not executable",
         folder,
         {"/usr/bin/zip", folder / "summary.md"},
         "macOS zip tooling is unavailable",
         false},
    };
    for (const auto& c : cases) {
        // An earlier row may have left a mark, which would be taken for this row's. Removing a
        // file that does not exist is no error for fs::remove.
        fs::remove(root / "zip.ran");
        fs::remove(root / "unzip.ran");
        EXPECT_EQ(failureText(c.folder, c.tools), c.text) << c.name;
        EXPECT_EQ(ran("unzip"), c.unzipRuns) << c.name;
    }
    EXPECT_FALSE(fs::exists(missing.string() + ".zip"));
}

TEST_F(ProfileExportBundlerTest, FailedTestLeavesTheArchiveBesideTheFolder) {
    const fs::path folder = exportFolder("run");
    // The real zip makes a sound archive and only the scripted check rejects it, so the listing
    // afterwards can show that the rejected archive was kept whole.
    EXPECT_EQ(failureText(folder, {"/usr/bin/zip", scriptedTool("unzip", 9)}),
              "Packaged export bundle failed archive validation (exit 9)");
    EXPECT_TRUE(ran("unzip"));
    EXPECT_EQ(archiveEntries(root / "profiles" / "run.zip", root.path()).size(), 4u);
}

// A name the tools would read as an option never reaches them.
TEST_F(ProfileExportBundlerTest, FolderNameBeginningWithADashIsRefusedBeforeAnythingRuns) {
    for (const std::string name : {"-run", "--recurse-patterns", "-"}) {
        const fs::path folder = exportFolder(name);
        // Packing normally replaces an archive of this name. Finding the text unchanged afterwards
        // shows that the refusal comes before that removal too.
        std::ofstream(root / "profiles" / (name + ".zip")) << "left alone";
        const Tools tools{scriptedTool("zip", 0), scriptedTool("unzip", 0)};
        try {
            ProfileExportBundler::createBundle(folder, tools);
            ADD_FAILURE() << name << " was packed";
        } catch (const ProfileExportBundlerError& error) {
            EXPECT_EQ(error.kind(), ProfileExportBundlerError::Kind::unsafeFolderName);
            EXPECT_EQ(
                std::string(error.what()),
                "Profile export directory name must not begin with \"-\": " + folder.string());
        }
        EXPECT_FALSE(ran("zip") || ran("unzip")) << name;
        EXPECT_EQ(readFile(root / "profiles" / (name + ".zip")), "left alone") << name;
    }
}

// zip writes the archive under a temporary name of its own and renames it once complete. Killed
// half-way (a logout, an out-of-memory kill), it left that file beside the exports, where nothing
// ever removed it.
TEST_F(ProfileExportBundlerTest,
       AZipKilledHalfWayLeavesNothingBesideTheExportAndTheNextPackingWorks) {
    const fs::path folder = exportFolder("run");
    {
        // Enough that the archive takes a while to write: bytes that do not compress.
        std::ifstream random("/dev/urandom", std::ios::binary);
        // 24 MiB of random bytes gives the polling loop below time to catch zip in the middle of
        // its work.
        std::vector<char> bytes(24 * 1024 * 1024);
        random.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::ofstream(folder / "samples.bin", std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const fs::path profiles = folder.parent_path();
    const auto besideTheExport = [&] {
        std::vector<std::string> names;
        // This iterator does not descend, so it yields only the names directly in "profiles".
        // Their order is unspecified, hence the sort.
        for (const auto& entry : fs::directory_iterator(profiles)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    // Some file written outside the export folder: zip's temporary, wherever it puts it.
    const auto zipIsWriting = [&] {
        for (const auto& entry : fs::recursive_directory_iterator(profiles)) {
            if (entry.is_regular_file() && entry.path().parent_path() != folder &&
                entry.path().parent_path() != folder / "census") {
                return true;
            }
        }
        return false;
    };

    // The async policy starts the thread at once; a deferred task would not run before get() and
    // no zip would appear. If the assertion below returns early, the future's destructor still
    // waits for the packing before the folder goes away.
    auto packing = std::async(std::launch::async, [&] { return failureText(folder); });
    bool killed = false;
    // With at least a millisecond per attempt, the search gives up after no less than 30 seconds.
    for (int attempt = 0; attempt < 30'000 && !killed; ++attempt) {
        for (const pid_t zip : test::childrenRunning(::getpid(), "zip")) {
            // Killing zip before its temporary file exists would leave nothing to clean up, and
            // the test would prove nothing.
            if (zipIsWriting()) {
                killed = ::kill(zip, SIGKILL) == 0;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(killed) << "zip was never seen writing";
    // SIGKILL is signal 9, and the expected text carries that number in the place of an exit
    // status.
    EXPECT_EQ(packing.get(), "Failed to package export bundle (exit 9)");
    EXPECT_EQ(besideTheExport(), std::vector<std::string>{"run"});

    const fs::path archive = ProfileExportBundler::createBundle(folder);
    // The usual four entries plus samples.bin.
    EXPECT_EQ(archiveEntries(archive, root.path()).size(), 5u);
    EXPECT_EQ(besideTheExport(), (std::vector<std::string>{"run", "run.zip"}));
}

TEST_F(ProfileExportBundlerTest, ToolThatCannotStartFailsWithTheSystemError) {
    const fs::path folder = exportFolder("run");
    // Executable but no program the system can start.
    const fs::path broken = root / "broken-zip";
    // The literal is split because a hex escape takes in all hex digits that follow, and the E of
    // ELF is one.
    std::ofstream(broken) << "\x7f"
                             "ELF garbage";
    fs::permissions(broken, fs::perms::owner_all);
    // Unlike a missing or non-executable tool, which gives the fixed unavailable text, a file the
    // system cannot load surfaces as std::system_error.
    EXPECT_THROW(ProfileExportBundler::createBundle(folder, {broken, "/usr/bin/unzip"}),
                 std::system_error);
}

}  // namespace
}  // namespace ordax
