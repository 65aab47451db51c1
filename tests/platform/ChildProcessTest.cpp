#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/child_process/ChildProcess.hpp"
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
