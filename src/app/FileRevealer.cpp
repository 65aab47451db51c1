#include "app/FileRevealer.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>
#include <utility>

namespace ordax {

FileRevealer::FileRevealer(QDBusConnection bus, QString service, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), service_(std::move(service)) {}

void FileRevealer::reveal(const std::filesystem::path& item) {
    const QString path = QString::fromStdString(item.string());
    const QString folder = QString::fromStdString(
        std::filesystem::is_directory(item) ? item.string() : item.parent_path().string());
    QDBusMessage call = QDBusMessage::createMethodCall(service_, fileManagerPath,
                                                       fileManagerInterface, "ShowItems");
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [folder](QDBusPendingCallWatcher* finished) {
                if (finished->isError()) {
                    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
                }
                finished->deleteLater();
            });
}

}  // namespace ordax
