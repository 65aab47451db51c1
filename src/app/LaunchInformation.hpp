#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ordax {

class AppBuildInfo;

// The two questions Ordax answers on its standard output without starting:
// "--help" lists the launch flags and "--version" names the version and build.
// Like the launch flags, each counts only when an argument equals it letter for
// letter; the first of the two in the argument list wins.
struct LaunchInformation {
    static constexpr const char* helpFlag = "--help";
    static constexpr const char* versionFlag = "--version";

    // The text to print and exit with, or absent when the application should run.
    static std::optional<std::string> answer(const std::vector<std::string>& arguments,
                                             const AppBuildInfo& build);

    // One line per launch flag, then the two flags above.
    static std::string helpText();
    // "Ordax <version> (<build>)", the build label with its stamp and the program's fingerprint.
    static std::string versionText(const AppBuildInfo& build);
};

}  // namespace ordax
