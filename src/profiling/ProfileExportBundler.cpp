#include "profiling/ProfileExportBundler.hpp"

#include "platform/child_process/ChildProcess.hpp"
#include "platform/file_sync/FileSync.hpp"

namespace ordax {

ProfileExportBundlerError ProfileExportBundlerError::missingDirectory(
    const std::filesystem::path& directory) {
    return {Kind::missingDirectory,
            "Profile export directory does not exist: " + directory.string()};
}

ProfileExportBundlerError ProfileExportBundlerError::bundlingFailed(std::int32_t status) {
    return {Kind::bundlingFailed,
            "Failed to package export bundle (exit " + std::to_string(status) + ")"};
}

ProfileExportBundlerError ProfileExportBundlerError::validationFailed(std::int32_t status) {
    return {Kind::validationFailed, "Packaged export bundle failed archive validation (exit " +
                                        std::to_string(status) + ")"};
}

ProfileExportBundlerError ProfileExportBundlerError::toolUnavailable() {
    return {Kind::toolUnavailable, "macOS zip tooling is unavailable"};
}

ProfileExportBundlerError ProfileExportBundlerError::unsafeFolderName(
    const std::filesystem::path& directory) {
    return {Kind::unsafeFolderName,
            "Profile export directory name must not begin with \"-\": " + directory.string()};
}

namespace ProfileExportBundler {

std::filesystem::path createBundle(const std::filesystem::path& directory, const Tools& tools) {
    std::error_code error;
    if (!std::filesystem::exists(directory, error)) {
        throw ProfileExportBundlerError::missingDirectory(directory);
    }
    // "profiles/run/" names the folder "run", as "profiles/run" does.
    const std::filesystem::path folder =
        directory.has_filename() ? directory : directory.parent_path();
    const std::string name = folder.filename().string();
    if (name.empty() || name.front() == '-' || name == "." || name == "..") {
        throw ProfileExportBundlerError::unsafeFolderName(directory);
    }
    const std::filesystem::path parent =
        folder.has_parent_path() ? folder.parent_path() : std::filesystem::path(".");
    const std::string archiveName = name + ".zip";
    const std::filesystem::path archive = parent / archiveName;

    if (std::filesystem::exists(std::filesystem::symlink_status(archive))) {
        std::filesystem::remove_all(archive);
    }
    if (!platform::isExecutableFile(tools.zip) || !platform::isExecutableFile(tools.unzip)) {
        throw ProfileExportBundlerError::toolUnavailable();
    }
    if (const std::int32_t status =
            platform::runToCompletion(tools.zip, {"-q", "-r", "-X", archiveName, name}, parent);
        status != 0) {
        throw ProfileExportBundlerError::bundlingFailed(status);
    }
    if (const std::int32_t status =
            platform::runToCompletion(tools.unzip, {"-tqq", archiveName}, parent);
        status != 0) {
        throw ProfileExportBundlerError::validationFailed(status);
    }
    // The zip tool renames its finished archive into place without syncing either; a
    // caller that goes on to delete the rows it holds needs it on the disk first.
    platform::syncFile(archive);
    platform::syncDirectory(parent);
    return archive;
}

}  // namespace ProfileExportBundler

}  // namespace ordax
