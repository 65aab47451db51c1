#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "profiling/ProfilingRecords.hpp"

namespace ordax {

// What an export folder found on disk holds, judged before an interrupted
// finalisation reuses it instead of exporting the run again.
namespace RunExportFolder {

// Whether `folder` holds the whole export of run `runID`: every file of
// `written` at the size it was written (without that list, the files every
// export writes, none empty), and a summary that names this run. A folder of
// that name holding anything less, or another run's export, does not.
bool holdsExportOf(const std::filesystem::path& folder, std::int64_t runID,
                   const std::vector<ExportedFile>& written);

}  // namespace RunExportFolder

}  // namespace ordax
