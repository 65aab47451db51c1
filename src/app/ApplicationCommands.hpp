#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

class QAction;

namespace ordax {

class CheckForUpdatesAction;
class Updater;
class UpdaterSettingsView;

// The application's own commands, "Check for Updates…" and "Settings…", made
// once and offered wherever the user looks for them: the tray's menu and the
// dashboard window's. The settings window is made on first demand and brought
// forward on every later one; the answer to a check shows in a message box.
// Main thread only.
class ApplicationCommands final : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* settingsTitle = "Settings\u2026";

    explicit ApplicationCommands(Updater& updater, QObject* parent = nullptr);
    ~ApplicationCommands() override;
    ApplicationCommands(const ApplicationCommands&) = delete;
    ApplicationCommands& operator=(const ApplicationCommands&) = delete;

    // In menu order.
    QList<QAction*> actions() const;
    QAction& settingsAction() const { return *settings_; }
    CheckForUpdatesAction& checkForUpdatesAction() const { return *checkForUpdates_; }
    // Null until first asked for, and again once closed.
    UpdaterSettingsView* settingsWindow() const { return settingsWindow_; }

  private:
    void showSettings();

    Updater& updater_;
    CheckForUpdatesAction* checkForUpdates_;
    QAction* settings_;
    QPointer<UpdaterSettingsView> settingsWindow_;
};

}  // namespace ordax
