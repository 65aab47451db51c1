/*
 * Sends desktop notifications as D-Bus calls that wait for no reply; post() first lets the
 * one-time capability query go out on the same connection.
 */
#include "app/NotificationCoordinator.hpp"

#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>
#include <utility>

namespace ordax {

NotificationCoordinator::NotificationCoordinator(QDBusConnection bus, QString service,
                                                 QObject* parent)
    : QObject(parent), bus_(std::move(bus)), service_(std::move(service)) {}

void NotificationCoordinator::requestAuthorizationIfNeeded() {
    if (authorizationRequested_) {
        return;
    }
    // Set before the send, whose result is ignored, so a failed query is not repeated.
    authorizationRequested_ = true;
    bus_.send(QDBusMessage::createMethodCall(service_, notificationsPath, notificationsInterface,
                                             "GetCapabilities"));
}

void NotificationCoordinator::post(const QString& title, const QString& body) {
    requestAuthorizationIfNeeded();
    QDBusMessage notify = QDBusMessage::createMethodCall(service_, notificationsPath,
                                                         notificationsInterface, "Notify");
    const QVariantMap hints{{QStringLiteral("suppress-sound"), true}};
    // Notify takes its arguments by position and type: 0u must stay unsigned and replaces no
    // earlier notification, and -1 leaves the expiry time to the service.
    notify << QStringLiteral("Ordax") << 0u << QString() << title << body << QStringList() << hints
           << -1;
    bus_.send(notify);
}

}  // namespace ordax
