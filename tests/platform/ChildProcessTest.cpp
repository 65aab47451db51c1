#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/child_process/ChildProcess.hpp"
#include "platform/stop_signals/StopSignals.hpp"
#include "support/ReportingProgram.hpp"
#include "support/ScopedEnvironmentValue.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax::platform {
namespace {

TEST(ChildProcessTest, AnswersTheExitStatusOrTheSignalThatEndedTheProgram) {
    struct Case {
        const char* name;
        const char* program;
        std::vector<std::string> arguments;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"success", "/bin/true", {}, 0},
        {"failure", "/bin/false", {}, 1},
        {"own status", "/bin/sh", {"-c", "exit 7"}, 7},
        {"ended by a signal", "/bin/sh", {"-c", "kill -TERM $$"}, 15},
    };
    test::TemporaryDirectory folder;
    for (const Case& each : cases) {
        EXPECT_EQ(runToCompletion(each.program, each.arguments, folder.path()), each.expected)
            << each.name;
    }
}

// A program that takes its stop signals through a descriptor blocks them; a tool it starts (zip,
// unzip) must not inherit that mask, or a stop request would never end the tool.
TEST(ChildProcessTest, AProgramStartsWithNoSignalBlocked) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigset_t previous;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &previous), 0);
    test::TemporaryDirectory folder;
    const std::int32_t status =
        runToCompletion("/bin/sh", {"-c", "kill -TERM $$; exit 0"}, folder.path());
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(status, SIGTERM);
}

// An argument holding spaces, quotes or substitutions must reach the program as one word: nothing
// between us and it may read it as a command line.
TEST(ChildProcessTest, ArgumentsArriveWordForWordInTheWorkingFolder) {
    test::TemporaryDirectory folder;
    const std::string name = "a b;$(touch c)'\"*";
    ASSERT_EQ(runToCompletion("/usr/bin/touch", {name}, folder.path()), 0);
    EXPECT_TRUE(std::filesystem::exists(folder / name));
    EXPECT_FALSE(std::filesystem::exists(folder / "c"));
}

TEST(ChildProcessTest, AProgramThatCannotStartThrows) {
    test::TemporaryDirectory folder;
    EXPECT_THROW(runToCompletion(folder / "missing", {}, folder.path()), std::system_error);
    EXPECT_THROW(runToCompletion("/bin/true", {}, folder / "missing"), std::system_error);
}

// A program started to outlive the request (a folder opener) must begin with the stop signals
// that this process holds blocked for its descriptor, or ignores (as under nohup), back at their
// defaults, and must not linger as a zombie once it has ended.
TEST(ChildProcessTest, ADetachedProgramIsFoundOnThePathStartsCleanAndIsCollectedWhenItEnds) {
    test::TemporaryDirectory folder;
    test::ReportingProgram opener(folder.path(), "opener");
    const char* path = std::getenv("PATH");
    const test::ScopedEnvironmentValue onPath("PATH", (folder / "missing").string() + ":" +
                                                          folder.path().string() + ":" +
                                                          (path != nullptr ? path : ""));
    const std::string awkward = "file:///a%20b;$(touch c)'\"*";
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        struct sigaction previous {};
        ASSERT_EQ(sigaction(SIGHUP, &ignore, &previous), 0);
        const StopSignals stops;
        startDetached("opener", {awkward, "-second"});
        sigaction(SIGHUP, &previous, nullptr);
    }

    const auto report = opener.awaitReport(std::chrono::seconds(30));
    ASSERT_TRUE(report) << "the program never reported";
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        EXPECT_FALSE(test::ReportingProgram::holds(report->blockedSignals, signal)) << signal;
        EXPECT_FALSE(test::ReportingProgram::holds(report->ignoredSignals, signal)) << signal;
    }
    EXPECT_EQ(report->arguments, (std::vector<std::string>{awkward, "-second"}));
    EXPECT_FALSE(std::filesystem::exists(folder / "c"));
    EXPECT_EQ(report->session, report->process) << "not in a session of its own";
    EXPECT_TRUE(test::ReportingProgram::awaitCollected(report->process, std::chrono::seconds(30)))
        << "left behind as a zombie once it ended";
}

enum class Start { waitedFor, detached };

struct StopCase {
    const char* name;
    Start start;
    int signal;
};

// Failures of the run below, as the exit status of the process that ran it.
enum Outcome : int {
    survived = 0,
    noGroupOfItsOwn = 10,
    neverStarted,
    sharedOurGroup,
    endedBySignal,
    signalNotOurs,
};

// As Ordax runs a tool: stop signals taken over, a program started, and then the signal a
// terminal sends to the whole foreground group. Answers what became of the program. The program
// reports its process, group and session, waits for "go", then leaves "finished".
Outcome stopOurGroupWhileAProgramRuns(const StopCase& c, const std::filesystem::path& folder) {
    // A group of our own, so that the signal reaches neither the test runner nor its neighbours.
    if (::setpgid(0, 0) != 0) {
        return noGroupOfItsOwn;
    }
    const StopSignals stops;
    const std::filesystem::path program = folder / "program";
    std::ofstream(program) << "#!/bin/sh\n"
                           << "cd \"$(dirname \"$0\")\" || exit 1\n"
                           << "stat=$(cat /proc/$$/stat)\n"
                           << "set -- ${stat##*) }\n"
                           << "echo \"$$ $3 $4\" >started.part && mv started.part started\n"
                           << "while [ ! -e go ]; do sleep 0.01; done\n"
                           << ": >finished\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    std::future<std::int32_t> waited;
    if (c.start == Start::waitedFor) {
        waited =
            std::async(std::launch::async, [&] { return runToCompletion(program, {}, folder); });
    } else {
        startDetached(program.string(), {});
    }
    const auto appears = [&](const char* name) {
        for (int attempt = 0; attempt < 3000; ++attempt) {
            if (std::filesystem::exists(folder / name)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    if (!appears("started")) {
        return neverStarted;
    }
    pid_t process = 0;
    pid_t group = 0;
    pid_t session = 0;
    std::ifstream(folder / "started") >> process >> group >> session;

    ::kill(0, c.signal);
    // Taken at once: left waiting, it would end this process when the stop signals are given back.
    const int received = stops.wait();
    std::ofstream(folder / "go").close();
    const bool finished = c.start == Start::waitedFor ? waited.get() == 0 && appears("finished")
                                                      : appears("finished");
    if (group != process || session != process || group == ::getpgrp()) {
        return sharedOurGroup;
    }
    if (!finished) {
        return endedBySignal;
    }
    return received == c.signal ? survived : signalNotOurs;
}

class ChildProcessStopTest : public ::testing::TestWithParam<StopCase> {};

// Ctrl-C in a terminal sends SIGINT to the whole foreground group, and the hang-up at logout
// reaches it too. The zip Ordax was running got them as well and died half-way: the export was
// left without its archive (and, after a hang-up, with zip's temporary file beside it).
TEST_P(ChildProcessStopTest, AProgramInASessionOfItsOwnOutlivesAStopSignalToOurGroup) {
    // A process of its own for the run, whose group the signal is sent to.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const StopCase& c = GetParam();
    EXPECT_EXIT(
        {
            Outcome outcome = survived;
            {
                const test::TemporaryDirectory folder;
                outcome = stopOurGroupWhileAProgramRuns(c, folder.path());
            }
            std::fprintf(stderr, "outcome %d\n", static_cast<int>(outcome));
            std::_Exit(outcome);
        },
        ::testing::ExitedWithCode(survived), "");
}

INSTANTIATE_TEST_SUITE_P(WaitedForOrDetached, ChildProcessStopTest,
                         ::testing::Values(StopCase{"WaitedForInterrupt", Start::waitedFor, SIGINT},
                                           StopCase{"WaitedForHangUp", Start::waitedFor, SIGHUP},
                                           StopCase{"DetachedInterrupt", Start::detached, SIGINT},
                                           StopCase{"DetachedHangUp", Start::detached, SIGHUP}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                             return std::string(info.param.name);
                         });

// The terminal Ordax was started from, as a session leader has it, with "stty tostop": job
// control then stops a process of a background group that writes to it. A tool in a group of its
// own but in our session would be stopped for a warning, and waited for for ever. Answers the
// tool's status, or a number from 10 when the terminal could not be made.
int writeToOurTerminalWithTostop() {
    // A stopped tool would be waited for until the runner gave up: end sooner.
    ::alarm(30);
    if (::setsid() < 0) {
        return 10;
    }
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        return 11;
    }
    const int terminal = ::open(::ptsname(master), O_RDWR);
    termios modes{};
    if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0 ||
        ::tcgetattr(terminal, &modes) != 0) {
        return 12;
    }
    modes.c_lflag |= TOSTOP;
    if (::tcsetattr(terminal, TCSANOW, &modes) != 0 || ::dup2(terminal, 9) != 9) {
        return 13;
    }
    return runToCompletion("/bin/sh", {"-c", "echo 'zip warning: something' >&9"}, "/");
}

TEST(ChildProcessTest, AProgramWritingToOurTerminalIsNotStoppedByJobControl) {
    // A process of its own, which becomes a terminal's session leader.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(writeToOurTerminalWithTostop()), ::testing::ExitedWithCode(0), "");
}

TEST(ChildProcessTest, ADetachedProgramThatCannotStartThrows) {
    test::TemporaryDirectory folder;
    std::ofstream(folder / "plain") << "text";
    const test::ScopedEnvironmentValue onPath("PATH", folder.path().string());
    for (const std::string& program :
         {std::string("absent"), std::string("plain"), (folder / "absent").string()}) {
        EXPECT_THROW(startDetached(program, {}), std::system_error) << program;
    }
}

TEST(ChildProcessTest, OnlyRegularFilesThatMayRunAreExecutable) {
    test::TemporaryDirectory folder;
    std::ofstream(folder / "plain") << "text";
    EXPECT_TRUE(isExecutableFile("/bin/true"));
    EXPECT_FALSE(isExecutableFile(folder / "plain"));
    EXPECT_FALSE(isExecutableFile(folder.path()));
    EXPECT_FALSE(isExecutableFile(folder / "missing"));
}

}  // namespace
}  // namespace ordax::platform
