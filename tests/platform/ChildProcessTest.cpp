#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <pthread.h>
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
// defaults, and must not stay this process's child.
TEST(ChildProcessTest, ADetachedProgramIsFoundOnThePathStartsWithNoSignalBlockedAndIsNotOurs) {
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
    EXPECT_NE(report->parent, ::getpid());
    EXPECT_EQ(report->arguments, (std::vector<std::string>{awkward, "-second"}));
    EXPECT_FALSE(std::filesystem::exists(folder / "c"));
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
