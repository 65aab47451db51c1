#include "platform/child_process/ChildProcess.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>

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

// Every program starts in a session of its own, and so in a process group of its own: what the
// terminal sends to our group (Ctrl-C, the hang-up at logout) is meant for this process, which
// stops in its own order, and must not end a tool half-way through an archive or close the folder
// window the user asked for. A session rather than only a group: a tool in a background group of
// our session would be stopped for writing a warning to the terminal (under "stty tostop"),
// and we would wait for it for ever; in a session of its own it has no controlling terminal.
// The caller may hold its stop signals blocked to read them from a descriptor, or ignore some; a
// program it starts must begin with none blocked and every signal at its default, or a stop
// request would never end it.
class SeparateSpawnAttributes {
  public:
    SeparateSpawnAttributes() {
        if (const int error = posix_spawnattr_init(&attributes_); error != 0) {
            throw std::system_error(error, std::generic_category(), "posix_spawnattr_init");
        }
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes_, &none);
        posix_spawnattr_setsigdefault(&attributes_, &all);
        posix_spawnattr_setflags(
            &attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    }
    ~SeparateSpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SeparateSpawnAttributes(const SeparateSpawnAttributes&) = delete;
    SeparateSpawnAttributes& operator=(const SeparateSpawnAttributes&) = delete;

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

    const SeparateSpawnAttributes attributes;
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
    std::string name = program;
    const std::vector<char*> argv = argumentVector(name, arguments);
    const SeparateSpawnAttributes attributes;
    // The program is our child until it ends, and one that nobody collects would stay behind as a
    // zombie for as long as we run; a thread of its own waits for it. The thread exists before
    // the program does, so that no program is ever started that nothing would collect. Should we
    // end first, the program passes to the system's reaper like any orphan.
    std::promise<pid_t> started;
    std::thread collector([spawned = started.get_future()]() mutable {
        try {
            if (const pid_t pid = spawned.get(); pid > 0) {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }
        } catch (...) {
            // Only a promise never kept throws here, and the value is always set; still, no
            // thread of ours may end the process.
        }
    });
    pid_t pid = 0;
    // A bare name is looked up in PATH.
    const int error =
        posix_spawnp(&pid, name.c_str(), nullptr, attributes.get(), argv.data(), environ);
    started.set_value(error == 0 ? pid : -1);
    collector.detach();
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "Could not start " + program);
    }
}

}  // namespace ordax::platform
