#include "platform/child_process/ChildProcess.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ordax::platform {

namespace {

// The argument vector posix_spawn reads: the program's name first, then the arguments, then null.
// It points into `name` and `arguments`, which must outlive it.
std::vector<char*> argumentVector(std::string& name, std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(name.data());
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// The caller may hold its stop signals blocked to read them from a descriptor; a program it
// starts must begin with none blocked and every signal at its default, or a stop would never end
// it.
class CleanSignalAttributes {
  public:
    CleanSignalAttributes() {
        if (const int error = posix_spawnattr_init(&attributes_); error != 0) {
            throw std::system_error(error, std::generic_category(), "posix_spawnattr_init");
        }
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes_, &none);
        posix_spawnattr_setsigdefault(&attributes_, &all);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~CleanSignalAttributes() { posix_spawnattr_destroy(&attributes_); }
    CleanSignalAttributes(const CleanSignalAttributes&) = delete;
    CleanSignalAttributes& operator=(const CleanSignalAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &attributes_; }

  private:
    posix_spawnattr_t attributes_;
};

int waitForExit(pid_t pid, const std::string& name) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "Could not wait for " + name);
        }
    }
    return status;
}

// A bare name is looked up in PATH the way a shell would, but here, before any process is forked:
// the forked side may only call what is safe after fork in a program with threads.
std::filesystem::path locate(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return program;
    }
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const std::size_t end = folders.find(':');
        const std::string_view folder = folders.substr(0, end);
        // An empty entry is the working folder, as in a shell.
        const std::filesystem::path candidate =
            std::filesystem::path(folder.empty() ? "." : std::string(folder)) / program;
        if (isExecutableFile(candidate)) {
            return candidate;
        }
        if (end == std::string_view::npos) {
            break;
        }
        folders.remove_prefix(end + 1);
    }
    throw std::system_error(ENOENT, std::generic_category(), "Could not start " + program);
}

}  // namespace

bool isExecutableFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

std::int32_t runToCompletion(const std::filesystem::path& program,
                             std::vector<std::string> arguments,
                             const std::filesystem::path& workingFolder) {
    std::string name = program.string();
    const std::vector<char*> argv = argumentVector(name, arguments);

    const CleanSignalAttributes attributes;
    posix_spawn_file_actions_t actions;
    if (const int error = posix_spawn_file_actions_init(&actions); error != 0) {
        throw std::system_error(error, std::generic_category(), "posix_spawn_file_actions_init");
    }
    pid_t pid = 0;
    int error = posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    if (error == 0) {
        error = posix_spawn(&pid, name.c_str(), &actions, attributes.get(), argv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "Could not start " + name);
    }
    const int status = waitForExit(pid, name);
    if (WIFSIGNALED(status)) {
        return WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

void startDetached(const std::string& program, std::vector<std::string> arguments) {
    std::string name = locate(program).string();
    const std::vector<char*> argv = argumentVector(name, arguments);
    const CleanSignalAttributes attributes;
    // A go-between starts the program and ends at once, so the program is nobody's child here:
    // it needs no reaping and may outlive us. The go-between's status carries the start's error.
    const pid_t between = ::fork();
    if (between < 0) {
        throw std::system_error(errno, std::generic_category(), "Could not start " + program);
    }
    if (between == 0) {
        pid_t pid = 0;
        const int error =
            posix_spawn(&pid, name.c_str(), nullptr, attributes.get(), argv.data(), environ);
        ::_exit(error);
    }
    const int status = waitForExit(between, program);
    const int error = WIFEXITED(status) ? WEXITSTATUS(status) : ECHILD;
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "Could not start " + program);
    }
}

}  // namespace ordax::platform
