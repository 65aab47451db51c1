/*
 * Describes the running build, chooses where profiles and the capture database are kept, and
 * clears old database files once for one particular build. What it knows of the process comes from
 * an AppBuildEnvironment, so a caller can supply other values than those of forThisProcess(). The
 * labels fall back to fixed words instead of failing. The reset first asks the database for
 * unexported runs, deletes only when there are none, and remembers full success in the settings;
 * its result then words the startup message.
 */
#include "app/AppBuildInfo.hpp"

#include <QCoreApplication>
#include <QSettings>
#include <QStandardPaths>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>
#include <typeinfo>

#include <fmt/format.h>

#include "app/CaptureDatabaseReads.hpp"
#include "fan_control_client/HybridFanController.hpp"
#include "fan_control_client/LocalFanController.hpp"
#include "fan_control_client/SimulatedFanController.hpp"
#include "fan_control_client/XPCFanController.hpp"
#include "platform/local_time/LocalTime.hpp"
#include "platform/process_info/ProcessInfo.hpp"
#include "platform/type_name/TypeName.hpp"
#include "shared/FailureText.hpp"
#include "shared/TextTrimming.hpp"

namespace ordax {

namespace fs = std::filesystem;

namespace {

// An empty list gives an empty text.
std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) {
            text += ", ";
        }
        text += part;
    }
    return text;
}

// The modification time in whole seconds since 1970, as the file system keeps it.
struct ExecutableAttributes {
    std::int64_t size = -1;
    // Empty when the size could be read but the time could not.
    std::optional<std::int64_t> modifiedSeconds;
};

// Gives nothing when the size cannot be read, as for a missing file or a folder. A failure to read
// the time alone still leaves the size usable.
std::optional<ExecutableAttributes> readAttributes(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) {
        return std::nullopt;
    }
    ExecutableAttributes attributes{static_cast<std::int64_t>(size), std::nullopt};
    const fs::file_time_type modified = fs::last_write_time(path, error);
    if (!error) {
        // floor rounds towards the past, also for times before 1970, where a plain cast would
        // round towards zero.
        attributes.modifiedSeconds =
            std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(modified))
                .time_since_epoch()
                .count();
    }
    return attributes;
}

// Keeps what follows the last "::", so "ordax::Example" becomes "Example"; a name without it stays
// whole.
std::string unqualifiedTypeName(const std::type_info& type) {
    std::string name = platform::readableTypeName(type);
    if (const auto colon = name.rfind("::"); colon != std::string::npos) {
        name.erase(0, colon + 2);
    }
    return name;
}

}  // namespace

AppBuildEnvironment AppBuildEnvironment::forThisProcess() {
    AppBuildEnvironment environment;
    environment.bundleInfo = {{"CFBundleShortVersionString", kShortVersion},
                              {"CFBundleVersion", kBuildNumber}};
    std::error_code error;
    // Without a known executable the path stays unset, and the build stamp and fingerprint read
    // "unknown".
    if (const std::optional<fs::path> executable = platform::executablePath()) {
        environment.executablePath = *executable;
        environment.bundlePath = executable->parent_path();
    }
    environment.applicationSupportDirectory =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString();
    // With the error argument a failure, such as a deleted working directory, gives an empty path
    // instead of an exception.
    environment.currentDirectory = fs::current_path(error);
    // A variable set to nothing comes back as an empty text, not as absent, so callers must test
    // for both.
    environment.environmentValue = [](const std::string& name) -> std::optional<std::string> {
        if (const char* value = std::getenv(name.c_str())) {
            return std::string(value);
        }
        return std::nullopt;
    };
    return environment;
}

// The order of the cases matters. A postponed reset also has applied unset, so both reasons for
// postponing are reported before the test that returns no message.
std::optional<std::string> OneTimeStorageResetResult::startupMessage() const {
    if (unreadableDatabase) {
        return "One-time storage reset for build " + build +
               " postponed: the capture database could not be read (" + *unreadableDatabase +
               "); it is kept.";
    }
    if (unexportedRunsKept > 0) {
        return "One-time storage reset for build " + build +
               " postponed: the capture database holds " + std::to_string(unexportedRunsKept) +
               (unexportedRunsKept == 1 ? " run not yet exported; it is"
                                        : " runs not yet exported; they are") +
               " exported first and the reset runs at a later launch.";
    }
    // The reset was not due at this launch, so there is nothing to tell.
    if (!applied) {
        return std::nullopt;
    }
    if (!failures.empty()) {
        return "One-time storage reset for build " + build +
               " was partial. Removed: " + joined(removedFiles) + ". Failed: " + joined(failures) +
               ".";
    }
    // The reset ran without failures but found no candidate file.
    if (removedFiles.empty()) {
        return "Applied one-time storage reset for build " + build +
               "; no existing capture DB files were present.";
    }
    return "Applied one-time storage reset for build " + build + ": removed " +
           joined(removedFiles) + ".";
}

AppBuildInfo::AppBuildInfo(AppBuildEnvironment environment)
    : environment_(std::move(environment)) {}

// A value of nothing but whitespace counts as missing, so callers need only one fallback for both.
std::optional<std::string> AppBuildInfo::bundleValue(const std::string& key) const {
    const auto found = environment_.bundleInfo.find(key);
    if (found == environment_.bundleInfo.end()) {
        return std::nullopt;
    }
    std::string value = trimmingWhitespaceAndNewlines(found->second);
    if (value.empty()) {
        return std::nullopt;
    }
    return value;
}

// Month, day and time of the executable's last modification in local time, without the year, for
// example "03/07 09:05:02".
std::string AppBuildInfo::executableBuildStamp() const {
    if (!environment_.executablePath) {
        return "unknown";
    }
    const auto attributes = readAttributes(*environment_.executablePath);
    if (!attributes || !attributes->modifiedSeconds) {
        return "unknown";
    }
    const std::optional<platform::LocalTimeFields> local =
        platform::localTimeFields(*attributes->modifiedSeconds);
    if (!local) {
        return "unknown";
    }
    // Digits only, so no locale changes the text.
    return fmt::format("{:02}/{:02} {:02}:{:02}:{:02}", local->month, local->day, local->hour,
                       local->minute, local->second);
}

// Each missing part becomes "unknown" on its own. Version 1.2 with build 34 starts the label with
// "Build 1.2 (34)".
std::string AppBuildInfo::initialBuildVersionLabel() const {
    return "Build " + bundleValue("CFBundleShortVersionString").value_or("unknown") + " (" +
           bundleValue("CFBundleVersion").value_or("unknown") + ") \u2022 " +
           executableBuildStamp();
}

// "unknown" means that no path is known, "unreadable" that the file's size could not be read.
std::string AppBuildInfo::executableFingerprint() const {
    if (!environment_.executablePath) {
        return "unknown";
    }
    const auto attributes = readAttributes(*environment_.executablePath);
    if (!attributes) {
        return "unreadable";
    }
    // A missing time is written as 0, so the size still tells builds apart: "size=1024,mtime=0".
    const std::int64_t mtime = attributes->modifiedSeconds.value_or(0);
    return fmt::format("size={},mtime={}", attributes->size, mtime);
}

fs::path AppBuildInfo::applicationDirectory() const {
    return environment_.applicationSupportDirectory / applicationFolderName;
}

// Tries three places in turn: the repository root named by the environment, a "Docs" entry in the
// current directory, then the application's own folder. The chosen folder is not created here.
fs::path AppBuildInfo::defaultProfilesBaseDirectory() const {
    // The lookup function may be unset, and calling an empty std::function throws.
    if (environment_.environmentValue) {
        if (const auto root = environment_.environmentValue(repositoryRootVariable);
            root && !root->empty()) {
            return fs::path(*root) / "Docs" / "profiles";
        }
    }
    std::error_code error;
    const fs::path docs = environment_.currentDirectory / "Docs";
    // symlink_status does not follow links, so a "Docs" link counts even when its target is gone.
    if (fs::exists(fs::symlink_status(docs, error))) {
        return docs / "profiles";
    }
    return applicationDirectory() / "profiles";
}

// Creates the application folder as a side effect, since a database file cannot be created in a
// folder that does not exist. The path is returned even when that fails.
fs::path AppBuildInfo::defaultDatabasePath() const {
    std::error_code ignored;
    fs::create_directories(applicationDirectory(), ignored);
    return applicationDirectory() / databaseFileName;
}

std::vector<std::string> AppBuildInfo::resetCandidateFileNames() {
    // SQLite keeps "-wal" and "-shm" files beside a database in write-ahead mode; they belong to
    // it and must go with it.
    const std::string database = databaseFileName;
    return {database,           database + "-wal",  database + "-shm",   "ordax.db",
            "ordax.sqlite3",    "profiling.sqlite", "runtime-events.db", "runtime_events.db",
            "telemetry.sqlite", "velquist.db"};
}

// Leaves early, with applied unset, when the build is another one, when the marker shows the work
// done, or when captures would be lost. Only past these three checks is a file deleted.
OneTimeStorageResetResult AppBuildInfo::applyOneTimeStorageResetIfNeeded(
    QSettings& settings) const {
    OneTimeStorageResetResult result;
    result.build = resetBuild;
    // A missing build number compares unequal, so an unidentified build never resets anything.
    if (bundleValue("CFBundleVersion") != std::optional<std::string>(resetBuild)) {
        return result;
    }
    const QVariant marker = settings.value(resetMarkerKey);
    if (marker.isValid() && marker.toString() == QString::fromLatin1(resetBuild)) {
        return result;
    }

    const fs::path folder = applicationDirectory();
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    // Removing one's settings must not cost one's captures: whatever the
    // database holds that is not yet in an export is exported first.
    try {
        // Must come before the deletions, as the database is itself the first candidate. If the
        // question throws, the failure text is kept and nothing is removed.
        result.unexportedRunsKept = CaptureDatabaseReads::unexportedRuns(folder / databaseFileName);
    } catch (...) {
        result.unreadableDatabase = currentFailureText();
    }
    // Returns without writing the marker, so a later launch of this build asks again.
    if (result.postponed()) {
        return result;
    }
    for (const auto& name : resetCandidateFileNames()) {
        const fs::path file = folder / name;
        std::error_code statusError;
        // Looks at the entry itself, so a dangling link is found too; remove() then deletes the
        // link and not its target.
        if (!fs::exists(fs::symlink_status(file, statusError))) {
            continue;
        }
        std::error_code removeError;
        // remove() deletes a file or an empty folder: whatever else stands under a
        // candidate's name is reported, never swept away with its contents.
        if (fs::remove(file, removeError) && !removeError) {
            result.removedFiles.push_back(name);
        } else {
            // One failure does not stop the loop; the remaining candidates are still tried.
            result.failures.push_back(name + ": " + removeError.message());
        }
    }
    // The marker is written only after full success. After a partial reset the next launch tries
    // again, and files already removed are simply skipped.
    if (result.failures.empty()) {
        settings.setValue(resetMarkerKey, QString::fromLatin1(resetBuild));
        settings.sync();
    }
    // Set after a partial or empty reset as well; startupMessage() tells these apart by the two
    // lists.
    result.applied = true;
    return result;
}

// Known controllers get fixed short labels. Any other is named by its own class, since typeid on a
// reference to a polymorphic object gives the type of the actual object.
std::string AppBuildInfo::fanBackendLabel(const FanController& controller) {
    if (dynamic_cast<const XPCFanController*>(&controller) != nullptr) {
        return "xpc";
    }
    if (dynamic_cast<const HybridFanController*>(&controller) != nullptr) {
        return "hybrid";
    }
    if (dynamic_cast<const LocalFanController*>(&controller) != nullptr) {
        return "local";
    }
    if (dynamic_cast<const SimulatedFanController*>(&controller) != nullptr) {
        return "simulated";
    }
    return unqualifiedTypeName(typeid(controller));
}

// "n/a" means that this kind of controller is not asked for a helper version, "unavailable" that
// it was asked and gave none.
std::string AppBuildInfo::resolveHelperVersion(FanController& controller) {
    std::optional<std::string> version;
    if (auto* helper = dynamic_cast<XPCFanController*>(&controller)) {
        version = helper->helperVersion();
    } else if (auto* hybrid = dynamic_cast<HybridFanController*>(&controller)) {
        version = hybrid->helperVersion();
    } else {
        return "n/a";
    }
    return version.value_or("unavailable");
}

std::string AppBuildInfo::formatDuration(double seconds) {
    // Elapsed times are finite; anything else reads as no time at all. The cap
    // keeps the conversion defined for absurd values.
    const double whole = std::isfinite(seconds) && seconds > 0 ? std::trunc(seconds) : 0.0;
    const auto total = static_cast<std::int64_t>(std::min(whole, 9.0e15));
    // Minutes are not carried into hours: 75.9 seconds gives "01:15" and 3725 gives "62:05".
    // Negative and non-finite values give "00:00".
    return fmt::format("{:02}:{:02}", total / 60, total % 60);
}

// Names a folder by the UTC time, so neither the time zone nor a clock change affects it. The
// fixed-width fields, largest unit first, make the names of four-digit years sort by time:
// 1700000000 gives "20231114-221320".
std::string AppBuildInfo::profileTimestampFolderName(Date now) {
    namespace chrono = std::chrono;
    const chrono::sys_seconds seconds{
        chrono::seconds(static_cast<std::int64_t>(std::floor(unixSeconds(now))))};
    // Splits the moment at midnight UTC: the whole days give the date, and the rest, 80000 seconds
    // in the example above, gives 22:13:20.
    const chrono::sys_days day = chrono::floor<chrono::days>(seconds);
    const chrono::year_month_day date{day};
    const chrono::hh_mm_ss time{seconds - day};
    return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

}  // namespace ordax
