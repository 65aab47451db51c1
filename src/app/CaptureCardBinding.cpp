/*
 * Links the capture card and the coordinator in both directions: state goes to the card as a
 * complete snapshot at each change, and the card's edits and button presses go back as calls on
 * the coordinator.
 */
#include "app/CaptureCardBinding.hpp"

#include "app/CaptureCoordinator.hpp"

namespace ordax {

CaptureCardState captureCardState(const CaptureCoordinator& capture) {
    CaptureCardState state;
    state.betaCaptureNotes = capture.betaCaptureNotes();
    state.profilingMessage = capture.profilingMessage();
    // The card only knows highlighted or not, so any tint other than orange becomes false.
    state.captureActivityHighlighted = capture.captureActivityTint() == CaptureActivityTint::orange;
    state.profilingStopInProgress = capture.profilingStopInProgress();
    state.profilingElapsed = capture.profilingElapsed();
    state.profilingRunID = capture.profilingRunID();
    state.lastCompletedRunID = capture.lastCompletedRunID();
    state.profilingIsRunning = capture.profilingIsRunning();
    state.captureInteractionLocked = capture.captureInteractionLocked();
    state.lastPackagedExportPath = capture.lastPackagedExportPath();
    state.lastExportPath = capture.lastExportPath();
    state.sampleStorageWarning = capture.sampleStorageWarning();
    state.captureWarnings = capture.captureWarnings();
    return state;
}

void bindCaptureCard(CaptureCard& card, CaptureCoordinator& capture) {
    // Shown once by hand, because stateChanged only tells of later changes. Bind a pair once: a
    // second call would add a second set of connections, and each press would then reach the
    // coordinator twice.
    card.showState(captureCardState(capture));
    QObject::connect(&capture, &CaptureCoordinator::stateChanged, &card,
                     [&card, &capture] { card.showState(captureCardState(capture)); });
    QObject::connect(
        &card, &CaptureCard::betaCaptureNotesEdited, &capture,
        [&capture](const QString& notes) { capture.setBetaCaptureNotes(notes.toStdString()); });
    QObject::connect(&card, &CaptureCard::startBetaCaptureRequested, &capture,
                     &CaptureCoordinator::startBetaCapture);
    QObject::connect(&card, &CaptureCard::captureStopRequested, &capture,
                     &CaptureCoordinator::beginCaptureStop);
}

}  // namespace ordax
