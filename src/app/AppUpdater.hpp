#pragma once

#include <QAction>
#include <QObject>
#include <QString>
#include <QWidget>
#include <array>
#include <optional>
#include <string>
#include <string_view>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSettings;

namespace ordax {

// How often automatic update checks run; the raw value is the interval in seconds.
enum class UpdateCheckIntervalOption { hourly, daily, weekly, monthly };

inline constexpr std::array<UpdateCheckIntervalOption, 4> kUpdateCheckIntervalOptions{
    UpdateCheckIntervalOption::hourly, UpdateCheckIntervalOption::daily,
    UpdateCheckIntervalOption::weekly, UpdateCheckIntervalOption::monthly};

// 3600, 86400, 604800 and 2629800 (30.4375 days) seconds.
double rawValue(UpdateCheckIntervalOption option);
// "Hourly", "Daily", "Weekly", "Monthly".
std::string_view label(UpdateCheckIntervalOption option);
// Only an exact interval names an option.
std::optional<UpdateCheckIntervalOption> updateCheckIntervalOption(double seconds);
// The option nearest to the interval; on a tie the shorter one.
UpdateCheckIntervalOption closestUpdateCheckInterval(double seconds);

// What the application asks of whatever keeps it up to date.
class Updater : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;

    virtual bool canCheckForUpdates() const = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool value) = 0;
    virtual bool automaticallyDownloadsUpdates() const = 0;
    virtual void setAutomaticallyDownloadsUpdates(bool value) = 0;
    virtual bool allowsAutomaticUpdates() const = 0;
    virtual double updateCheckInterval() const = 0;
    virtual void setUpdateCheckInterval(double seconds) = 0;
    // Whether the automatic-check setting makes it check by itself; where it
    // does not, the pane says so beside the setting.
    virtual bool runsAutomaticChecks() const { return true; }
    // A check the user asked for.
    virtual void checkForUpdates() = 0;

  signals:
    void canCheckForUpdatesChanged(bool canCheck);
    // What a check the user asked for found, in a sentence.
    void checkReported(const QString& report);
};

// Writes versions with their build numbers, "1.4 (343)".
struct BuildAwareVersionDisplayer {
    static std::string installedVersion(const std::string& displayVersion,
                                        const std::string& buildVersion);
    // Rewrites the installed display version the same way and returns the
    // offered update's "<display version> (<version>)".
    static std::string offeredUpdateVersion(const std::string& updateDisplayVersion,
                                            const std::string& updateVersion,
                                            std::string& installedDisplayVersion,
                                            const std::string& installedBuildVersion);
};

// On Debian the package manager installs updates, so this updater checks no
// feed: it keeps the update settings the pane shows, but never checks by itself
// whatever they say and never allows automatic installs, and answers every
// check, at once, with the installed version and where updates come from. That
// answer is always available, so it can always check.
class PackageManagedUpdater final : public Updater {
    Q_OBJECT

  public:
    static constexpr const char* automaticChecksKey = "ordax.updates.automatic_checks";
    static constexpr const char* automaticDownloadsKey = "ordax.updates.automatic_downloads";
    static constexpr const char* checkIntervalKey = "ordax.updates.check_interval";
    static constexpr double defaultCheckInterval = 86400;

    PackageManagedUpdater(QSettings& settings, std::string displayVersion, std::string buildVersion,
                          QObject* parent = nullptr);

    bool canCheckForUpdates() const override { return true; }
    bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool value) override;
    bool automaticallyDownloadsUpdates() const override;
    void setAutomaticallyDownloadsUpdates(bool value) override;
    bool allowsAutomaticUpdates() const override { return false; }
    double updateCheckInterval() const override;
    void setUpdateCheckInterval(double seconds) override;
    bool runsAutomaticChecks() const override { return false; }
    void checkForUpdates() override;

    QString checkReport() const;

  private:
    QSettings& settings_;
    std::string displayVersion_;
    std::string buildVersion_;
};

// Follows the updater's can-check flag, each change delivered through the
// main thread's event loop.
class CheckForUpdatesViewModel final : public QObject {
    Q_OBJECT

  public:
    explicit CheckForUpdatesViewModel(Updater& updater, QObject* parent = nullptr);

    bool canCheckForUpdates() const { return canCheckForUpdates_; }

  signals:
    void canCheckForUpdatesChanged(bool canCheck);

  private:
    void assign(bool canCheck);

    bool canCheckForUpdates_ = false;
};

// The "Check for Updates…" command: enabled while the updater can check. The
// answer to a check it started comes back through reported(), for whoever shows it.
class CheckForUpdatesAction final : public QAction {
    Q_OBJECT

  public:
    static constexpr const char* title = "Check for Updates\u2026";

    CheckForUpdatesAction(Updater& updater, QObject* parent = nullptr);

    const CheckForUpdatesViewModel& model() const { return *model_; }

  signals:
    void reported(const QString& report);

  private:
    CheckForUpdatesViewModel* model_;
    // Checks started elsewhere (the settings pane's button) are answered there.
    bool awaitingReport_ = false;
};

// The update settings pane. It reads the updater once, when made; from then on
// its own state leads and every change goes straight to the updater.
class UpdaterSettingsView final : public QWidget {
    Q_OBJECT

  public:
    static constexpr int paneWidth = 420;
    static constexpr const char* noAutomaticChecksNote =
        "Saved, but Ordax never checks by itself here: updates come through the system's "
        "package manager.";
    static constexpr const char* installationNote =
        "Ordax and its fan-control helper, which runs as a system service, are installed "
        "together, and updates of both come through the system's package manager; Ordax "
        "installs and updates nothing itself.";

    explicit UpdaterSettingsView(Updater& updater, QWidget* parent = nullptr);

    QCheckBox* automaticChecksToggle() const { return automaticChecks_; }
    QCheckBox* automaticDownloadsToggle() const { return automaticDownloads_; }
    QComboBox* checkFrequencyPicker() const { return frequency_; }
    QPushButton* checkNowButton() const { return checkNow_; }
    QLabel* reportLabel() const { return report_; }
    // Null where the updater checks by itself.
    QLabel* automaticChecksNote() const { return automaticChecksNote_; }
    UpdateCheckIntervalOption selectedCheckInterval() const { return selectedCheckInterval_; }

  private:
    void applyEnabledRules();
    // Keeps the window at least as tall as its content at its width.
    void keepContentWhole();

    Updater& updater_;
    UpdateCheckIntervalOption selectedCheckInterval_;
    QCheckBox* automaticChecks_;
    QCheckBox* automaticDownloads_;
    QComboBox* frequency_;
    QPushButton* checkNow_;
    QLabel* report_;
    QLabel* automaticChecksNote_ = nullptr;
};

}  // namespace ordax
