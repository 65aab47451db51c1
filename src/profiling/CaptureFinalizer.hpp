#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "profiling/CaptureCollaborators.hpp"
#include "profiling/CaptureExportJournal.hpp"

namespace ordax {

// The steps after a capture's run has ended.
enum class CaptureFinalizationStep {
    deriveModel,
    currentModel,
    exportArtifacts,
    createBundle,
    prune,
    adaptiveRefresh,
    journal,
    markExported,
};

// A step that failed and why, in the failing call's own words.
struct CaptureStepFailure {
    CaptureFinalizationStep step = CaptureFinalizationStep::exportArtifacts;
    std::string cause;

    bool operator==(const CaptureStepFailure&) const = default;
    // The runtime event's text for this failure of the run's finalisation.
    std::string eventMessage(std::int64_t runID) const;
};

// How far the export of a stopped capture got.
enum class CaptureExportOutcome {
    exportFailed,     // no folder; nothing revealed or pruned
    exported,         // the folder, not packed
    packaged,         // the folder and its archive
    packagingFailed,  // the folder, but its archive failed
};

// What one finalisation did: the outcome, the model it exported, where the
// files went, what the prune removed, and every step that failed with its cause.
struct CaptureFinalization {
    std::int64_t runID = 0;
    bool packageBundle = false;
    CaptureExportOutcome outcome = CaptureExportOutcome::exportFailed;
    LearnedModel model;
    std::optional<ProfilingExportArtifacts> artifacts;
    std::optional<std::filesystem::path> archive;
    std::optional<ProfilingExportPruneResult> pruned;
    std::vector<CaptureStepFailure> failures;

    // The cause of the step's failure, when it failed.
    std::optional<std::string> failureOf(CaptureFinalizationStep step) const;
};

// Turns an ended capture run into files: derives the run's model and hands it
// to the loop, exports the run, packs the folder when asked, then either
// prunes the run's rows (only after a complete export and, when asked, a
// complete archive) or, with the adaptive refresh, learns from them and keeps
// them. The run's journal entry stays until the export and archive are
// complete and so noted, so any failure is tried again at the next launch.
// Runs on whatever thread calls it; no step's failure escapes.
class CaptureFinalizer {
  public:
    struct Setup {
        std::shared_ptr<CaptureLoop> loop;
        std::shared_ptr<CaptureService> service;
        // The folder to ask the export for, named at the moment of the export.
        std::function<std::filesystem::path()> exportFolder;
        // The machine's model identifier, "unknown" when unreadable.
        std::function<std::string()> modelIdentifier;
        bool adaptiveRefreshAfterFinalization = false;
        // Null: nothing survives a kill.
        std::shared_ptr<CaptureExportJournal> journal;
    };

    // Told as each step lands, on the finalising thread, so that the caller can
    // show progress before the whole outcome is known. Any may be empty.
    struct Progress {
        std::function<void(const ProfilingExportArtifacts&)> exported;
        std::function<void(const std::filesystem::path& archive)> packaged;
        std::function<void(const std::filesystem::path& item)> reveal;
        std::function<void()> pruned;
        std::function<void(const std::optional<AdaptiveLeadModel>&)> adaptiveModelRefreshed;
        // Asked before the refresh: a finalisation overtaken by a newer capture
        // starts none.
        std::function<bool()> stillCurrent;
    };

    explicit CaptureFinalizer(Setup setup);

    // What a launch finds left to finalise, and what it could not read.
    struct Resumable {
        // By run id.
        std::vector<PendingCaptureExport> exports;
        // Warning texts, each naming the journal file it is about.
        std::vector<std::string> events;
    };

    // Writes the journal entry of a capture about to be ended for export.
    void recordPending(std::int64_t runID, bool packageBundle);
    // Every ended run whose export is not complete: the journal's entries
    // whose runs still exist, and the runs the database has ended but not
    // marked exported (captures that ran when the process ended, failed
    // exports, entries that no longer read), packed as the card's stop would.
    // An entry whose run is gone was finalised up to its prune and is dropped,
    // as is an unreadable one with nothing left to do.
    Resumable resumable();
    std::vector<PendingCaptureExport> pending() const;
    // Forgets a pending capture that will not be finalised (its stop failed).
    void forgetPending(std::int64_t runID);

    CaptureFinalization finalize(std::int64_t runID, bool packageBundle, const Progress& progress);

  private:
    std::optional<ProfilingExportArtifacts> exportRun(
        CaptureFinalization& result, const std::optional<PendingCaptureExport>& pending);
    // Drops the run's entry, which nothing is left to do for.
    void forget(std::int64_t runID, Resumable& found);
    // Notes the run's export as complete; answers whether that was recorded.
    bool markExported(CaptureFinalization& result);
    void package(CaptureFinalization& result, const Progress& progress);
    void pruneOrRefresh(CaptureFinalization& result, const Progress& progress);

    Setup setup_;
};

}  // namespace ordax
