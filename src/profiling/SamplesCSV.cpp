#include "profiling/SamplesCSV.hpp"

#include "profiling/AtomicFile.hpp"
#include "profiling/Iso8601.hpp"
#include "shared/TextTrimming.hpp"
#include "store/SampleTableSchema.hpp"

namespace ordax::SamplesCSV {

namespace {

// Room for a row's numbers and short texts, and for the doubled quotes of its two JSON texts; a
// guess that only has to spare the text most of its regrowth.
constexpr std::size_t kRowTextAllowance = 320;

void appendQuoted(std::string& csv, std::string_view cell) {
    csv += '"';
    std::size_t start = 0;
    for (std::size_t quote = cell.find('"'); quote != std::string_view::npos;
         quote = cell.find('"', start)) {
        csv.append(cell.substr(start, quote + 1 - start));
        csv += '"';
        start = quote + 1;
    }
    csv.append(cell.substr(start));
    csv += '"';
}

void appendUnquotedOrQuoted(std::string& csv, std::string_view cell, bool quoted) {
    if (quoted) {
        appendQuoted(csv, cell);
    } else {
        csv += cell;
    }
}

void appendCell(std::string& csv, std::string_view cell) {
    // Branch-free over the whole cell, so the probe texts that make most of the file are
    // scanned many bytes at a time.
    unsigned char bits = 0;
    bool quoted = false;
    for (const char c : cell) {
        bits |= static_cast<unsigned char>(c);
        quoted |= (c == ',') | (c == '"') | (c == '\n');
    }
    if (bits < 0x80) {
        appendUnquotedOrQuoted(csv, cell, quoted);
        return;
    }
    // Stored texts may hold bytes that are not UTF-8; the file is UTF-8 throughout.
    const std::string repaired = repairedUTF8(cell);
    appendUnquotedOrQuoted(csv, repaired, repaired.find_first_of(",\"\n") != std::string::npos);
}

std::size_t expectedSize(const std::vector<PersistedSampleRow>& rows) {
    std::size_t size = SampleTableSchema::csvHeader().size() + 1;
    for (const auto& row : rows) {
        const std::size_t json =
            (row.fansJSON ? row.fansJSON->size() : 0) +
            (row.experimentalProbesJSON ? row.experimentalProbesJSON->size() : 0);
        size += kRowTextAllowance + json + json / 4;
    }
    return size;
}

// How much text the file is written in at a time: a long capture's file runs to tens of
// megabytes, and memory the process has not touched before costs more to fill than to write out.
constexpr std::size_t kPieceSize = std::size_t{256} * 1024;

// Appends the file's text to csv in one pass, handing csv to `full` whenever it holds a piece.
template <class Full>
void appendText(const std::vector<PersistedSampleRow>& rows, std::string& csv, Full full) {
    csv += SampleTableSchema::csvHeader();
    csv += '\n';
    for (const auto& row : rows) {
        bool first = true;
        SampleTableSchema::forEachCSVValue(row, [&](std::string_view cell) {
            if (first) {
                first = false;
                appendCell(csv, Iso8601::wholeSeconds(row.ts));
                return;
            }
            csv += ',';
            appendCell(csv, cell);
        });
        csv += '\n';
        if (csv.size() >= kPieceSize) {
            full(csv);
        }
    }
}

}  // namespace

std::string text(const std::vector<PersistedSampleRow>& rows) {
    // One buffer sized up front: every regrowth or join of parts copies all of it again.
    std::string csv;
    csv.reserve(expectedSize(rows));
    appendText(rows, csv, [](std::string&) {});
    return csv;
}

void write(const std::vector<PersistedSampleRow>& rows, const std::filesystem::path& path) {
    AtomicFile::write(path, [&rows](const AtomicFile::Sink& sink) {
        std::string piece;
        // A piece ends after the row that fills it; one long row is all it outgrows.
        piece.reserve(2 * kPieceSize);
        appendText(rows, piece, [&sink](std::string& csv) {
            sink(csv);
            csv.clear();
        });
        sink(piece);
    });
}

}  // namespace ordax::SamplesCSV
