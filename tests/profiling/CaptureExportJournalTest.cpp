#include "profiling/CaptureExportJournal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/FileText.hpp"
#include "support/OtherUser.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

namespace fs = std::filesystem;

// Exit codes of the check below, one per way it can go wrong.
enum Outcome : int {
    reported = 0,
    entryReadAnyway = 10,
    entryNotNamed = 11,
    folderNotNamed = 12,
};

// What a user for whom permissions bind finds in a journal whose entry, or
// whose folder, it may not read: each is named, not passed over.
int scanUnreadableJournals(const fs::path& at) {
    CaptureExportJournal entryLocked(at / "entry-locked");
    entryLocked.record({5, true, std::nullopt, {}});
    fs::permissions(entryLocked.entryPath(5), fs::perms::none);
    const CaptureExportJournalScan entry = entryLocked.scan();
    if (!entry.entries.empty()) {
        return entryReadAnyway;
    }
    if (entry.unreadable.size() != 1 || entry.unreadable[0].path != entryLocked.entryPath(5) ||
        entry.unreadable[0].runID != 5) {
        return entryNotNamed;
    }

    CaptureExportJournal folderLocked(at / "folder-locked");
    folderLocked.record({6, true, std::nullopt, {}});
    fs::permissions(folderLocked.folder(), fs::perms::owner_write | fs::perms::owner_exec);
    const CaptureExportJournalScan folder = folderLocked.scan();
    if (folder.unreadable.size() != 1 || folder.unreadable[0].path != folderLocked.folder() ||
        folder.unreadable[0].runID) {
        return folderNotNamed;
    }
    return reported;
}

TEST(CaptureExportJournalTest, AnEntryOrAFolderThatCannotBeReadIsReportedByName) {
    test::TemporaryDirectory folder;
    // Whoever runs the check below writes here.
    fs::permissions(folder.path(), fs::perms::all);
    if (::geteuid() != 0) {
        EXPECT_EQ(scanUnreadableJournals(folder.path()), reported);
        return;
    }
    // Permissions do not bind the superuser: the check runs as nobody.
    const auto outcome = test::runAsNobody([&] { return scanUnreadableJournals(folder.path()); });
    if (!outcome || !outcome->ranAsNobody) {
        GTEST_SKIP() << "cannot run as another user here";
    }
    EXPECT_EQ(outcome->exitCode, reported);
    std::error_code ignored;
    fs::permissions(folder / "folder-locked", fs::perms::owner_all, ignored);
}

TEST(CaptureExportJournalTest, AnEntryKeepsTheFolderAndFilesItWasRecordedWith) {
    test::TemporaryDirectory folder;
    CaptureExportJournal journal(folder / "pending");
    const PendingCaptureExport entry{
        9, false, folder / "20260101-000000", {{"samples.csv", 12345}, {"summary.md", 678}}};
    journal.record(entry);
    EXPECT_EQ(journal.find(9), entry);
    EXPECT_EQ(journal.scan().entries, std::vector<PendingCaptureExport>{entry});

    // An entry whose text names another run is not this run's entry.
    std::ofstream(journal.entryPath(10)) << R"({"packageBundle":true,"runID":11})";
    EXPECT_FALSE(journal.find(10));
    const auto unreadable = journal.scan().unreadable;
    ASSERT_EQ(unreadable.size(), 1U);
    EXPECT_EQ(unreadable[0].runID, 10);
    // Names that are not entries are not read at all.
    std::ofstream(folder / "pending" / "notes.txt") << "hello";
    std::ofstream(folder / "pending" / "run-x.json") << "{}";
    EXPECT_EQ(journal.scan().unreadable.size(), 1U);
}

// The files an entry lists are checked inside the folder it names, before
// that folder is trusted as the run's export: a name that climbs out of it
// ("../../x") had a file elsewhere stand in for one of the export's.
TEST(CaptureExportJournalTest, AnEntryListingAnythingButPlainFileNamesDoesNotRead) {
    test::TemporaryDirectory folder;
    CaptureExportJournal journal(folder / "pending");
    for (const std::string name :
         {"../../x", "../samples.csv", "sub/samples.csv", "/etc/passwd", "..", ".", ""}) {
        journal.record({4, true, folder / "20260101-000000", {{"model.json", 2}, {name, 9}}});
        EXPECT_FALSE(journal.find(4)) << name;
        const CaptureExportJournalScan found = journal.scan();
        EXPECT_TRUE(found.entries.empty()) << name;
        ASSERT_EQ(found.unreadable.size(), 1U) << name;
        EXPECT_EQ(found.unreadable[0].cause, "not a capture export journal entry") << name;
    }
    journal.record({4, true, folder / "20260101-000000", {{".hidden.md", 2}, {"a b.csv", 9}}});
    EXPECT_TRUE(journal.find(4)) << "names without a separator are plain names";
}

// An entry cut short at any byte, or bytes of any kind, reads as an entry or
// as unreadable; nothing escapes the scan and nothing else is made of it.
TEST(CaptureExportJournalTest, EveryTruncationAndRandomBytesReadAsAnEntryOrAsUnreadable) {
    test::TemporaryDirectory folder;
    CaptureExportJournal journal(folder / "pending");
    journal.record({3, true, folder / "20260101-000000", {{"samples.csv", 99}}});
    const std::string whole = test::readFile(journal.entryPath(3));
    std::vector<std::string> texts;
    for (std::size_t length = 0; length < whole.size(); ++length) {
        texts.push_back(whole.substr(0, length));
    }
    std::mt19937 random(65);
    for (int trial = 0; trial < 300; ++trial) {
        std::string bytes(random() % 200, '\0');
        for (char& byte : bytes) {
            byte = static_cast<char>(random() % 256);
        }
        texts.push_back(std::move(bytes));
    }
    for (const std::string& text : texts) {
        std::ofstream(journal.entryPath(3), std::ios::binary | std::ios::trunc) << text;
        CaptureExportJournalScan found;
        ASSERT_NO_THROW(found = journal.scan()) << text;
        ASSERT_EQ(found.entries.size() + found.unreadable.size(), 1U) << text;
        EXPECT_TRUE(found.entries.empty()) << "not a whole entry: " << text;
    }
}

}  // namespace
}  // namespace ordax
