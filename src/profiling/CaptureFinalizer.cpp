#include "profiling/CaptureFinalizer.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "platform/file_sync/FileSync.hpp"
#include "profiling/RunExportFolder.hpp"
#include "shared/Defaults.hpp"
#include "shared/FailureText.hpp"

namespace ordax {

namespace {

template <class Callback, class... Arguments>
void tell(const Callback& callback, Arguments&&... arguments) {
    if (callback) {
        callback(std::forward<Arguments>(arguments)...);
    }
}

// Each file of an export was synced as it was written; the folder survives a
// power cut once its entries and its own name in its parent are on the disk.
// The prune of the rows it copies may not come earlier.
void syncExportFolder(const std::filesystem::path& folder) {
    const std::filesystem::path named = folder.has_filename() ? folder : folder.parent_path();
    platform::syncDirectory(named);
    platform::syncDirectory(named.parent_path());
}

// A folder's path without "." parts or a trailing separator.
std::filesystem::path plainFolder(const std::filesystem::path& folder) {
    const std::filesystem::path normal = folder.lexically_normal();
    return normal.has_filename() ? normal : normal.parent_path();
}

// Whether `recorded` is a place a fresh export could have taken: a folder of a
// plain name directly in the folder that holds `fresh`, itself no link. A path
// that climbs ("profiles/link/../x") is never one: the system resolves the
// ".." from wherever the link leads.
bool besideFreshExport(const std::filesystem::path& recorded, const std::filesystem::path& fresh) {
    const std::string name = recorded.filename().string();
    if (name.empty() || name.front() == '.' || name.front() == '-' ||
        std::find(recorded.begin(), recorded.end(), "..") != recorded.end() ||
        plainFolder(recorded.parent_path()) != plainFolder(fresh.parent_path())) {
        return false;
    }
    std::error_code error;
    return !std::filesystem::is_symlink(std::filesystem::symlink_status(recorded, error));
}

}  // namespace

std::string CaptureStepFailure::eventMessage(std::int64_t runID) const {
    const std::string run = std::to_string(runID);
    switch (step) {
        case CaptureFinalizationStep::deriveModel:
            return "Capture run " + run + " model derivation failed: " + cause;
        case CaptureFinalizationStep::currentModel:
            return "Capture run " + run +
                   " exported the default model; the loop's model was unreadable: " + cause;
        case CaptureFinalizationStep::exportArtifacts:
            return "Capture run " + run + " export failed: " + cause;
        case CaptureFinalizationStep::createBundle:
            return "Capture run " + run + " packaging failed: " + cause;
        case CaptureFinalizationStep::prune:
            return "Capture run " + run + " cleanup failed: " + cause;
        case CaptureFinalizationStep::adaptiveRefresh:
            return "Adaptive refresh after capture run " + run + " failed: " + cause;
        case CaptureFinalizationStep::journal:
            return "Capture run " + run + " pending export could not be recorded: " + cause;
        case CaptureFinalizationStep::markExported:
            return "Capture run " + run + " could not be noted as exported: " + cause;
    }
    return cause;
}

std::optional<std::string> CaptureFinalization::failureOf(CaptureFinalizationStep step) const {
    for (const CaptureStepFailure& failure : failures) {
        if (failure.step == step) {
            return failure.cause;
        }
    }
    return std::nullopt;
}

CaptureFinalizer::CaptureFinalizer(Setup setup) : setup_(std::move(setup)) {
    if (!setup_.modelIdentifier) {
        setup_.modelIdentifier = [] { return MachineIdentity::modelIdentifier(); };
    }
}

void CaptureFinalizer::recordPending(std::int64_t runID, bool packageBundle) {
    if (setup_.journal) {
        setup_.journal->record({runID, packageBundle, std::nullopt, {}});
    }
}

std::vector<PendingCaptureExport> CaptureFinalizer::pending() const {
    return setup_.journal ? setup_.journal->pending() : std::vector<PendingCaptureExport>{};
}

CaptureFinalizer::Resumable CaptureFinalizer::resumable() {
    Resumable found;
    if (setup_.journal) {
        setup_.journal->removeInterruptedWrites();
    }
    const CaptureExportJournalScan journal =
        setup_.journal ? setup_.journal->scan() : CaptureExportJournalScan{};
    for (const UnreadableJournalItem& item : journal.unreadable) {
        found.events.push_back(
            (item.runID ? "Capture export journal entry " : "Capture export journal ") +
            item.path.string() + " could not be read (" + item.cause +
            "); the database's unexported runs are exported all the same");
    }
    std::set<std::int64_t> listed;
    try {
        for (const PendingCaptureExport& entry : journal.entries) {
            if (setup_.service->findRun(entry.runID)) {
                found.exports.push_back(entry);
                listed.insert(entry.runID);
            } else {
                forget(entry.runID, found);
            }
        }
        // Packed, as the card's Stop packs its capture.
        for (const ProfilingRunRecord& run : setup_.service->unexportedRuns()) {
            if (listed.insert(run.id).second) {
                found.exports.push_back({run.id, true, std::nullopt, {}});
            }
        }
    } catch (...) {
        found.events.push_back("Unfinished capture exports could not be read: " +
                               currentFailureText());
        return found;
    }
    // An entry that does not read is rewritten by its run's finalisation; one
    // whose run waits for nothing would be reported at every launch.
    for (const UnreadableJournalItem& item : journal.unreadable) {
        if (item.runID && listed.count(*item.runID) == 0) {
            forget(*item.runID, found);
        }
    }
    std::sort(found.exports.begin(), found.exports.end(),
              [](const auto& a, const auto& b) { return a.runID < b.runID; });
    return found;
}

void CaptureFinalizer::forget(std::int64_t runID, Resumable& found) {
    try {
        setup_.journal->remove(runID);
    } catch (...) {
        found.events.push_back("Capture export journal entry " +
                               setup_.journal->entryPath(runID).string() +
                               " could not be removed: " + currentFailureText());
    }
}

void CaptureFinalizer::forgetPending(std::int64_t runID) {
    if (setup_.journal) {
        setup_.journal->remove(runID);
    }
}

CaptureFinalization CaptureFinalizer::finalize(std::int64_t runID, bool packageBundle,
                                               const Progress& progress) {
    CaptureFinalization result;
    result.runID = runID;
    result.packageBundle = packageBundle;
    const auto fail = [&result](CaptureFinalizationStep step) {
        result.failures.push_back({step, currentFailureText()});
    };

    const std::optional<PendingCaptureExport> pending =
        setup_.journal ? setup_.journal->find(runID) : std::nullopt;
    // A run finished from the database alone (one that ran when the process
    // ended, or whose entry did not read) gets its entry now, so that the
    // folder's name is on record before the folder takes it.
    if (setup_.journal && !pending) {
        try {
            setup_.journal->record({runID, packageBundle, std::nullopt, {}});
        } catch (...) {
            fail(CaptureFinalizationStep::journal);
        }
    }
    // The loop's model is what gets exported when the run's own cannot be derived.
    LearnedModel current = Defaults::defaultModel();
    std::optional<std::string> currentUnreadable;
    try {
        current = setup_.loop->model();
    } catch (...) {
        currentUnreadable = currentFailureText();
    }
    try {
        LearnedModel derived = setup_.service->deriveModel(runID);
        setup_.loop->updateModel(derived);
        result.model = std::move(derived);
    } catch (...) {
        fail(CaptureFinalizationStep::deriveModel);
        result.model = std::move(current);
        if (currentUnreadable) {
            result.failures.push_back({CaptureFinalizationStep::currentModel, *currentUnreadable});
        }
    }

    result.artifacts = exportRun(result, pending);
    if (result.artifacts) {
        tell(progress.exported, *result.artifacts);
        if (packageBundle) {
            package(result, progress);
        } else {
            tell(progress.reveal, result.artifacts->directory);
            result.outcome = CaptureExportOutcome::exported;
        }
    }
    const bool complete = result.outcome == CaptureExportOutcome::exported ||
                          result.outcome == CaptureExportOutcome::packaged;
    const bool marked = complete && markExported(result);
    pruneOrRefresh(result, progress);

    // Kept after any failure: the next launch tries again from what is left.
    if (setup_.journal && complete && (marked || result.pruned)) {
        try {
            setup_.journal->remove(runID);
        } catch (...) {
            fail(CaptureFinalizationStep::journal);
        }
    }
    return result;
}

std::optional<ProfilingExportArtifacts> CaptureFinalizer::exportRun(
    CaptureFinalization& result, const std::optional<PendingCaptureExport>& pending) {
    ExportPlacementNotice beforePlacing;
    if (setup_.journal) {
        beforePlacing = [this, &result](const std::filesystem::path& folder,
                                        const std::vector<ExportedFile>& files) {
            try {
                setup_.journal->record({result.runID, result.packageBundle, folder, files});
            } catch (...) {
                // Only a kill between the rename and the end would export the
                // run a second time.
                result.failures.push_back({CaptureFinalizationStep::journal, currentFailureText()});
            }
        };
    }
    try {
        // An entry is a file the user can edit: the folder it names is reused,
        // or written, only where a fresh export would go, beside the other
        // exports, never at a path of the entry's choosing elsewhere. Anything
        // else is exported afresh, and the place it names is left as it is.
        const std::filesystem::path fresh = setup_.exportFolder();
        std::filesystem::path target = fresh;
        if (pending && pending->exportFolder && besideFreshExport(*pending->exportFolder, fresh)) {
            // A folder finished before a kill is complete when it holds every
            // file at its written size and names this run; anything less
            // (nothing there, a damaged folder, someone else's folder of that
            // name) is exported again from the rows, beside whatever stands there.
            if (RunExportFolder::holdsExportOf(*pending->exportFolder, result.runID,
                                               pending->files)) {
                return ProfilingExportArtifacts::in(*pending->exportFolder);
            }
            target = *pending->exportFolder;
        }
        const MachineCapabilityIdentity identity{setup_.modelIdentifier()};
        const auto calibration = setup_.loop->hardwareCapabilityCalibrationSnapshot();
        const auto fans = setup_.loop->currentFanInventorySnapshot();
        return setup_.service->exportArtifacts(result.runID, target, result.model, identity,
                                               calibration, fans, beforePlacing);
    } catch (...) {
        result.failures.push_back({CaptureFinalizationStep::exportArtifacts, currentFailureText()});
        return std::nullopt;
    }
}

bool CaptureFinalizer::markExported(CaptureFinalization& result) {
    try {
        setup_.service->markRunExported(result.runID);
        return true;
    } catch (...) {
        result.failures.push_back({CaptureFinalizationStep::markExported, currentFailureText()});
        return false;
    }
}

void CaptureFinalizer::package(CaptureFinalization& result, const Progress& progress) {
    try {
        result.archive = setup_.service->createBundle(result.artifacts->directory);
    } catch (...) {
        result.failures.push_back({CaptureFinalizationStep::createBundle, currentFailureText()});
        tell(progress.reveal, result.artifacts->directory);
        result.outcome = CaptureExportOutcome::packagingFailed;
        return;
    }
    tell(progress.packaged, *result.archive);
    tell(progress.reveal, *result.archive);
    result.outcome = CaptureExportOutcome::packaged;
}

void CaptureFinalizer::pruneOrRefresh(CaptureFinalization& result, const Progress& progress) {
    if (setup_.adaptiveRefreshAfterFinalization) {
        // Learning reads the run's rows, so it runs before they could go, and
        // they stay for the refreshes of later captures.
        if (progress.stillCurrent && !progress.stillCurrent()) {
            return;
        }
        try {
            const AdaptiveModelRefreshResult refreshed =
                setup_.service->refreshAdaptiveModel(result.runID, result.model);
            setup_.loop->updateAdaptiveModel(refreshed.activeModel);
            tell(progress.adaptiveModelRefreshed, refreshed.activeModel);
        } catch (...) {
            result.failures.push_back(
                {CaptureFinalizationStep::adaptiveRefresh, currentFailureText()});
        }
        return;
    }
    if (result.outcome != CaptureExportOutcome::exported &&
        result.outcome != CaptureExportOutcome::packaged) {
        return;
    }
    try {
        syncExportFolder(result.artifacts->directory);
        result.pruned = setup_.service->pruneExportedRunData(result.runID);
    } catch (...) {
        result.failures.push_back({CaptureFinalizationStep::prune, currentFailureText()});
        return;
    }
    tell(progress.pruned);
}

}  // namespace ordax
