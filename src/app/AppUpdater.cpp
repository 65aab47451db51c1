/*
 * Keeps the update preferences in the settings store, answers update checks, and puts both on
 * screen as a menu action and a settings pane. A check runs one way: the action or the pane's
 * button calls the updater, which broadcasts its answer through checkReported, and each listener
 * decides whether the answer is its own. The pane copies the updater's values into its widgets
 * before connecting any handler, so opening it writes nothing back; after that each toggle or
 * choice goes straight to the updater. Intervals travel as seconds and are matched to the four
 * options only for display.
 */
#include "app/AppUpdater.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/dashboard/DashboardStyle.hpp"

namespace ordax {

double rawValue(UpdateCheckIntervalOption option) {
    switch (option) {
        case UpdateCheckIntervalOption::hourly:
            return 3600;
        case UpdateCheckIntervalOption::daily:
            return 86400;
        case UpdateCheckIntervalOption::weekly:
            return 604800;
        case UpdateCheckIntervalOption::monthly:
            return 2629800;
    }
    // Reached only by a value outside the four enumerators, which then counts as hourly, as in
    // label().
    return 3600;
}

std::string_view label(UpdateCheckIntervalOption option) {
    switch (option) {
        case UpdateCheckIntervalOption::hourly:
            return "Hourly";
        case UpdateCheckIntervalOption::daily:
            return "Daily";
        case UpdateCheckIntervalOption::weekly:
            return "Weekly";
        case UpdateCheckIntervalOption::monthly:
            return "Monthly";
    }
    return "Hourly";
}

// Compares doubles exactly, which works because the option values are whole seconds: 86400 gives
// daily, 86401 gives nothing. Use closestUpdateCheckInterval() where an answer is needed for every
// input.
std::optional<UpdateCheckIntervalOption> updateCheckIntervalOption(double seconds) {
    for (const auto option : kUpdateCheckIntervalOptions) {
        if (rawValue(option) == seconds) {
            return option;
        }
    }
    return std::nullopt;
}

// Scans from the shortest interval and starts with hourly as the best so far. 50000 seconds is
// 46400 from hourly and 36400 from daily, so daily wins; 45000 is 41400 from both, so hourly
// stays. A NaN makes each comparison false and also ends as hourly.
UpdateCheckIntervalOption closestUpdateCheckInterval(double seconds) {
    UpdateCheckIntervalOption best = UpdateCheckIntervalOption::hourly;
    for (const auto candidate : kUpdateCheckIntervalOptions) {
        // Strictly closer only: a tie keeps the shorter interval found first.
        if (std::fabs(rawValue(candidate) - seconds) < std::fabs(rawValue(best) - seconds)) {
            best = candidate;
        }
    }
    return best;
}

std::string BuildAwareVersionDisplayer::installedVersion(const std::string& displayVersion,
                                                         const std::string& buildVersion) {
    return displayVersion + " (" + buildVersion + ")";
}

// The installed version is both input and output, so pass it bare: "1.4" with build "343" becomes
// "1.4 (343)", and passing that result in again would append the build a second time.
std::string BuildAwareVersionDisplayer::offeredUpdateVersion(
    const std::string& updateDisplayVersion, const std::string& updateVersion,
    std::string& installedDisplayVersion, const std::string& installedBuildVersion) {
    installedDisplayVersion = installedVersion(installedDisplayVersion, installedBuildVersion);
    return updateDisplayVersion + " (" + updateVersion + ")";
}

PackageManagedUpdater::PackageManagedUpdater(QSettings& settings, std::string displayVersion,
                                             std::string buildVersion, QObject* parent)
    : Updater(parent),
      settings_(settings),
      displayVersion_(std::move(displayVersion)),
      buildVersion_(std::move(buildVersion)) {}

bool PackageManagedUpdater::automaticallyChecksForUpdates() const {
    return settings_.value(automaticChecksKey, false).toBool();
}

void PackageManagedUpdater::setAutomaticallyChecksForUpdates(bool value) {
    settings_.setValue(automaticChecksKey, value);
}

// This is only the stored choice. Whether it can take effect is answered by
// allowsAutomaticUpdates(), which is false for this updater.
bool PackageManagedUpdater::automaticallyDownloadsUpdates() const {
    return settings_.value(automaticDownloadsKey, false).toBool();
}

void PackageManagedUpdater::setAutomaticallyDownloadsUpdates(bool value) {
    settings_.setValue(automaticDownloadsKey, value);
}

double PackageManagedUpdater::updateCheckInterval() const {
    bool ok = false;
    const double seconds = settings_.value(checkIntervalKey).toDouble(&ok);
    // A missing or non-numeric value leaves ok false and yields the daily default, as do negative,
    // infinite and NaN values. Zero passes, and the pane then shows it as hourly. The setter
    // stores what it is given, so this read is where bad values are filtered.
    return ok && std::isfinite(seconds) && seconds >= 0 ? seconds : defaultCheckInterval;
}

void PackageManagedUpdater::setUpdateCheckInterval(double seconds) {
    settings_.setValue(checkIntervalKey, seconds);
}

QString PackageManagedUpdater::checkReport() const {
    return QString::fromStdString(
        "Ordax " + BuildAwareVersionDisplayer::installedVersion(displayVersion_, buildVersion_) +
        " is installed. Updates arrive through the system's package manager; Ordax does not "
        "check for them itself.");
}

void PackageManagedUpdater::checkForUpdates() {
    // Emitted from inside the call, so directly connected receivers have already run when
    // checkForUpdates() returns.
    emit checkReported(checkReport());
}

CheckForUpdatesViewModel::CheckForUpdatesViewModel(Updater& updater, QObject* parent)
    : QObject(parent) {
    // Takes the starting value by hand, since the connection below only carries later changes.
    // Nobody can be connected to this object's own signal yet, so its creator has to read
    // canCheckForUpdates() once itself.
    assign(updater.canCheckForUpdates());
    connect(&updater, &Updater::canCheckForUpdatesChanged, this, &CheckForUpdatesViewModel::assign,
            Qt::QueuedConnection);
}

void CheckForUpdatesViewModel::assign(bool canCheck) {
    // Repeated values stop here, so the signal means a real change.
    if (canCheck == canCheckForUpdates_) {
        return;
    }
    canCheckForUpdates_ = canCheck;
    emit canCheckForUpdatesChanged(canCheck);
}

CheckForUpdatesAction::CheckForUpdatesAction(Updater& updater, QObject* parent)
    : QAction(QString::fromUtf8(title), parent),
      model_(new CheckForUpdatesViewModel(updater, this)) {
    setObjectName("check-for-updates");
    // The model took its first value before this action could listen to it, so the starting state
    // is copied here and the connection below handles the rest.
    setEnabled(model_->canCheckForUpdates());
    connect(model_, &CheckForUpdatesViewModel::canCheckForUpdatesChanged, this,
            &QAction::setEnabled);
    connect(&updater, &Updater::checkReported, this, [this](const QString& report) {
        // The updater's answer reaches every listener, so the flag picks out the one this action
        // asked for. It is cleared before emitting, so a receiver that triggers the action again
        // from its slot has its new request kept rather than wiped.
        if (awaitingReport_) {
            awaitingReport_ = false;
            emit reported(report);
        }
    });
    // Set before the check starts: an updater may answer before checkForUpdates() returns.
    connect(this, &QAction::triggered, &updater, [this, &updater] {
        // With PackageManagedUpdater the whole round happens inside the next call: the flag is
        // set, the answer arrives, the handler above clears the flag and reported() goes out.
        awaitingReport_ = true;
        updater.checkForUpdates();
    });
}

UpdaterSettingsView::UpdaterSettingsView(Updater& updater, QWidget* parent)
    : QWidget(parent),
      updater_(updater),
      selectedCheckInterval_(closestUpdateCheckInterval(updater.updateCheckInterval())) {
    setObjectName("update-settings");
    setWindowTitle("Ordax Settings");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 20);
    outer->setSpacing(12);

    auto* section = new QGroupBox("Updates", this);
    auto* form = new QFormLayout(section);
    automaticChecks_ = new QCheckBox("Automatically check for updates", section);
    automaticChecks_->setObjectName("update-automatic-checks");
    automaticChecks_->setChecked(updater.automaticallyChecksForUpdates());
    automaticDownloads_ = new QCheckBox("Automatically download and install updates", section);
    automaticDownloads_->setObjectName("update-automatic-downloads");
    automaticDownloads_->setChecked(updater.automaticallyDownloadsUpdates());
    frequency_ = new QComboBox(section);
    frequency_->setObjectName("update-check-frequency");
    for (const auto option : kUpdateCheckIntervalOptions) {
        // Passing data() without a length needs a terminated string, which holds because label()
        // returns views of whole string literals.
        frequency_->addItem(QString::fromUtf8(label(option).data()),
                            QVariant::fromValue(rawValue(option)));
    }
    // Casting the option to an index relies on the enumerators and kUpdateCheckIntervalOptions
    // having the same order. The handler that stores a choice is connected further down, so a
    // saved interval of 50000 seconds shows as Daily here but stays 50000 until the user picks
    // another entry.
    frequency_->setCurrentIndex(static_cast<int>(selectedCheckInterval_));
    checkNow_ = new QPushButton("Check for Updates Now", section);
    checkNow_->setObjectName("update-check-now");
    form->addRow(automaticChecks_);
    if (!updater.runsAutomaticChecks()) {
        automaticChecksNote_ = new QLabel(noAutomaticChecksNote, section);
        automaticChecksNote_->setObjectName("update-automatic-checks-note");
        automaticChecksNote_->setWordWrap(true);
        automaticChecksNote_->setFont(dashboardFont(DashboardTextStyle::footnote));
        applyTint(automaticChecksNote_, DashboardTint::secondary);
        form->addRow(automaticChecksNote_);
    }
    form->addRow(automaticDownloads_);
    form->addRow("Check frequency", frequency_);
    form->addRow(checkNow_);
    report_ = new QLabel(section);
    report_->setObjectName("update-check-report");
    report_->setWordWrap(true);
    report_->setFont(dashboardFont(DashboardTextStyle::footnote));
    // Takes no room in the form until the first answer arrives.
    report_->hide();
    form->addRow(report_);
    outer->addWidget(section);

    auto* footnote = new QLabel(installationNote, this);
    footnote->setObjectName("update-footnote");
    footnote->setWordWrap(true);
    footnote->setFont(dashboardFont(DashboardTextStyle::footnote));
    applyTint(footnote, DashboardTint::secondary);
    outer->addWidget(footnote);
    outer->addStretch(1);
    // Has to come before keepContentWhole(), which measures the wrapped text at the current width.
    setFixedWidth(paneWidth);

    connect(automaticChecks_, &QCheckBox::toggled, this, [this](bool on) {
        updater_.setAutomaticallyChecksForUpdates(on);
        if (!on) {
            // Turning checks off turns downloads off too, through the
            // downloads toggle's own handler.
            automaticDownloads_->setChecked(false);
        }
        // Runs after the downloads box may have been unticked. Ticking checks again makes the
        // frequency available but does not bring back an earlier downloads choice.
        applyEnabledRules();
    });
    connect(automaticDownloads_, &QCheckBox::toggled, this,
            [this](bool on) { updater_.setAutomaticallyDownloadsUpdates(on); });
    connect(frequency_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // A combo box reports -1 when it has no current entry, which must not be used as an array
        // index.
        if (index < 0 || index >= static_cast<int>(kUpdateCheckIntervalOptions.size())) {
            return;
        }
        selectedCheckInterval_ = kUpdateCheckIntervalOptions[static_cast<std::size_t>(index)];
        updater_.setUpdateCheckInterval(rawValue(selectedCheckInterval_));
    });
    connect(checkNow_, &QPushButton::clicked, &updater_, &Updater::checkForUpdates);
    // Unlike the menu action, the pane does not filter: it shows the answer to any check made
    // while it exists, wherever that check was started. The new text can wrap to more lines, so
    // the height is worked out again.
    connect(&updater_, &Updater::checkReported, this, [this](const QString& report) {
        report_->setText(report);
        report_->show();
        keepContentWhole();
    });
    // The boxes were filled before their handlers were connected, so the rules have not been
    // applied yet.
    applyEnabledRules();
    keepContentWhole();
}

void UpdaterSettingsView::keepContentWhole() {
    // The layout's minimum size leaves out what wrapped labels need at the pane's width, so a
    // window sized before the answer showed would squeeze its lines; the width is fixed, so the
    // height that shows everything is known and becomes the window's least.
    layout()->activate();
    const int needed =
        std::max(layout()->totalHeightForWidth(width()), layout()->totalMinimumSize().height());
    setMinimumHeight(needed);
    // Grows the window but does not shrink it: one the user has made taller keeps its height.
    if (height() < needed) {
        resize(width(), needed);
    }
}

// Changes only what can be operated, not what is ticked or stored. Downloads need both the checks
// box and the updater's permission, so under PackageManagedUpdater that box stays disabled even
// with checks on.
void UpdaterSettingsView::applyEnabledRules() {
    const bool checks = automaticChecks_->isChecked();
    automaticDownloads_->setEnabled(checks && updater_.allowsAutomaticUpdates());
    frequency_->setEnabled(checks);
}

}  // namespace ordax
