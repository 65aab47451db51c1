#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "shared/Error.hpp"

namespace ordax {

class ProfileExportBundlerError : public Error {
  public:
    enum class Kind {
        missingDirectory,
        bundlingFailed,
        validationFailed,
        toolUnavailable,
        unsafeFolderName
    };

    static ProfileExportBundlerError missingDirectory(const std::filesystem::path& directory);
    static ProfileExportBundlerError bundlingFailed(std::int32_t status);
    static ProfileExportBundlerError validationFailed(std::int32_t status);
    static ProfileExportBundlerError toolUnavailable();
    // A folder name that begins with "-" would reach the tools as an option.
    static ProfileExportBundlerError unsafeFolderName(const std::filesystem::path& directory);

    Kind kind() const { return kind_; }

  private:
    ProfileExportBundlerError(Kind kind, const std::string& text) : Error(text), kind_(kind) {}

    Kind kind_;
};

// Packs an export folder into "<name>.zip" beside it with the system's zip
// tool, then has unzip test the archive. The tools run as child processes with
// an argument vector and the parent folder as their working folder, never
// through a shell; the caller waits for both.
namespace ProfileExportBundler {

struct Tools {
    std::filesystem::path zip = "/usr/bin/zip";
    std::filesystem::path unzip = "/usr/bin/unzip";
};

// Answers the archive's path once the archive and its folder are synced; every
// entry in it lies under "<name>/". An archive of that name left from before is
// removed first. Fails with ProfileExportBundlerError, with the file system's
// error when the old archive cannot be removed or the sync fails, or with
// std::system_error when a tool cannot be started. A failed test leaves the
// archive; zip's own temporary file never outlasts the call, even when zip is
// killed. The folder is never changed.
std::filesystem::path createBundle(const std::filesystem::path& directory, const Tools& tools = {});

}  // namespace ProfileExportBundler

}  // namespace ordax
