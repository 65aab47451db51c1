#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/BuildVersion.hpp"
#include "support/FanControlHelperProcess.hpp"
#include "support/ProgramRun.hpp"
#include "support/ScopedEnvironmentValue.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

// The helper runs as root. Asked for its help it used to start serving and create its run folder;
// any other argument was ignored the same way. Whatever the command line, a run that only answers
// it must leave the run folder uncreated.
TEST(HelperCommandLineTest, HelpAndVersionAnswerAndAnythingElseIsRefusedAndNothingStarts) {
    const struct {
        std::vector<std::string> arguments;
        int exitCode;
        std::string output;
        std::string errors;
    } cases[] = {
        {{"--version"}, 0, "OrdaxFanControlHelper " + versionWithBuild() + "\n", ""},
        {{"--bogus"},
         2,
         "",
         "OrdaxFanControlHelper: unexpected argument --bogus\n"
         "Usage: OrdaxFanControlHelper [--help | --version]\n"},
        {{"--version", "--now"},
         2,
         "",
         "OrdaxFanControlHelper: unexpected argument --now\n"
         "Usage: OrdaxFanControlHelper [--help | --version]\n"},
        {{""},
         2,
         "",
         "OrdaxFanControlHelper: unexpected argument \nUsage: OrdaxFanControlHelper [--help | "
         "--version]\n"},
    };
    test::TemporaryDirectory folder;
    const std::filesystem::path runFolder = folder / "run" / "ordax";
    const test::ScopedEnvironmentValue place("ORDAX_XPC_DIR", runFolder.string());
    for (const auto& c : cases) {
        const std::string name = c.arguments.front();
        const test::ProgramOutcome outcome =
            test::runProgram(test::FanControlHelperProcess::programPath(), c.arguments);
        EXPECT_EQ(outcome.exitCode, c.exitCode) << name;
        EXPECT_EQ(outcome.output, c.output) << name;
        EXPECT_EQ(outcome.errors, c.errors) << name;
        EXPECT_FALSE(std::filesystem::exists(folder / "run")) << name;
    }

    const test::ProgramOutcome help =
        test::runProgram(test::FanControlHelperProcess::programPath(), {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.output.rfind("Usage: OrdaxFanControlHelper [--help | --version]\n", 0), 0u)
        << help.output;
    EXPECT_NE(help.output.find("--version"), std::string::npos);
    EXPECT_TRUE(help.errors.empty()) << help.errors;
    EXPECT_FALSE(std::filesystem::exists(folder / "run"));
}

}  // namespace
}  // namespace ordax
