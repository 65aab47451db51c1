#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

namespace ordax {

// Shows user notifications through the desktop's notification service on the
// session bus. Permission is the service being there: the first notification of
// the process first asks the service what it offers, once; nothing waits for
// or examines the answer, and a missing service makes every call fail quietly.
class NotificationCoordinator final : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* desktopNotificationService = "org.freedesktop.Notifications";
    static constexpr const char* notificationsPath = "/org/freedesktop/Notifications";
    static constexpr const char* notificationsInterface = "org.freedesktop.Notifications";

    explicit NotificationCoordinator(QDBusConnection bus = QDBusConnection::sessionBus(),
                                     QString service = desktopNotificationService,
                                     QObject* parent = nullptr);

    bool authorizationRequested() const { return authorizationRequested_; }
    void requestAuthorizationIfNeeded();
    // Shows a title and a body at once, without a sound; returns without waiting.
    void post(const QString& title, const QString& body);

  private:
    QDBusConnection bus_;
    QString service_;
    bool authorizationRequested_ = false;
};

}  // namespace ordax
