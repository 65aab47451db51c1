#include "profiling/SamplesCSV.hpp"

#include <algorithm>
#include <future>
#include <span>

#include "profiling/AtomicFile.hpp"
#include "profiling/Iso8601.hpp"
#include "shared/TextTrimming.hpp"
#include "store/SampleTableSchema.hpp"

namespace ordax::SamplesCSV {

namespace {

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void appendCell(std::string& line, std::string_view cell) {
    if (cell.find_first_of(",\"\n") == std::string_view::npos) {
        line += cell;
        return;
    }
    line += '"';
    std::size_t start = 0;
    for (std::size_t quote = cell.find('"'); quote != std::string_view::npos;
         quote = cell.find('"', start)) {
        line.append(cell.substr(start, quote + 1 - start));
        line += '"';
        start = quote + 1;
    }
    line.append(cell.substr(start));
    line += '"';
}

void appendLines(std::string& csv, std::span<const PersistedSampleRow> rows) {
    for (const auto& row : rows) {
        std::vector<std::string> cells = SampleTableSchema::csvValues(row);
        cells.front() = Iso8601::wholeSeconds(row.ts);
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i > 0) {
                csv += ',';
            }
            // Stored texts may hold bytes that are not UTF-8; the file is UTF-8 throughout.
            appendCell(csv, isASCII(cells[i]) ? cells[i] : repairedUTF8(cells[i]));
        }
        csv += '\n';
    }
}

}  // namespace

std::string text(const std::vector<PersistedSampleRow>& rows) {
    // A long capture's lines are made in a few parts at once and joined in order.
    constexpr std::size_t kRowsPerPart = 4096;
    constexpr std::size_t kMostParts = 4;
    const std::size_t parts = std::clamp<std::size_t>(rows.size() / kRowsPerPart, 1, kMostParts);
    const std::span<const PersistedSampleRow> all(rows);
    std::vector<std::future<std::string>> later;
    for (std::size_t part = 1; part < parts; ++part) {
        const auto first = all.size() * part / parts;
        const auto last = all.size() * (part + 1) / parts;
        later.push_back(std::async(std::launch::async, [lines = all.subspan(first, last - first)] {
            std::string text;
            appendLines(text, lines);
            return text;
        }));
    }
    std::string csv = SampleTableSchema::csvHeader();
    csv += '\n';
    appendLines(csv, all.first(all.size() / parts));
    for (auto& part : later) {
        csv += part.get();
    }
    return csv;
}

void write(const std::vector<PersistedSampleRow>& rows, const std::filesystem::path& path) {
    AtomicFile::write(path, text(rows));
}

}  // namespace ordax::SamplesCSV
