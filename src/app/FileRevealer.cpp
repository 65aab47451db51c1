#include "app/FileRevealer.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QUrl>
#include <exception>
#include <system_error>
#include <utility>

#include "platform/child_process/ChildProcess.hpp"

namespace ordax {

namespace {

// The desktop's own opener, started as a program of its own with signals as a fresh process has
// them: this process holds its stop signals blocked, and the opener, or the file manager it
// becomes, must still end when the session asks it to. The URL form never reads as an option.
void openWithDesktopDefault(const QUrl& folder) {
    platform::startDetached("xdg-open", {folder.toEncoded().toStdString()});
}

}  // namespace

FileRevealer::FileRevealer(QDBusConnection bus, QString service, FolderOpener openFolder,
                           FailureReporter reportFailure, QObject* parent)
    : QObject(parent),
      bus_(std::move(bus)),
      service_(std::move(service)),
      openFolder_(openFolder ? std::move(openFolder) : FolderOpener(openWithDesktopDefault)),
      reportFailure_(std::move(reportFailure)) {}

void FileRevealer::reveal(const std::filesystem::path& item) {
    const QString path = QString::fromStdString(item.string());
    // Never throws: this runs in work posted to the main thread. What cannot be looked at is
    // taken for a file, and its folder is opened.
    std::error_code unreadable;
    const QString folder = QString::fromStdString(std::filesystem::is_directory(item, unreadable)
                                                      ? item.string()
                                                      : item.parent_path().string());
    QDBusMessage call = QDBusMessage::createMethodCall(service_, fileManagerPath,
                                                       fileManagerInterface, "ShowItems");
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, folder](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                if (!finished->isError()) {
                    return;
                }
                try {
                    openFolder_(QUrl::fromLocalFile(folder));
                } catch (const std::exception& error) {
                    if (reportFailure_) {
                        reportFailure_(error.what());
                    }
                }
            });
}

}  // namespace ordax
