#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace ordax {

// A capture that was stopped for export and whose finalisation has not ended.
struct PendingCaptureExport {
    std::int64_t runID = 0;
    bool packageBundle = false;
    // The complete export folder, once it stands under its final name; the
    // finalisation then resumes after the export instead of writing a second one.
    std::optional<std::filesystem::path> exportFolder;

    bool operator==(const PendingCaptureExport&) const = default;
};

// Remembers, across a kill at any moment, which stopped captures still need
// their finalisation: one small file per run in a folder of its own, each
// written whole or not at all. An entry is recorded before the run is ended and
// removed when its finalisation has ended, so the next launch finishes what a
// killed process left. Writes throw std::filesystem::filesystem_error.
class CaptureExportJournal {
  public:
    explicit CaptureExportJournal(std::filesystem::path folder);

    void record(const PendingCaptureExport& entry);
    void remove(std::int64_t runID);
    std::optional<PendingCaptureExport> find(std::int64_t runID) const;
    // Every entry, by run id; an entry that no longer reads is passed over.
    std::vector<PendingCaptureExport> pending() const;

    const std::filesystem::path& folder() const { return folder_; }

  private:
    std::filesystem::path entryPath(std::int64_t runID) const;
    static std::optional<PendingCaptureExport> read(const std::filesystem::path& file);

    std::filesystem::path folder_;
};

}  // namespace ordax
