#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "store/PersistedSampleRow.hpp"

namespace ordax {

// samples.csv of an export folder: the samples table's header and cells, the
// time as an ISO 8601 UTC second, LF line ends including the last, UTF-8
// without a byte-order mark.
namespace SamplesCSV {

// The whole file. A cell holding a comma, a double quote or a line feed is
// quoted with its quotes doubled; any other cell is written as it is.
std::string text(const std::vector<PersistedSampleRow>& rows);

// Writes text(rows) to the path atomically, replacing a file of that name, a piece at a time
// rather than from the whole text.
void write(const std::vector<PersistedSampleRow>& rows, const std::filesystem::path& path);

}  // namespace SamplesCSV

}  // namespace ordax
