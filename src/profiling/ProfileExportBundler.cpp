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

namespace {

// zip writes the archive under a temporary name of its own ("zi" and six characters) and renames
// it once complete. A zip that is killed leaves that file behind; beside the exports nothing would
// ever remove it. So the temporary goes into a hidden folder kept for this archive, which is gone
// again once zip has ended, whatever its outcome. One left by a process killed together with its
// zip is removed at the next packing of the same folder.
class ZipScratchFolder {
  public:
    ZipScratchFolder(const std::filesystem::path& parent, const std::string& archiveName)
        : name_("." + archiveName + ".partial"), path_(parent / name_) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directory(path_);
    }
    ~ZipScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ZipScratchFolder(const ZipScratchFolder&) = delete;
    ZipScratchFolder& operator=(const ZipScratchFolder&) = delete;

    // Relative to the parent folder, zip's working folder.
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    std::filesystem::path path_;
};

}  // namespace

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
    {
        const ZipScratchFolder scratch(parent, archiveName);
        if (const std::int32_t status = platform::runToCompletion(
                tools.zip, {"-q", "-r", "-X", "-b", scratch.name(), archiveName, name}, parent);
            status != 0) {
            throw ProfileExportBundlerError::bundlingFailed(status);
        }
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
