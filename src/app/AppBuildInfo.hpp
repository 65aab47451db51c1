#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shared/BuildVersion.hpp"
#include "shared/Date.hpp"

class QSettings;

namespace ordax {

class FanController;

// Where the build identity and the storage locations come from. The program reads
// them from the running process; tests hand in their own, so that no test depends
// on the user's home folder, working directory or environment.
struct AppBuildEnvironment {
    // The compiled-in information values ("CFBundleShortVersionString",
    // "CFBundleVersion"), read as the bundle's information dictionary would be.
    std::map<std::string, std::string> bundleInfo;
    // The running program file; absent when it cannot be found.
    std::optional<std::filesystem::path> executablePath;
    // The folder that holds the program.
    std::filesystem::path bundlePath;
    // The user's application data folder: the XDG data home (~/.local/share).
    std::filesystem::path applicationSupportDirectory;
    std::filesystem::path currentDirectory;
    // Reads an environment variable; absent when it is not set.
    std::function<std::optional<std::string>(const std::string&)> environmentValue;

    static AppBuildEnvironment forThisProcess();
};

struct OneTimeStorageResetResult {
    bool applied = false;
    std::string build;
    std::vector<std::string> removedFiles;
    std::vector<std::string> failures;
    // The reset was put off because the capture database holds this many runs
    // that wait for their export; this launch exports them.
    std::size_t unexportedRunsKept = 0;
    // The reset was put off because the capture database could not be read: why.
    std::optional<std::string> unreadableDatabase;

    bool postponed() const { return unexportedRunsKept > 0 || unreadableDatabase.has_value(); }
    // Something the user should look at: files that stayed, a database that does not read.
    bool warns() const { return !failures.empty() || unreadableDatabase.has_value(); }
    // What the runtime records at start-up; absent when the reset neither ran
    // nor was put off.
    std::optional<std::string> startupMessage() const;
};

// The build identity, the places on disk and the one-time storage reset. Every
// operation is a read of the environment given at creation and never fails.
class AppBuildInfo {
  public:
    static constexpr const char* applicationFolderName = "Ordax";
    static constexpr const char* databaseFileName = "ordax.sqlite";
    static constexpr const char* resetMarkerKey = "ordax.storage.one_time_reset.applied_build";
    static constexpr const char* resetBuild = "343";
    static constexpr const char* repositoryRootVariable = "ORDAX_REPO_ROOT";

    explicit AppBuildInfo(AppBuildEnvironment environment);

    // The trimmed information value; absent when missing or empty.
    std::optional<std::string> bundleValue(const std::string& key) const;
    // The program file's modification time as "MM/dd HH:mm:ss" in local time, or "unknown".
    std::string executableBuildStamp() const;
    // "Build <short version> (<build>) • <stamp>", "unknown" for a missing value.
    std::string initialBuildVersionLabel() const;
    // "size=<bytes>,mtime=<seconds since 1970>", "unknown" or "unreadable".
    std::string executableFingerprint() const;
    std::filesystem::path bundlePath() const { return environment_.bundlePath; }

    std::filesystem::path applicationDirectory() const;
    // ORDAX_REPO_ROOT/Docs/profiles when that variable is set and not empty,
    // else ./Docs/profiles when a "Docs" item exists in the working directory,
    // else profiles in the application folder. Creates nothing.
    std::filesystem::path defaultProfilesBaseDirectory() const;
    // The capture database in the application folder, which is created when missing.
    std::filesystem::path defaultDatabasePath() const;

    // Removes, once for build 343, the capture database files of earlier builds.
    // The marker is written only after every present file went away, so a partial
    // reset is tried again at the next launch. A capture database that holds a run
    // not yet exported, or that cannot be read, puts the whole reset off: nothing
    // is removed and the marker stays unwritten, so that the launch exports those
    // runs first and a later launch, finding them exported, resets.
    OneTimeStorageResetResult applyOneTimeStorageResetIfNeeded(QSettings& settings) const;

    // The files the reset removes from the application folder, in order.
    static std::vector<std::string> resetCandidateFileNames();

    static std::string fanBackendLabel(const FanController& controller);
    // Asks the helper behind the controller for its version: blocks until it
    // answers, so call it off the main thread. "unavailable" when the helper
    // does not answer, "n/a" for a controller without a helper.
    static std::string resolveHelperVersion(FanController& controller);

    // Whole minutes and seconds, "%02d:%02d"; minutes may have more digits.
    // Negative and non-finite durations count as 0.
    static std::string formatDuration(double seconds);
    // The time as "yyyyMMdd-HHmmss" in UTC: the name asked for a run's export
    // folder. The profiling service creates that folder afresh and, when the name
    // is taken by an export of the same second, appends "-2", "-3", ….
    static std::string profileTimestampFolderName(Date now);

  private:
    AppBuildEnvironment environment_;
};

}  // namespace ordax
