/*
 * Decides whether a folder already holds a run's complete export. File checks come first and cost
 * little; only when they pass is the summary read to confirm the run. The file queries use the
 * error_code overloads, so a file that cannot be examined counts as a mismatch and does not throw.
 */
#include "profiling/RunExportFolder.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "profiling/RunSummary.hpp"

namespace ordax::RunExportFolder {

namespace {

// A summary runs to a few kilobytes; one far larger is not a summary.
constexpr std::uintmax_t kLargestSummaryBytes = 16 * 1024 * 1024;

bool hasSize(const std::filesystem::path& file, std::uintmax_t size) {
    std::error_code error;
    // `error` is tested last because file_size sets it.
    return std::filesystem::is_regular_file(file, error) &&
           std::filesystem::file_size(file, error) == size && !error;
}

bool isNonEmptyFile(const std::filesystem::path& file) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    return !error && std::filesystem::is_regular_file(file, error) && size > 0;
}

bool summaryNames(const std::filesystem::path& summary, std::int64_t runID) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(summary, error);
    // Checked before reading, so at most about 16 MiB (16777216 bytes) is expected in memory.
    if (error || size > kLargestSummaryBytes) {
        return false;
    }
    std::ifstream in(summary, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The newlines on both sides demand a whole line, so run 1 cannot match inside the line of run
    // 12.
    return text.find("\n" + RunSummary::runIDLine(runID) + "\n") != std::string::npos;
}

}  // namespace

bool holdsExportOf(const std::filesystem::path& folder, std::int64_t runID,
                   const std::vector<ExportedFile>& written) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        return false;
    }
    const ProfilingExportArtifacts artifacts = ProfilingExportArtifacts::in(folder);
    if (written.empty()) {
        for (const auto* file : {&artifacts.samplesCSV, &artifacts.modelJSON,
                                 &artifacts.machineJSON, &artifacts.summaryMarkdown}) {
            if (!isNonEmptyFile(*file)) {
                return false;
            }
        }
    }
    // With an empty list this loop does nothing, and the check above stands in for it.
    for (const ExportedFile& file : written) {
        if (!hasSize(folder / file.name, file.size)) {
            return false;
        }
    }
    return summaryNames(artifacts.summaryMarkdown, runID);
}

}  // namespace ordax::RunExportFolder
