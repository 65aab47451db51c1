#include "profiling/ProfileExportBundler.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

extern char** environ;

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

bool isExecutableFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// Runs the tool in the folder and waits for it; answers its exit status, or
// the number of the signal that ended it.
std::int32_t run(const std::filesystem::path& tool, std::vector<std::string> arguments,
                 const std::filesystem::path& workingFolder) {
    std::vector<char*> argv;
    std::string program = tool.string();
    argv.push_back(program.data());
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (const int error = posix_spawn_file_actions_init(&actions); error != 0) {
        throw std::system_error(error, std::generic_category(), "posix_spawn_file_actions_init");
    }
    pid_t pid = 0;
    int error = posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    if (error == 0) {
        error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "Could not start " + program);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(),
                                    "Could not wait for " + program);
        }
    }
    if (WIFSIGNALED(status)) {
        return WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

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
    if (!isExecutableFile(tools.zip) || !isExecutableFile(tools.unzip)) {
        throw ProfileExportBundlerError::toolUnavailable();
    }
    if (const std::int32_t status = run(tools.zip, {"-q", "-r", "-X", archiveName, name}, parent);
        status != 0) {
        throw ProfileExportBundlerError::bundlingFailed(status);
    }
    if (const std::int32_t status = run(tools.unzip, {"-tqq", archiveName}, parent); status != 0) {
        throw ProfileExportBundlerError::validationFailed(status);
    }
    return archive;
}

}  // namespace ProfileExportBundler

}  // namespace ordax
