#include "app/ApplicationCommands.hpp"

#include <QAction>
#include <QKeySequence>
#include <QMessageBox>

#include "app/AppUpdater.hpp"

namespace ordax {

ApplicationCommands::ApplicationCommands(Updater& updater, QObject* parent)
    : QObject(parent),
      updater_(updater),
      checkForUpdates_(new CheckForUpdatesAction(updater, this)),
      settings_(new QAction(QString::fromUtf8(settingsTitle), this)) {
    settings_->setObjectName("settings");
    // Most Linux desktops bind nothing to the standard Settings key; Ctrl+, is
    // where users of other desktops reach for it.
    QList<QKeySequence> keys = QKeySequence::keyBindings(QKeySequence::Preferences);
    const QKeySequence comma(Qt::CTRL | Qt::Key_Comma);
    if (!keys.contains(comma)) {
        keys.append(comma);
    }
    settings_->setShortcuts(keys);
    connect(settings_, &QAction::triggered, this, &ApplicationCommands::showSettings);
    connect(checkForUpdates_, &CheckForUpdatesAction::reported, this, [](const QString& report) {
        auto* answer = new QMessageBox(QMessageBox::Information, "Check for Updates", report);
        answer->setAttribute(Qt::WA_DeleteOnClose);
        answer->show();
    });
}

ApplicationCommands::~ApplicationCommands() {
    // A top-level window of its own, owned by nobody else.
    delete settingsWindow_.data();
}

QList<QAction*> ApplicationCommands::actions() const {
    return {checkForUpdates_, settings_};
}

void ApplicationCommands::showSettings() {
    if (!settingsWindow_) {
        settingsWindow_ = new UpdaterSettingsView(updater_);
        settingsWindow_->setAttribute(Qt::WA_DeleteOnClose);
    }
    settingsWindow_->show();
    settingsWindow_->raise();
    settingsWindow_->activateWindow();
}

}  // namespace ordax
