#include "app/AppUpdater.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <vector>

#include "AppRuntimeHarness.hpp"
#include "Screenshot.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

// An updater whose abilities a test sets; it remembers every write. The stand-in
// the product ships can never check and never installs by itself, so the rules
// that hang on those two flags need this one.
class ScriptedUpdater final : public Updater {
  public:
    bool canCheckForUpdates() const override { return canCheck; }
    bool automaticallyChecksForUpdates() const override { return checks; }
    void setAutomaticallyChecksForUpdates(bool value) override {
        checks = value;
        checkWrites.push_back(value);
    }
    bool automaticallyDownloadsUpdates() const override { return downloads; }
    void setAutomaticallyDownloadsUpdates(bool value) override {
        downloads = value;
        downloadWrites.push_back(value);
    }
    bool allowsAutomaticUpdates() const override { return allowsAutomatic; }
    double updateCheckInterval() const override { return interval; }
    void setUpdateCheckInterval(double seconds) override {
        interval = seconds;
        intervalWrites.push_back(seconds);
    }
    void checkForUpdates() override { ++userChecks; }

    void reportCanCheck(bool value) {
        canCheck = value;
        emit canCheckForUpdatesChanged(value);
    }

    bool canCheck = false;
    bool checks = true;
    bool downloads = true;
    bool allowsAutomatic = true;
    double interval = 86400;
    std::vector<bool> checkWrites;
    std::vector<bool> downloadWrites;
    std::vector<double> intervalWrites;
    int userChecks = 0;
};

TEST(UpdateCheckIntervalTest, TheClosestOptionPrefersTheShorterIntervalOnATie) {
    const std::vector<std::pair<double, UpdateCheckIntervalOption>> cases = {
        {0, UpdateCheckIntervalOption::hourly},
        {45'000, UpdateCheckIntervalOption::hourly},  // halfway between hourly and daily
        {45'001, UpdateCheckIntervalOption::daily},
        {90'000, UpdateCheckIntervalOption::daily},
        {345'600, UpdateCheckIntervalOption::daily},  // halfway between daily and weekly
        {700'000, UpdateCheckIntervalOption::weekly},
        {2'592'000, UpdateCheckIntervalOption::monthly},
        {10'000'000, UpdateCheckIntervalOption::monthly},
        {-5, UpdateCheckIntervalOption::hourly},
    };
    for (const auto& [seconds, option] : cases) {
        EXPECT_EQ(closestUpdateCheckInterval(seconds), option) << seconds;
    }
}

TEST(UpdateCheckIntervalTest, OnlyAnExactIntervalNamesAnOption) {
    EXPECT_EQ(rawValue(UpdateCheckIntervalOption::monthly), 2'629'800);
    EXPECT_EQ(updateCheckIntervalOption(604'800), UpdateCheckIntervalOption::weekly);
    EXPECT_EQ(updateCheckIntervalOption(3600), UpdateCheckIntervalOption::hourly);
    EXPECT_FALSE(updateCheckIntervalOption(2'592'000));
    EXPECT_FALSE(updateCheckIntervalOption(3600.5));
    EXPECT_EQ(label(UpdateCheckIntervalOption::daily), "Daily");
}

TEST(BuildAwareVersionDisplayerTest, VersionsAreShownWithTheirBuildNumbers) {
    EXPECT_EQ(BuildAwareVersionDisplayer::installedVersion("1.4", "343"), "1.4 (343)");
    std::string installed = "1.4";
    EXPECT_EQ(BuildAwareVersionDisplayer::offeredUpdateVersion("1.5", "360", installed, "343"),
              "1.5 (360)");
    EXPECT_EQ(installed, "1.4 (343)");
}

TEST(UpdaterSettingsViewTest, SwitchingChecksOffAlsoSwitchesDownloadsOffAndDisablesWhatHangsOnIt) {
    ScriptedUpdater updater;
    UpdaterSettingsView pane(updater);
    EXPECT_TRUE(pane.automaticChecksToggle()->isChecked());
    EXPECT_TRUE(pane.automaticDownloadsToggle()->isChecked());
    EXPECT_TRUE(pane.automaticDownloadsToggle()->isEnabled());
    EXPECT_TRUE(pane.checkFrequencyPicker()->isEnabled());

    pane.automaticChecksToggle()->click();
    EXPECT_EQ(updater.checkWrites, std::vector<bool>{false});
    EXPECT_EQ(updater.downloadWrites, std::vector<bool>{false});
    EXPECT_FALSE(pane.automaticDownloadsToggle()->isChecked());
    EXPECT_FALSE(pane.automaticDownloadsToggle()->isEnabled());
    EXPECT_FALSE(pane.checkFrequencyPicker()->isEnabled());
    EXPECT_TRUE(pane.checkNowButton()->isEnabled());

    // Back on, downloads stay off until asked for.
    pane.automaticChecksToggle()->click();
    EXPECT_EQ(updater.checkWrites, (std::vector<bool>{false, true}));
    EXPECT_EQ(updater.downloadWrites, std::vector<bool>{false});
    EXPECT_FALSE(updater.downloads);
    EXPECT_TRUE(pane.automaticDownloadsToggle()->isEnabled());
    EXPECT_TRUE(pane.checkFrequencyPicker()->isEnabled());
}

TEST(UpdaterSettingsViewTest, DownloadsStayDisabledWhileTheUpdaterAllowsNoAutomaticUpdates) {
    ScriptedUpdater updater;
    updater.allowsAutomatic = false;
    UpdaterSettingsView pane(updater);
    EXPECT_TRUE(pane.automaticChecksToggle()->isChecked());
    EXPECT_FALSE(pane.automaticDownloadsToggle()->isEnabled());
    EXPECT_TRUE(pane.checkFrequencyPicker()->isEnabled());
}

TEST(UpdaterSettingsViewTest, AStoredIntervalIsShownAsTheClosestOptionAndRewrittenOnlyOnAChoice) {
    ScriptedUpdater updater;
    updater.interval = 90'000;
    UpdaterSettingsView pane(updater);
    EXPECT_EQ(pane.selectedCheckInterval(), UpdateCheckIntervalOption::daily);
    EXPECT_EQ(pane.checkFrequencyPicker()->currentText(), "Daily");
    EXPECT_TRUE(updater.intervalWrites.empty());

    pane.checkFrequencyPicker()->setCurrentIndex(3);
    EXPECT_EQ(updater.intervalWrites, std::vector<double>{2'629'800});
    EXPECT_EQ(pane.selectedCheckInterval(), UpdateCheckIntervalOption::monthly);

    pane.checkNowButton()->click();
    EXPECT_EQ(updater.userChecks, 1);
}

TEST(CheckForUpdatesActionTest, TheCommandFollowsTheCanCheckFlagThroughTheEventLoop) {
    ScriptedUpdater updater;
    CheckForUpdatesAction action(updater);
    EXPECT_EQ(action.text(), QString::fromUtf8("Check for Updates\u2026"));
    EXPECT_FALSE(action.isEnabled());

    updater.reportCanCheck(true);
    EXPECT_TRUE(test::waitUntil([&] { return action.isEnabled(); }));
    action.trigger();
    EXPECT_EQ(updater.userChecks, 1);

    updater.reportCanCheck(false);
    EXPECT_TRUE(test::waitUntil([&] { return !action.isEnabled(); }));
}

TEST(CheckForUpdatesActionTest, AnUpdaterThatCanAlreadyCheckEnablesTheCommandAtOnce) {
    ScriptedUpdater updater;
    updater.canCheck = true;
    const CheckForUpdatesAction action(updater);
    EXPECT_TRUE(action.isEnabled());
    EXPECT_TRUE(action.model().canCheckForUpdates());
}

class PackageManagedUpdaterTest : public ::testing::Test {
  protected:
    test::TemporaryDirectory folder_;
    QSettings settings_{QString::fromStdString((folder_ / "settings.ini").string()),
                        QSettings::IniFormat};
};

// The tray's command and the settings pane's button give the one answer the package-managed
// updater has; each shows only the answers to the checks it started.
TEST_F(PackageManagedUpdaterTest, TheCommandAndTheButtonBothSayWhereUpdatesComeFrom) {
    PackageManagedUpdater updater(settings_, "1.4", "343");
    EXPECT_TRUE(updater.canCheckForUpdates());
    EXPECT_FALSE(updater.allowsAutomaticUpdates());
    CheckForUpdatesAction action(updater);
    EXPECT_TRUE(action.isEnabled());
    QSignalSpy commandAnswers(&action, &CheckForUpdatesAction::reported);
    action.trigger();
    ASSERT_EQ(commandAnswers.count(), 1);
    const QString report = commandAnswers.at(0).at(0).toString();
    EXPECT_TRUE(report.contains("Ordax 1.4 (343) is installed")) << report.toStdString();
    EXPECT_TRUE(report.contains("package manager"));

    UpdaterSettingsView pane(updater);
    EXPECT_FALSE(pane.automaticDownloadsToggle()->isEnabled());
    QSignalSpy reports(&updater, &Updater::checkReported);
    pane.checkNowButton()->click();
    ASSERT_EQ(reports.count(), 1);
    EXPECT_EQ(reports.at(0).at(0).toString(), report);
    EXPECT_EQ(pane.reportLabel()->text(), report);
    EXPECT_EQ(commandAnswers.count(), 1);
    pane.show();
    EXPECT_TRUE(pane.reportLabel()->isVisible());
    EXPECT_FALSE(test::saveScreenshot(pane, "update-settings").isEmpty());
}

// The answer arrives after the window has taken its height, and a wrapped label asks for its
// height only for a given width: the window kept its old height and the answer's two lines were
// squeezed into less than one. Shown at the default size and at the smallest the window allows,
// before and after the answer.
TEST_F(PackageManagedUpdaterTest, TheCheckAnswerShowsWholeAtTheDefaultAndTheSmallestWindowSize) {
    PackageManagedUpdater updater(settings_, "1.4", "343");
    const auto answerFitsWhole = [](UpdaterSettingsView& pane) {
        QApplication::processEvents();
        const QLabel& answer = *pane.reportLabel();
        EXPECT_TRUE(answer.isVisible());
        EXPECT_GE(answer.height(), answer.heightForWidth(answer.width()))
            << answer.width() << "x" << answer.height() << " in " << pane.width() << "x"
            << pane.height();
        EXPECT_GE(answer.height(), answer.minimumSizeHint().height());
        // Whole inside the window, not hidden under its lower edge.
        EXPECT_LE(answer.mapTo(&pane, QPoint(0, answer.height())).y(), pane.height());
    };
    const struct {
        const char* name;
        bool smallestBeforeTheCheck;
    } cases[] = {{"update-settings-default-size", false}, {"update-settings-minimum-size", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterSettingsView pane(updater);
        pane.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane, 60'000));
        if (c.smallestBeforeTheCheck) {
            pane.resize(pane.minimumSize());
            QApplication::processEvents();
        }
        QTest::mouseClick(pane.checkNowButton(), Qt::LeftButton);
        ASSERT_TRUE(test::waitUntil([&] { return pane.reportLabel()->isVisible(); }));
        answerFitsWhole(pane);
        if (c.smallestBeforeTheCheck) {
            // The smallest window once the answer shows.
            pane.resize(pane.minimumSize());
            answerFitsWhole(pane);
        }
        EXPECT_FALSE(test::saveScreenshot(pane, c.name).isEmpty());
    }
}

// The automatic-check toggle could be switched on and was saved, and nothing said that no check
// would ever run: the pane says so beside it, whole, where the updater does not check by itself.
TEST_F(PackageManagedUpdaterTest, ThePaneSaysBesideTheAutomaticCheckSettingThatNoCheckRuns) {
    PackageManagedUpdater packaged(settings_, "1.4", "343");
    EXPECT_FALSE(packaged.runsAutomaticChecks());
    UpdaterSettingsView pane(packaged);
    pane.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane, 60'000));
    const QLabel* note = pane.automaticChecksNote();
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->isVisible());
    EXPECT_TRUE(note->text().contains("never checks")) << note->text().toStdString();
    EXPECT_GE(note->height(), note->heightForWidth(note->width()));
    // Right below the toggle it speaks of, above the next setting.
    const int noteTop = note->mapTo(&pane, QPoint(0, 0)).y();
    EXPECT_GT(noteTop, pane.automaticChecksToggle()->mapTo(&pane, QPoint(0, 0)).y());
    EXPECT_LT(noteTop, pane.automaticDownloadsToggle()->mapTo(&pane, QPoint(0, 0)).y());
    // The setting is still kept for whoever reads it.
    pane.automaticChecksToggle()->click();
    EXPECT_TRUE(packaged.automaticallyChecksForUpdates());
    EXPECT_FALSE(test::saveScreenshot(pane, "update-settings-automatic-checks-note").isEmpty());

    ScriptedUpdater checking;
    const UpdaterSettingsView checkingPane(checking);
    EXPECT_EQ(checkingPane.automaticChecksNote(), nullptr);
}

// The footnote spoke of a beta installer and an update framework, neither of which exists here:
// installs and updates come through the package manager, as the check's answer says.
TEST_F(PackageManagedUpdaterTest, TheFootnoteSaysWhereInstallsAndUpdatesComeFrom) {
    PackageManagedUpdater updater(settings_, "1.4", "343");
    UpdaterSettingsView pane(updater);
    pane.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane, 60'000));
    const auto* footnote = pane.findChild<QLabel*>("update-footnote");
    ASSERT_NE(footnote, nullptr);
    const QString text = footnote->text();
    for (const char* absent : {"installer", "update framework", "beta"}) {
        EXPECT_FALSE(text.contains(absent, Qt::CaseInsensitive))
            << absent << ": " << text.toStdString();
    }
    EXPECT_TRUE(text.contains("package manager")) << text.toStdString();
    EXPECT_TRUE(text.contains("fan-control helper")) << text.toStdString();
    // Whole, below the settings it speaks of.
    EXPECT_TRUE(footnote->isVisible());
    EXPECT_GE(footnote->height(), footnote->heightForWidth(footnote->width()));
    EXPECT_GT(footnote->mapTo(&pane, QPoint(0, 0)).y(),
              pane.checkNowButton()->mapTo(&pane, QPoint(0, 0)).y());
    EXPECT_FALSE(test::saveScreenshot(pane, "update-settings-footnote").isEmpty());
}

TEST_F(PackageManagedUpdaterTest, TheSettingsOutliveTheUpdaterAndFallBackToDailyWhenUnreadable) {
    {
        PackageManagedUpdater updater(settings_, "1.4", "343");
        EXPECT_FALSE(updater.automaticallyChecksForUpdates());
        EXPECT_EQ(updater.updateCheckInterval(), 86'400);
        updater.setAutomaticallyChecksForUpdates(true);
        updater.setUpdateCheckInterval(604'800);
    }
    PackageManagedUpdater again(settings_, "1.4", "343");
    EXPECT_TRUE(again.automaticallyChecksForUpdates());
    EXPECT_EQ(again.updateCheckInterval(), 604'800);
    settings_.setValue(PackageManagedUpdater::checkIntervalKey, "weekly");
    EXPECT_EQ(again.updateCheckInterval(), 86'400);
}

}  // namespace
}  // namespace ordax
