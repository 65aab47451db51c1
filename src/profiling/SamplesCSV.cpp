#include "profiling/SamplesCSV.hpp"

#include "profiling/AtomicFile.hpp"
#include "profiling/Iso8601.hpp"
#include "shared/TextTrimming.hpp"
#include "store/SampleTableSchema.hpp"

namespace ordax::SamplesCSV {

namespace {

void appendCell(std::string& line, std::string_view cell) {
    if (cell.find_first_of(",\"\n") == std::string_view::npos) {
        line += cell;
        return;
    }
    line += '"';
    for (char c : cell) {
        if (c == '"') {
            line += '"';
        }
        line += c;
    }
    line += '"';
}

}  // namespace

std::string text(const std::vector<PersistedSampleRow>& rows) {
    std::string csv = SampleTableSchema::csvHeader();
    csv += '\n';
    for (const auto& row : rows) {
        std::vector<std::string> cells = SampleTableSchema::csvValues(row);
        cells.front() = Iso8601::wholeSeconds(row.ts);
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i > 0) {
                csv += ',';
            }
            appendCell(csv, cells[i]);
        }
        csv += '\n';
    }
    // Stored texts may hold bytes that are not UTF-8; the file is UTF-8 throughout.
    return repairedUTF8(csv);
}

void write(const std::vector<PersistedSampleRow>& rows, const std::filesystem::path& path) {
    AtomicFile::write(path, text(rows));
}

}  // namespace ordax::SamplesCSV
