/*
 * Runs a program to its end and collects what it writes. The two output streams come back through
 * pipes that one poll loop drains until both have ended or the time is up, and the exit status is
 * collected after that. A run that could not be started gives the default outcome, with exit code
 * -1 and empty texts.
 */
#include "support/ProgramRun.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

extern char** environ;

namespace ordax::test {

ProgramOutcome runProgram(const std::string& program, const std::vector<std::string>& arguments,
                          std::chrono::milliseconds patience) {
    std::vector<std::string> words = {program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // argv points into the strings of words, so words must be complete before the first pointer is
    // taken.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    int out[2];
    int err[2];
    if (::pipe(out) != 0) {
        return {};
    }
    if (::pipe(err) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The write ends become the child's standard output and standard error, and the read ends,
    // which belong to the parent, are closed in it.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent must also give up its write ends below: while it held them, the pipes would not
    // reach end of file when the program ends.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);

    ProgramOutcome outcome;
    // Both streams are read as they come, so a program that fills one never waits on the other.
    std::array<pollfd, 2> streams{{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}}};
    std::array<std::string*, 2> into{&outcome.output, &outcome.errors};
    const auto deadline = std::chrono::steady_clock::now() + patience;
    int open = 2;
    while (open > 0) {
        // The time left is worked out anew on each round, so output does not extend the limit:
        // with 60 seconds of patience and output after 20, the next poll waits at most 40.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (spawned == 0) {
                ::kill(pid, SIGKILL);
            }
            break;
        }
        if (::poll(streams.data(), streams.size(), static_cast<int>(left.count())) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (std::size_t i = 0; i < streams.size(); ++i) {
            // poll() skips a negative descriptor, which is how a finished stream drops out. A
            // hang-up without data also sets revents, and the read below then returns 0 and closes
            // the stream.
            if (streams[i].fd < 0 || streams[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::read(streams[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                into[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                ::close(streams[i].fd);
                streams[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& stream : streams) {
        if (stream.fd >= 0) {
            ::close(stream.fd);
        }
    }
    if (spawned != 0) {
        return {};
    }
    int status = 0;
    // A program ended by a signal, such as the SIGKILL above, fails WIFEXITED and keeps the exit
    // code -1.
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        outcome.exitCode = WEXITSTATUS(status);
    }
    return outcome;
}

}  // namespace ordax::test
