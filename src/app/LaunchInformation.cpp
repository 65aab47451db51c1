/*
 * Produces the text for a launch that asks for help or for the version, and prints nothing itself.
 * answer() picks between the two texts, and an absent result tells the caller that neither was
 * asked for.
 */
#include "app/LaunchInformation.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "app/AppBuildInfo.hpp"
#include "app/LaunchOptions.hpp"

namespace ordax {

std::optional<std::string> LaunchInformation::answer(const std::vector<std::string>& arguments,
                                                     const AppBuildInfo& build) {
    // Only a whole argument counts, and the earliest match wins: the version flag followed by the
    // help flag gives the version text.
    const auto first = std::find_if(arguments.begin(), arguments.end(), [](const std::string& a) {
        return a == helpFlag || a == versionFlag;
    });
    if (first == arguments.end()) {
        return std::nullopt;
    }
    return *first == helpFlag ? helpText() : versionText(build);
}

std::string LaunchInformation::helpText() {
    // This list is kept by hand, so a new launch flag shows up in the help only once it has a row
    // here.
    const std::pair<const char*, const char*> flags[] = {
        {LaunchOptions::allowExternalControlFlag,
         "take set-mode and set-cooldown requests from other programs on the session bus"},
        {LaunchOptions::adaptiveRefreshFlag,
         "refresh the adaptive model after each capture and keep its rows"},
        {LaunchOptions::harnessSimulatedFansFlag, "drive simulated fans, not the machine's"},
        {LaunchOptions::xpcOnlyFansFlag, "drive the fans through the fan-control helper only"},
        {LaunchOptions::localOnlyFansFlag, "drive the fans through the SMC directly, no helper"},
        {LaunchOptions::hybridFansFlag,
         "through the helper; directly for good once the helper refuses a request or is too "
         "old, and hands the fans back directly when the helper does not answer"},
        {helpFlag, "print this text and exit"},
        {versionFlag, "print the version and build identity and exit"},
    };
    std::string text =
        "Usage: Ordax [flag...]\n"
        "A fan and thermal controller with a tray icon and a dashboard window.\n"
        "A flag counts only when written exactly as below; none takes a value.\n\n";
    for (const auto& [flag, meaning] : flags) {
        // Flags are padded to 39 characters so that the meanings line up; a longer flag is not cut
        // but pushes its meaning to the right.
        text += fmt::format("  {:<39} {}\n", flag, meaning);
    }
    return text;
}

std::string LaunchInformation::versionText(const AppBuildInfo& build) {
    // A missing bundle value becomes "unknown", so the text keeps its three lines.
    const std::string version = build.bundleValue("CFBundleShortVersionString").value_or("unknown");
    const std::string number = build.bundleValue("CFBundleVersion").value_or("unknown");
    return fmt::format("Ordax {} ({})\n{}\nexe {}\n", version, number,
                       build.initialBuildVersionLabel(), build.executableFingerprint());
}

}  // namespace ordax
