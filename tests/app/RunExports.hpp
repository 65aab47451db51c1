#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "profiling/RunSummary.hpp"
#include "support/FileText.hpp"

namespace ordax::test {

// The folders under `profiles` that hold an export of the run: those whose summary names it.
inline std::vector<std::filesystem::path> exportsOfRun(const std::filesystem::path& profiles,
                                                       std::int64_t runID) {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(profiles, error)) {
        if (item.is_directory() &&
            readFile(item.path() / "summary.md").find("\n" + RunSummary::runIDLine(runID) + "\n") !=
                std::string::npos) {
            found.push_back(item.path());
        }
    }
    return found;
}

}  // namespace ordax::test
