#include "profiling/CaptureFinalizer.hpp"

#include <system_error>
#include <utility>

#include "platform/file_sync/FileSync.hpp"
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
// Nothing that trusts the folder (its journal entry, the prune of the rows it
// copies) may come earlier.
void syncExportFolder(const std::filesystem::path& folder) {
    const std::filesystem::path named = folder.has_filename() ? folder : folder.parent_path();
    platform::syncDirectory(named);
    platform::syncDirectory(named.parent_path());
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
        setup_.journal->record({runID, packageBundle, std::nullopt});
    }
}

std::vector<PendingCaptureExport> CaptureFinalizer::pending() const {
    return setup_.journal ? setup_.journal->pending() : std::vector<PendingCaptureExport>{};
}

std::vector<PendingCaptureExport> CaptureFinalizer::resumable() {
    std::vector<PendingCaptureExport> found;
    for (const PendingCaptureExport& entry : pending()) {
        if (setup_.service->findRun(entry.runID)) {
            found.push_back(entry);
        } else {
            setup_.journal->remove(entry.runID);
        }
    }
    return found;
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
    pruneOrRefresh(result, progress);

    if (setup_.journal) {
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
    // A folder finished by a process that was killed afterwards is complete:
    // it only ever takes its final name whole.
    if (pending && pending->exportFolder) {
        std::error_code error;
        if (std::filesystem::is_directory(*pending->exportFolder, error)) {
            return ProfilingExportArtifacts::in(*pending->exportFolder);
        }
    }
    ProfilingExportArtifacts artifacts;
    try {
        const MachineCapabilityIdentity identity{setup_.modelIdentifier()};
        const auto calibration = setup_.loop->hardwareCapabilityCalibrationSnapshot();
        const auto fans = setup_.loop->currentFanInventorySnapshot();
        artifacts = setup_.service->exportArtifacts(result.runID, setup_.exportFolder(),
                                                    result.model, identity, calibration, fans);
    } catch (...) {
        result.failures.push_back({CaptureFinalizationStep::exportArtifacts, currentFailureText()});
        return std::nullopt;
    }
    if (setup_.journal) {
        try {
            syncExportFolder(artifacts.directory);
            setup_.journal->record({result.runID, result.packageBundle, artifacts.directory});
        } catch (...) {
            // Only a kill before the end would export the run a second time.
            result.failures.push_back({CaptureFinalizationStep::journal, currentFailureText()});
        }
    }
    return artifacts;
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
