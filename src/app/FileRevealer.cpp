#include "app/FileRevealer.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>
#include <utility>

namespace ordax {

FileRevealer::FileRevealer(QDBusConnection bus, QString service, FolderOpener openFolder,
                           QObject* parent)
    : QObject(parent),
      bus_(std::move(bus)),
      service_(std::move(service)),
      openFolder_(openFolder ? std::move(openFolder)
                             : [](const QUrl& folder) { QDesktopServices::openUrl(folder); }) {}

void FileRevealer::reveal(const std::filesystem::path& item) {
    const QString path = QString::fromStdString(item.string());
    const QString folder = QString::fromStdString(
        std::filesystem::is_directory(item) ? item.string() : item.parent_path().string());
    QDBusMessage call = QDBusMessage::createMethodCall(service_, fileManagerPath,
                                                       fileManagerInterface, "ShowItems");
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, folder](QDBusPendingCallWatcher* finished) {
                if (finished->isError()) {
                    openFolder_(QUrl::fromLocalFile(folder));
                }
                finished->deleteLater();
            });
}

}  // namespace ordax
