#pragma once

#include <QPushButton>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/dashboard/DashboardWidgets.hpp"

class QLabel;
class QPlainTextEdit;

namespace ordax {

// What the capture card shows of the capture coordinator: its published values
// and the two it derives (whether the buttons are locked, whether the status is
// highlighted). A plain value, so that the card can be driven and checked
// without a coordinator.
struct CaptureCardState {
    std::string betaCaptureNotes;
    std::string profilingMessage = "Idle";
    // Orange while a capture runs, stops or finalises.
    bool captureActivityHighlighted = false;
    bool profilingStopInProgress = false;
    std::string profilingElapsed = "00:00";
    std::optional<std::int64_t> profilingRunID;
    std::optional<std::int64_t> lastCompletedRunID;
    bool profilingIsRunning = false;
    // A stop, a finalisation or a plan under way.
    bool captureInteractionLocked = false;
    std::optional<std::string> lastPackagedExportPath;
    std::optional<std::string> lastExportPath;
    // Why the running capture's samples are not being stored, while they are not.
    std::optional<std::string> sampleStorageWarning;
    // What went wrong with the captures and their exports, oldest first.
    std::vector<std::string> captureWarnings;

    bool operator==(const CaptureCardState&) const = default;

    // The badge texts and the button rules.
    std::string elapsedText() const;
    std::string runText() const;
    std::string latestExportText() const;
    bool startEnabled() const { return !profilingIsRunning && !captureInteractionLocked; }
    bool stopEnabled() const { return profilingIsRunning && !captureInteractionLocked; }
};

// The capture surface's one card: notes for the next beta capture, the status,
// elapsed time and run badges, Start and Stop, and where the last export went.
// It holds no state beyond what it was last shown; presses and edits go out as
// signals for the coordinator.
class CaptureCard final : public SectionCard {
    Q_OBJECT

  public:
    static constexpr const char* markerIdentifier = "card-capture-primary";
    static constexpr const char* markerLabel = "Beta Capture Primary Card";

    explicit CaptureCard(QWidget* parent = nullptr);

    void showState(const CaptureCardState& state);
    const CaptureCardState& state() const { return state_; }

    // The pieces, for tests and screenshots.
    QPlainTextEdit* notesField() const { return notes_; }
    QPushButton* startButton() const { return start_; }
    QPushButton* stopButton() const { return stop_; }
    const StatusBadge* statusBadge() const { return status_; }
    const StatusBadge* elapsedBadge() const { return elapsed_; }
    const StatusBadge* runBadge() const { return run_; }
    const DetailRow* latestExportRow() const { return latestExport_; }
    const QLabel* sampleStorageWarningLabel() const { return sampleStorageWarning_; }
    const QLabel* captureWarningsLabel() const { return captureWarnings_; }

  signals:
    // Every edit of the notes, as typed.
    void betaCaptureNotesEdited(const QString& notes);
    void startBetaCaptureRequested();
    // Stopping from the card always asks for a packaged archive.
    void captureStopRequested(bool packageBundle);

  private:
    CaptureCardState state_;
    QPlainTextEdit* notes_;
    StatusBadge* status_;
    StatusBadge* elapsed_;
    StatusBadge* run_;
    QLabel* sampleStorageWarning_;
    QLabel* captureWarnings_;
    QPushButton* start_;
    QPushButton* stop_;
    DetailRow* latestExport_;
};

}  // namespace ordax
