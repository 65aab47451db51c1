#pragma once

#include <string>

namespace ordax {

// The one version of every program built here, written once in the top-level CMakeLists.txt:
// the short version (the project's) and the build number, shown together as "1.4 (343)".
inline constexpr const char* kShortVersion = ORDAX_VERSION;
inline constexpr const char* kBuildNumber = ORDAX_BUILD_NUMBER;

// "<short version> (<build number>)".
inline std::string versionWithBuild() {
    return std::string(kShortVersion) + " (" + kBuildNumber + ")";
}

}  // namespace ordax
