#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "profiling/ProfilingRecords.hpp"
#include "shared/Date.hpp"

namespace ordax {

// The two reads of the capture database that the application makes of its own,
// outside the profiling service: before anything opens it at launch, and when a
// capture left running by an earlier process is closed.
namespace CaptureDatabaseReads {

// How many runs of the database at `database` still wait for their export: runs
// that are open, and ended runs not noted as exported. A database from before
// runs were noted as exported counts its ended runs as exported, as the schema's
// upgrade does. 0 when the file or its runs table does not exist; throws
// SQLiteError when the file cannot be read.
std::size_t unexportedRuns(const std::filesystem::path& database);

// The time of the newest sample stored at or after the run's start; absent when
// there is none. Throws SQLiteError when the samples cannot be read.
std::optional<Date> lastSampleAt(const std::filesystem::path& database,
                                 const ProfilingRunRecord& run);

}  // namespace CaptureDatabaseReads

}  // namespace ordax
