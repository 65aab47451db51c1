/*
 * Drives the capture card with whole CaptureCardState values and reads back its badges, buttons,
 * export row and notes field. State flows in through showState(), while clicks and typing flow out
 * as signals; pressing a button does not by itself change what the card shows. The helper
 * functions build the states of one capture in order, from run 41 being the last completed to run
 * 42 being exported. The last test covers the status badge and the text shortening behind it.
 */
#include "app/dashboard/CaptureCard.hpp"
#include "app/dashboard/DashboardWidgets.hpp"

#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>
#include <string>
#include <vector>

namespace ordax {
namespace {

// The capture card's states through one capture, as the coordinator presents them.
CaptureCardState afterLaunch() {
    // Only a completed run is known, so the run badge has to fall back to it and show 41.
    CaptureCardState state;
    state.lastCompletedRunID = 41;
    return state;
}

CaptureCardState running() {
    CaptureCardState state;
    state.profilingMessage = "Beta capture is running in the background";
    state.captureActivityHighlighted = true;
    state.profilingIsRunning = true;
    // Both run numbers are set on purpose: while 42 is running it must win over the completed 41
    // on the badge.
    state.profilingRunID = 42;
    state.lastCompletedRunID = 41;
    state.profilingElapsed = "02:17";
    return state;
}

CaptureCardState stopRequested() {
    // Built on running(), so the run still counts as running and the elapsed text is still
    // "02:17". The stop flag must override that text with "Stopping...", and the lock must disable
    // Stop.
    CaptureCardState state = running();
    state.profilingMessage = "Stopping capture...";
    state.profilingStopInProgress = true;
    state.captureInteractionLocked = true;
    return state;
}

CaptureCardState finalising() {
    // The run is no longer marked as running and 42 has become the last completed one, so the
    // badge keeps its number. Without the lock Start would be enabled again while the export is
    // still being written.
    CaptureCardState state;
    state.profilingMessage = "Finalizing capture export...";
    state.captureActivityHighlighted = true;
    state.captureInteractionLocked = true;
    state.lastCompletedRunID = 42;
    state.profilingElapsed = "02:19";
    return state;
}

CaptureCardState finished() {
    // With highlight and lock both gone, the status tint falls back to secondary and Start is
    // enabled, while the final elapsed time stays on show.
    CaptureCardState state;
    state.profilingMessage = "Capture exported";
    state.lastCompletedRunID = 42;
    state.profilingElapsed = "02:19";
    state.lastExportPath = "/home/me/Ordax/profiles/2026-12-15_00-19-56";
    state.lastPackagedExportPath = "/home/me/Ordax/profiles/2026-12-15_00-19-56.zip";
    return state;
}

TEST(CaptureCardTest, TheBadgesAndButtonsFollowTheCaptureThroughItsStates) {
    struct Case {
        const char* moment;
        CaptureCardState state;
        QString status;
        DashboardTint statusTint;
        QString elapsed;
        QString run;
        bool start;
        bool stop;
    };
    const std::vector<Case> cases = {
        {"after launch", afterLaunch(), "Idle", DashboardTint::secondary, "00:00", "41", true,
         false},
        {"running", running(), "Beta capture is running in the background", DashboardTint::orange,
         "02:17", "42", false, true},
        {"stop requested", stopRequested(), "Stopping capture...", DashboardTint::orange,
         "Stopping...", "42", false, false},
        {"finalising", finalising(), "Finalizing capture export...", DashboardTint::orange, "02:19",
         "42", false, false},
        {"finished", finished(), "Capture exported", DashboardTint::secondary, "02:19", "42", true,
         false},
        {"nothing ever ran", CaptureCardState{}, "Idle", DashboardTint::secondary, "00:00", "--",
         true, false},
    };
    // One card goes through all the cases, so anything left over from an earlier state is caught:
    // the final empty state must replace run 42 with "--" and 02:19 with 00:00.
    CaptureCard card;
    for (const auto& c : cases) {
        card.showState(c.state);
        EXPECT_EQ(card.statusBadge()->value(), c.status) << c.moment;
        EXPECT_EQ(card.statusBadge()->tint(), c.statusTint) << c.moment;
        EXPECT_EQ(card.elapsedBadge()->value(), c.elapsed) << c.moment;
        EXPECT_EQ(card.elapsedBadge()->tint(), DashboardTint::blue) << c.moment;
        EXPECT_EQ(card.runBadge()->value(), c.run) << c.moment;
        EXPECT_EQ(card.startButton()->isEnabled(), c.start) << c.moment;
        EXPECT_EQ(card.stopButton()->isEnabled(), c.stop) << c.moment;
    }
}

// Sets only the lock on a running capture, without the stop flag, to show that the lock alone is
// enough. The same state unlocked has Stop enabled.
TEST(CaptureCardTest, ALockedCardDisablesBothButtonsEvenWhileTheRunStillCountsAsRunning) {
    CaptureCardState state = running();
    state.captureInteractionLocked = true;
    CaptureCard card;
    card.showState(state);
    EXPECT_FALSE(card.startButton()->isEnabled());
    EXPECT_FALSE(card.stopButton()->isEnabled());
}

TEST(CaptureCardTest, TheLatestExportPrefersTheArchiveThenTheFolder) {
    struct Case {
        std::optional<std::string> archive;
        std::optional<std::string> folder;
        QString shown;
    };
    // The archive path wins whenever it is present, even with no folder; the folder is used only
    // without an archive, and the placeholder only when both are absent.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "No export yet"},
        {std::nullopt, "/exports/run-7", "/exports/run-7"},
        {"/exports/run-7.zip", "/exports/run-7", "/exports/run-7.zip"},
        {"/exports/run-7.zip", std::nullopt, "/exports/run-7.zip"},
    };
    CaptureCard card;
    for (const auto& c : cases) {
        CaptureCardState state;
        state.lastPackagedExportPath = c.archive;
        state.lastExportPath = c.folder;
        card.showState(state);
        EXPECT_EQ(card.latestExportRow()->value(), c.shown);
    }
}

TEST(CaptureCardTest, StartAndStopGoOutAsRequestsAndStopAlwaysAsksForAnArchive) {
    CaptureCard card;
    QSignalSpy starts(&card, &CaptureCard::startBetaCaptureRequested);
    QSignalSpy stops(&card, &CaptureCard::captureStopRequested);
    // The card has to be shown a state that enables Start, because click() on a disabled button
    // does nothing and emits nothing.
    card.showState(afterLaunch());
    card.startButton()->click();
    // A disabled Stop cannot be pressed.
    card.stopButton()->click();
    EXPECT_EQ(starts.count(), 1);
    EXPECT_EQ(stops.count(), 0);

    card.showState(running());
    // Start is disabled while a capture runs, so this click must leave the count at 1.
    card.startButton()->click();
    card.stopButton()->click();
    EXPECT_EQ(starts.count(), 1);
    ASSERT_EQ(stops.count(), 1);
    // The signal's first argument is the request for an archive.
    EXPECT_TRUE(stops.at(0).at(0).toBool());
}

TEST(CaptureCardTest, TypedNotesGoOutAtOnceAndAnEchoDoesNotDisturbTheField) {
    CaptureCard card;
    QSignalSpy edits(&card, &CaptureCard::betaCaptureNotesEdited);
    EXPECT_EQ(card.notesField()->objectName(), "capture-beta-notes");
    EXPECT_EQ(card.notesField()->placeholderText(), "Notes for this tester or session");

    QTest::keyClicks(card.notesField(), "fan noise");
    // One signal per keystroke: "fan noise" has nine characters with its space, and each signal
    // carries the whole text so far.
    ASSERT_EQ(edits.count(), 9);
    EXPECT_EQ(edits.last().at(0).toString(), "fan noise");
    EXPECT_EQ(card.state().betaCaptureNotes, "fan noise");

    // The coordinator echoes the notes back with the rest of its state; the
    // cursor stays where the user left it and no edit is reported.
    card.notesField()->moveCursor(QTextCursor::Start);
    CaptureCardState echoed = running();
    // The echo must match the field's text, since showState() applies every part of the state: a
    // state with other notes would replace what the user typed, as the next step shows.
    echoed.betaCaptureNotes = "fan noise";
    card.showState(echoed);
    EXPECT_EQ(card.notesField()->textCursor().position(), 0);
    EXPECT_EQ(edits.count(), 9);

    // Notes kept by the coordinator (typed earlier, say) replace the field.
    echoed.betaCaptureNotes = "second session";
    card.showState(echoed);
    EXPECT_EQ(card.notesField()->toPlainText(), "second session");
    // The field has changed but the count has not: text set through showState() is not reported as
    // an edit. Otherwise the coordinator's own notes would come back to it as if the user had
    // typed them.
    EXPECT_EQ(edits.count(), 9);
}

TEST(CaptureCardTest, TheCardCarriesItsMarkerAndButtonIdentifiers) {
    CaptureCard card;
    const auto* marker = card.findChild<QWidget*>("card-capture-primary");
    // Stops the test here, since the lines below dereference the marker.
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(marker->accessibleName(), "Beta Capture Primary Card");
    // The marker is a single pixel that lets mouse events through, so it can be found by name
    // without getting in the way of the card.
    EXPECT_EQ(marker->geometry(), QRect(0, 0, 1, 1));
    EXPECT_TRUE(marker->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(card.startButton()->objectName(), "capture-start-beta");
    EXPECT_EQ(card.startButton()->text(), "Start Beta Capture");
    EXPECT_EQ(card.stopButton()->objectName(), "capture-stop");
    EXPECT_EQ(card.stopButton()->text(), "Stop");
}

// An outcome of three lines at the card's width was cut through its middle by the
// badge's two-line height; it ends its second line in an ellipsis instead, and the
// badge still holds the whole message.
TEST(StatusBadgeTest, AValueLongerThanTwoLinesEndsInAnEllipsisAndIsKeptWhole) {
    const QString outcome =
        "Capture stopped. Export packaged and revealed in Finder. Local SQLite capture rows "
        "were cleared after export (11 rows). Adaptive refresh skipped.";
    StatusBadge badge("Status");
    // The height is the badge's own preferred one; only the width is forced, to make the message
    // too long for it.
    badge.resize(420, badge.sizeHint().height());
    badge.show();
    badge.setValue(outcome, DashboardTint::secondary);
    EXPECT_EQ(badge.value(), outcome);
    EXPECT_TRUE(badge.shownValue().endsWith(QChar(0x2026))) << badge.shownValue().toStdString();

    badge.resize(4000, badge.height());
    // The wider badge shows the full message again, so the shortening must start from the kept
    // value and not from the text already cut.
    EXPECT_EQ(badge.shownValue(), outcome);

    // A width of 1 is narrower than any letter, so shortening has to come to an end even where
    // hardly anything fits. The result is laid out afresh here, independently of the function
    // under test, to count its lines.
    for (int width : {1, 40, 200}) {
        const QFont font = badge.font();
        const QString shown = elidedToLines(outcome, font, width, 2);
        QTextLayout layout(shown, font);
        layout.beginLayout();
        int lines = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // A line takes in its share of the text only once its width is set, so this must come
            // before the next createLine(), which returns an invalid line when no text is left.
            line.setLineWidth(width);
            ++lines;
        }
        layout.endLayout();
        EXPECT_LE(lines, 2) << width;
    }
    EXPECT_EQ(elidedToLines("Idle", badge.font(), 200, 2), "Idle");
}

}  // namespace
}  // namespace ordax
