/*
 * Builds the capture card and maps a CaptureCardState onto its widgets. State comes in through
 * showState, which sets the badges, labels and buttons from one value; presses and edits go out as
 * signals. A press changes nothing here until the next showState, while an edit of the notes is
 * also written into the kept state at once. The constructor ends by showing a default state, so
 * the widgets must exist before that call.
 */
#include "app/dashboard/CaptureCard.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStringList>
#include <QVBoxLayout>

#include "app/dashboard/DashboardText.hpp"

namespace ordax {

// A stop under way replaces the time, whatever profilingElapsed holds.
std::string CaptureCardState::elapsedText() const {
    return profilingStopInProgress ? "Stopping..." : profilingElapsed;
}

// The current run wins over the last completed one: with 8 and 7 set the badge reads 8, and 7 once
// profilingRunID is empty. Only presence is tested, so an id of 0 is shown too.
std::string CaptureCardState::runText() const {
    if (profilingRunID) {
        return std::to_string(*profilingRunID);
    }
    if (lastCompletedRunID) {
        return std::to_string(*lastCompletedRunID);
    }
    return kMissingCardValue;
}

// The packaged path wins whenever it is present, even if the plain export is the later one: the
// state carries no times to compare.
std::string CaptureCardState::latestExportText() const {
    if (lastPackagedExportPath) {
        return *lastPackagedExportPath;
    }
    if (lastExportPath) {
        return *lastExportPath;
    }
    return "No export yet";
}

CaptureCard::CaptureCard(QWidget* parent) : SectionCard(12, parent) {
    auto* title = new QLabel("Beta Capture", this);
    title->setFont(dashboardFont(DashboardTextStyle::headline));
    contentLayout()->addWidget(title);

    notes_ = new QPlainTextEdit(this);
    notes_->setObjectName("capture-beta-notes");
    notes_->setPlaceholderText("Notes for this tester or session");
    // Tab moves the focus on instead of typing a tab, so the keyboard can leave the field.
    notes_->setTabChangesFocus(true);
    // Room for two lines; longer notes scroll inside the field.
    const QFontMetrics metrics(notes_->font());
    // The margin and the frame count twice, for top and bottom. With a line spacing of 16, a
    // margin of 4 and a frame of 1 the height is 32 + 8 + 2 = 42.
    notes_->setFixedHeight(2 * metrics.lineSpacing() +
                           static_cast<int>(2 * notes_->document()->documentMargin()) +
                           2 * notes_->frameWidth());
    connect(notes_, &QPlainTextEdit::textChanged, this, [this] {
        const QString text = notes_->toPlainText();
        // Stored before the signal goes out, so that a slot that reads state() finds the notes as
        // typed.
        state_.betaCaptureNotes = text.toStdString();
        emit betaCaptureNotesEdited(text);
    });
    contentLayout()->addWidget(notes_);

    auto* badges = new QHBoxLayout();
    badges->setSpacing(10);
    status_ = new StatusBadge("Status", this);
    elapsed_ = new StatusBadge("Elapsed", this);
    run_ = new StatusBadge("Run", this);
    status_->setObjectName("capture-status");
    elapsed_->setObjectName("capture-elapsed");
    run_->setObjectName("capture-run");
    // The status takes what the other two leave; a long one wraps onto a second line.
    badges->addWidget(status_, 1);
    badges->addWidget(elapsed_);
    badges->addWidget(run_);
    contentLayout()->addLayout(badges);

    // Under the status it concerns, and only while there is something to say.
    sampleStorageWarning_ = new QLabel(this);
    sampleStorageWarning_->setObjectName("capture-sample-storage-warning");
    sampleStorageWarning_->setWordWrap(true);
    sampleStorageWarning_->setFont(dashboardFont(DashboardTextStyle::callout));
    applyTint(sampleStorageWarning_, DashboardTint::red);
    sampleStorageWarning_->setVisible(false);
    contentLayout()->addWidget(sampleStorageWarning_);

    // Under the status too: the outcome it shows may hide a cause, or a
    // capture kept for the next launch.
    captureWarnings_ = new QLabel(this);
    captureWarnings_->setObjectName("capture-warnings");
    captureWarnings_->setWordWrap(true);
    // A label left to detect the format could take a warning that looks like markup for rich text,
    // which would also swallow the line breaks showState puts between warnings.
    captureWarnings_->setTextFormat(Qt::PlainText);
    captureWarnings_->setFont(dashboardFont(DashboardTextStyle::callout));
    applyTint(captureWarnings_, DashboardTint::orange);
    captureWarnings_->setVisible(false);
    contentLayout()->addWidget(captureWarnings_);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(10);
    start_ = new QPushButton("Start Beta Capture", this);
    start_->setObjectName("capture-start-beta");
    start_->setDefault(true);
    stop_ = new QPushButton("Stop", this);
    stop_->setObjectName("capture-stop");
    connect(start_, &QPushButton::clicked, this, &CaptureCard::startBetaCaptureRequested);
    // The argument is packageBundle; the button's own checked flag is dropped.
    connect(stop_, &QPushButton::clicked, this, [this] { emit captureStopRequested(true); });
    buttons->addWidget(start_);
    buttons->addWidget(stop_);
    buttons->addStretch(1);
    contentLayout()->addLayout(buttons);

    latestExport_ = new DetailRow("Latest export", this);
    latestExport_->setObjectName("capture-latest-export");
    contentLayout()->addWidget(latestExport_);

    addAccessibilityMarker(this, markerIdentifier, markerLabel);
    showState(CaptureCardState{});
}

void CaptureCard::showState(const CaptureCardState& state) {
    // The field leads while the user types: it is only rewritten when the
    // coordinator holds other notes, so an echo never moves the cursor.
    if (notes_->toPlainText().toStdString() != state.betaCaptureNotes) {
        // setPlainText emits textChanged. Without the blocker, notes that come from outside would
        // go back out as if the user had edited them.
        const QSignalBlocker quiet(notes_);
        notes_->setPlainText(QString::fromStdString(state.betaCaptureNotes));
    }
    // The blocked handler has not updated state_, so the notes arrive here with the rest of the
    // value.
    state_ = state;
    status_->setValue(
        QString::fromStdString(state.profilingMessage),
        state.captureActivityHighlighted ? DashboardTint::orange : DashboardTint::secondary);
    elapsed_->setValue(QString::fromStdString(state.elapsedText()), DashboardTint::blue);
    run_->setValue(QString::fromStdString(state.runText()), DashboardTint::secondary);
    sampleStorageWarning_->setText(
        QString::fromStdString(state.sampleStorageWarning.value_or(std::string())));
    // Presence decides, not the text: a warning that is set but empty still shows its label.
    sampleStorageWarning_->setVisible(state.sampleStorageWarning.has_value());
    QStringList warnings;
    for (const std::string& warning : state.captureWarnings) {
        warnings.push_back(QString::fromStdString(warning));
    }
    captureWarnings_->setText(warnings.join('\n'));
    captureWarnings_->setVisible(!warnings.isEmpty());
    // While the interaction is locked both buttons are off; otherwise exactly one is on, chosen by
    // profilingIsRunning.
    start_->setEnabled(state.startEnabled());
    stop_->setEnabled(state.stopEnabled());
    latestExport_->setValue(QString::fromStdString(state.latestExportText()));
}

}  // namespace ordax
