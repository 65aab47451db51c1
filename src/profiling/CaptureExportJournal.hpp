#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "profiling/ProfilingRecords.hpp"

namespace ordax {

// A capture that was stopped for export and whose finalisation has not ended.
struct PendingCaptureExport {
    std::int64_t runID = 0;
    bool packageBundle = false;
    // The export folder's final name, recorded just before the folder takes
    // it; the finalisation then resumes after the export instead of writing a
    // second one, once the folder proves to hold the whole export.
    std::optional<std::filesystem::path> exportFolder;
    // The files of that folder as they were written; empty in an entry an
    // earlier version wrote.
    std::vector<ExportedFile> files;

    bool operator==(const PendingCaptureExport&) const = default;
};

// An entry, or the journal's folder itself, that could not be read, and why.
struct UnreadableJournalItem {
    std::filesystem::path path;
    std::string cause;
    // The run the entry's name gives; absent for the folder.
    std::optional<std::int64_t> runID;

    bool operator==(const UnreadableJournalItem&) const = default;
};

// What the journal holds, as read at one moment.
struct CaptureExportJournalScan {
    // By run id.
    std::vector<PendingCaptureExport> entries;
    std::vector<UnreadableJournalItem> unreadable;
};

// Remembers, across a kill at any moment, which stopped captures still need
// their finalisation: one small file per run in a folder of its own, each
// written whole or not at all. An entry is recorded before the run is ended and
// removed once its export (and archive) is complete, so the next launch
// finishes what a killed or failed finalisation left. Writes throw
// std::filesystem::filesystem_error.
class CaptureExportJournal {
  public:
    explicit CaptureExportJournal(std::filesystem::path folder);

    // Replaces whatever stands under the entry's name, readable or not.
    void record(const PendingCaptureExport& entry);
    void remove(std::int64_t runID);
    // Removes the temporary files of entry writes that a kill cut short before
    // their rename. Only for a launch, before anything records an entry: a
    // write under way would lose its file.
    void removeInterruptedWrites();
    // The run's entry; absent when there is none or it cannot be read.
    std::optional<PendingCaptureExport> find(std::int64_t runID) const;
    // Every entry, and every entry that does not read (with the folder, when
    // it cannot be listed). A folder that does not exist holds nothing.
    CaptureExportJournalScan scan() const;
    std::vector<PendingCaptureExport> pending() const { return scan().entries; }

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path entryPath(std::int64_t runID) const;

  private:
    std::filesystem::path folder_;
};

}  // namespace ordax
