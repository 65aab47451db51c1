/*
 * Checks the command line's information answers on two levels. Most cases call LaunchInformation
 * directly, with a build made from chosen values, and compare its texts whole or line by line. The
 * last case starts the built program with each flag and expects the same help text and the
 * constants compiled into the build, so a correct text that the program fails to print is caught
 * too.
 */
#include "app/LaunchInformation.hpp"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <string>
#include <utility>
#include <vector>

#include "BuildPaths.hpp"
#include "app/AppBuildInfo.hpp"
#include "app/LaunchOptions.hpp"

namespace ordax {
namespace {

// The environment lookup finds nothing, so the two bundle entries are the only values given here
// and the test process's own variables cannot change the result.
AppBuildInfo buildOf(std::string version, std::string number) {
    AppBuildEnvironment environment;
    environment.bundleInfo = {{"CFBundleShortVersionString", std::move(version)},
                              {"CFBundleVersion", std::move(number)}};
    environment.environmentValue = [](const std::string&) { return std::nullopt; };
    return AppBuildInfo(environment);
}

// Only text ended by a newline counts as a line: "a\nb" gives just "a", and "a\n\n" gives "a" and
// an empty line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::string::size_type start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

TEST(LaunchInformationTest, OnlyAnExactHelpOrVersionAnswersAndTheFirstOfThemWins) {
    const AppBuildInfo build = buildOf("1.4", "343");
    const std::string help = LaunchInformation::helpText();
    const std::string version = LaunchInformation::versionText(build);
    // No value means that the launch goes on as usual. The harness case puts another flag first,
    // so the search must look past arguments that it does not answer.
    const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> cases = {
        {{}, std::nullopt},
        {{"--allow-external-control"}, std::nullopt},
        {{"--Help"}, std::nullopt},
        {{"--help=yes"}, std::nullopt},
        {{"-h"}, std::nullopt},
        {{"--version "}, std::nullopt},
        {{"-v"}, std::nullopt},
        {{"--help"}, help},
        {{"--harness-simulated-fans", "--version"}, version},
        {{"--version", "--help"}, version},
        {{"--help", "--version"}, help},
    };
    for (const auto& [arguments, expected] : cases) {
        EXPECT_EQ(LaunchInformation::answer(arguments, build), expected)
            << (arguments.empty() ? "no arguments" : arguments.front());
    }
}

TEST(LaunchInformationTest, HelpNamesEveryLaunchFlagOnALineOfItsOwn) {
    const std::vector<std::string> text = lines(LaunchInformation::helpText());
    for (const char* flag :
         {LaunchOptions::allowExternalControlFlag, LaunchOptions::harnessSimulatedFansFlag,
          LaunchOptions::xpcOnlyFansFlag, LaunchOptions::localOnlyFansFlag,
          LaunchOptions::hybridFansFlag, LaunchOptions::adaptiveRefreshFlag,
          LaunchInformation::helpFlag, LaunchInformation::versionFlag}) {
        int found = 0;
        for (const std::string& line : text) {
            // A match at position 0 ties the flag to the line's start after two spaces. The space
            // behind it keeps a flag from matching a longer one that begins with the same letters.
            found += line.rfind(std::string("  ") + flag + " ", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(found, 1) << flag;
    }
}

TEST(LaunchInformationTest, TheVersionNamesTheBuildAndAMissingValueIsUnknown) {
    EXPECT_EQ(lines(LaunchInformation::versionText(buildOf("1.4", "343"))).at(0),
              "Ordax 1.4 (343)");
    const std::vector<std::string> unknown =
        lines(LaunchInformation::versionText(buildOf("", "9")));
    EXPECT_EQ(unknown.at(0), "Ordax unknown (9)");
    // Compared only up to the bullet and its space; what follows is left open.
    EXPECT_EQ(unknown.at(1).rfind("Build unknown (9) \u2022 ", 0), 0u) << unknown.at(1);
}

// Both must work where no display exists: a terminal over ssh, a package's post-install check.
TEST(LaunchInformationTest, TheProgramAnswersBothWithoutADisplayAndExitsCleanly) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // QT_QPA_PLATFORM goes too: a platform set for the test run, such as offscreen, could let Qt
    // start without a display and hide a failure.
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        environment.remove(variable);
    }
    // Uses EXPECT throughout, because a fatal assertion cannot return from a lambda that gives
    // back a string.
    const auto run = [&](const QString& flag) {
        QProcess program;
        program.setProcessEnvironment(environment);
        program.start(test::ordaxProgram(), QStringList{flag});
        EXPECT_TRUE(program.waitForFinished(60'000)) << flag.toStdString();
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << flag.toStdString();
        EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
        return program.readAllStandardOutput().toStdString();
    };
    EXPECT_EQ(run("--help"), LaunchInformation::helpText());
    const std::vector<std::string> version = lines(run("--version"));
    // Fatal, since the checks below index three lines.
    ASSERT_EQ(version.size(), 3u);
    EXPECT_EQ(version[0], std::string("Ordax ") + kShortVersion + " (" + kBuildNumber + ")");
    EXPECT_EQ(version[1].rfind(std::string("Build ") + kShortVersion, 0), 0u) << version[1];
    EXPECT_EQ(version[2].rfind("exe size=", 0), 0u) << version[2];
}

}  // namespace
}  // namespace ordax
