/*
 * Checks the CSV made from sample rows, both as text and as a file on disk. Rows come from row(),
 * get a few fields changed and go through SamplesCSV::text(); the result is searched directly or
 * parsed back by readRFC4180() and held against the header and cell values of SampleTableSchema.
 * The file tests then take text() as their reference, so a fault in text() itself shows up in the
 * earlier tests and not in them.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "profiling/SamplesCSV.hpp"
#include "store/SampleTableSchema.hpp"
#include "support/FileText.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

using test::readFile;

using Records = std::vector<std::vector<std::string>>;

// A reader of RFC 4180 text with LF line ends, strict about quoting: a quote
// may open a field only at its start and must be doubled inside it.
Records readRFC4180(const std::string& text) {
    Records records;
    std::vector<std::string> fields;
    std::string field;
    std::size_t i = 0;
    while (i < text.size()) {
        // The quoted branch reads up to the closing quote in one go, so commas and line feeds
        // inside are plain content. For example "a,""b" gives the field a,"b.
        if (text[i] == '"') {
            EXPECT_TRUE(field.empty()) << "a quote inside an unquoted field";
            ++i;
            while (true) {
                EXPECT_LT(i, text.size()) << "an unterminated quoted field";
                if (i >= text.size()) {
                    // EXPECT_LT records the failure but does not stop the function, so this return
                    // keeps the loop from reading past the end of the text. The unfinished record
                    // is dropped.
                    return records;
                }
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i++];
            }
            EXPECT_TRUE(i == text.size() || text[i] == ',' || text[i] == '\n')
                << "text after a closing quote";
            // Skips the increment at the bottom of the loop: i already stands on the comma or line
            // feed after the closing quote, and the next round must see it to end the field.
            continue;
        }
        if (text[i] == ',') {
            fields.push_back(std::move(field));
            // A moved-from string has an unspecified value, so it is cleared before the next field
            // is gathered.
            field.clear();
        } else if (text[i] == '\n') {
            fields.push_back(std::move(field));
            field.clear();
            records.push_back(std::move(fields));
            fields.clear();
        } else {
            EXPECT_NE(text[i], '"');
            field += text[i];
        }
        ++i;
    }
    // A record is stored when its line feed is met, so leftover fields here mean that the last
    // record is missing from the result.
    EXPECT_TRUE(fields.empty() && field.empty()) << "the last line has no line feed";
    return records;
}

// Fills a handful of fields and leaves the rest at their defaults, among them the probe text,
// which a test sets itself when it needs a cell that must be quoted.
PersistedSampleRow row(double ts) {
    PersistedSampleRow r;
    r.ts = ts;
    r.mode = "quietHybrid";
    r.controlAuthority = "system";
    r.cpuTemp = 71.25;
    r.systemThermalWarning = "normal";
    r.thermalState = "nominal";
    return r;
}

TEST(SamplesCSVTest, HeaderIsTheThirtySampleColumnsAndTheProbes) {
    const std::string text = SamplesCSV::text({});
    EXPECT_EQ(text, SampleTableSchema::csvHeader() + "\n") << "no rows: the header line only";
    const Records records = readRFC4180(text);
    ASSERT_EQ(records.size(), 1u);
    // Fatal on purpose, since the checks below index up to element 30, the last of 31.
    ASSERT_EQ(records[0].size(), 31u);
    for (std::size_t i = 0; i < SampleTableSchema::kColumnCount; ++i) {
        EXPECT_EQ(records[0][i], SampleTableSchema::columns[i].name);
    }
    EXPECT_EQ(records[0][30], "experimental_probes_json");
}

// The fraction is cut off, not rounded: 1774405473.9 gives second 33, where rounding would give
// 34.
TEST(SamplesCSVTest, TimeIsWrittenInWholeUTCSeconds) {
    const Records records = readRFC4180(SamplesCSV::text({row(1774405473.9)}));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1][0], "2026-03-25T02:24:33Z");
}

TEST(SamplesCSVTest, QuotesOnlyCellsWithACommaAQuoteOrALineFeed) {
    PersistedSampleRow r = row(1774405473);
    r.experimentalProbesJSON = R"({"gpuPowerZone":"a,b","rawPowerChannelsW":{}})";
    r.fansJSON = R"([{"fanID":0,"actualRPM":1200}])";
    r.thermalState = "carriage\rreturn";
    r.systemThermalWarning = "line\nfeed";
    const std::string text = SamplesCSV::text({r});

    // The expected cell has an outer pair of quotes and each inner quote doubled; the braces and
    // the colon pass through as they are.
    EXPECT_NE(text.find(R"("{""gpuPowerZone"":""a,b"",""rawPowerChannelsW"":{}}")"),
              std::string::npos)
        << text;
    // The commas on both sides are part of the search, so a quoted cell would not match.
    EXPECT_NE(text.find(",carriage\rreturn,"), std::string::npos) << "a lone CR is not quoted";
    EXPECT_NE(text.find(",\"line\nfeed\","), std::string::npos);
    EXPECT_NE(text.find(",,"), std::string::npos) << "absent limits give empty cells";

    const Records records = readRFC4180(text);
    ASSERT_EQ(records.size(), 2u) << "a quoted line feed keeps the record whole";
    std::vector<std::string> expected = SampleTableSchema::csvValues(r);
    // The time cell is set by hand, which keeps the comparison independent of how csvValues()
    // renders the timestamp.
    expected[0] = "2026-03-25T02:24:33Z";
    EXPECT_EQ(records[1], expected);
}

TEST(SamplesCSVTest, EveryCellReadsBackUnchanged) {
    std::vector<PersistedSampleRow> rows;
    for (int i = 0; i < 5; ++i) {
        PersistedSampleRow r = row(1774405473 + i);
        r.cpuSpeedLimit = 80.5 + i;
        r.cpuAvailableCPUs = 10 - i;
        r.performanceWarningCode = i;
        r.fan0RPM = 1200.5 * i;
        r.fansJSON = R"([{"fanID":0,"actualRPM":)" + std::to_string(1200 + i) + "}]";
        // Even rows carry a probe text and odd rows none, so filled and empty last cells
        // alternate. The raw string keeps its backslashes, so the cell mixes JSON escapes with
        // quotes that CSV must double.
        if (i % 2 == 0) {
            r.experimentalProbesJSON = R"({"gpuLostPerformanceReason":"say \"hi\""})";
        }
        rows.push_back(r);
    }
    const Records records = readRFC4180(SamplesCSV::text(rows));
    ASSERT_EQ(records.size(), rows.size() + 1);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::vector<std::string> expected = SampleTableSchema::csvValues(rows[i]);
        // Copied from the parsed record, so the time cell is not checked here; the tests above
        // cover it.
        expected[0] = records[i + 1][0];
        EXPECT_EQ(records[i + 1], expected) << i;
    }
}

// Long captures are written in parts made side by side: the parts must join
// in row order, each row exactly once.
TEST(SamplesCSVTest, LongCaptureKeepsEveryRowInOrder) {
    std::vector<PersistedSampleRow> rows;
    std::string expected = SampleTableSchema::csvHeader() + "\n";
    const std::size_t headerLength = expected.size();
    for (int i = 0; i < 9'001; ++i) {
        PersistedSampleRow r = row(1774405473 + i);
        // Together with the timestamp this makes each row different, so a swapped, lost or
        // repeated row changes the text.
        r.cpuTemp = i;
        rows.push_back(r);
        // A one-row text is the header line plus that row. Cutting headerLength characters, line
        // feed included, leaves the row alone, and the sum is the text as a strictly sequential
        // writer would make it.
        expected += SamplesCSV::text({r}).substr(headerLength);
    }
    EXPECT_EQ(SamplesCSV::text(rows), expected);
}

TEST(SamplesCSVTest, BytesThatAreNotUTF8AreReplaced) {
    PersistedSampleRow r = row(0);
    r.mode = std::string("bad\xff");
    // The byte 0xFF cannot occur in valid UTF-8. It must come out as U+FFFD, whose UTF-8 form is
    // EF BF BD, with the text before it kept.
    EXPECT_NE(SamplesCSV::text({r}).find("bad\xEF\xBF\xBD"), std::string::npos);
}

// A run of `count` rows whose probe texts are `probeBytes` long and need quoting.
std::vector<PersistedSampleRow> rowsWithProbeTexts(std::size_t count, std::size_t probeBytes) {
    std::vector<PersistedSampleRow> rows;
    for (std::size_t i = 0; i < count; ++i) {
        PersistedSampleRow r = row(1774405473.0 + static_cast<double>(i));
        // The filler alone is probeBytes long and the JSON around it adds eight characters. Its
        // four quotes are doubled and the cell gets an outer pair, so the cell takes probeBytes +
        // 14 bytes. The letter changes from row to row, which makes a misplaced piece visible.
        r.experimentalProbesJSON = "{\"k\":\"" + std::string(probeBytes, 'a' + i % 26) + "\"}";
        rows.push_back(std::move(r));
    }
    return rows;
}

// The file is written a piece at a time: a run spanning many pieces, and a row longer than a
// piece, must come out as the one-pass text, nothing lost or repeated at a piece's end.
TEST(SamplesCSVTest, WriteReplacesTheFileWithTheTextAndLeavesNothingBeside) {
    // In turn: the header alone, one short row, about 2.1 MB in many rows, and three rows of over
    // 600 KiB each.
    const std::vector<PersistedSampleRow> runs[] = {
        {},
        {row(1774405473)},
        rowsWithProbeTexts(1500, 1400),
        rowsWithProbeTexts(3, 600 * 1024),
    };
    for (const auto& rows : runs) {
        test::TemporaryDirectory folder;
        const auto path = folder / "samples.csv";
        // The temporary stream is closed at the end of this statement, so the old content is on
        // disk before write() runs.
        std::ofstream(path) << "old content that is longer than the new file\n";
        SamplesCSV::write(rows, path);

        EXPECT_EQ(readFile(path), SamplesCSV::text(rows)) << rows.size() << " rows";
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                                std::filesystem::directory_iterator()),
                  1)
            << "no temporary file stays";
    }
}

TEST(SamplesCSVTest, WriteIntoAMissingFolderFailsWithTheFileSystemError) {
    test::TemporaryDirectory folder;
    const auto path = folder / "missing" / "samples.csv";
    try {
        SamplesCSV::write({}, path);
        ADD_FAILURE() << "written into a missing folder";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        // The error must name the path the caller passed, not that of some intermediate file.
        EXPECT_EQ(error.path1(), path);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace ordax
