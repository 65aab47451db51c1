#include "app/SingleInstance.hpp"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QEventLoop>
#include <QTimer>

namespace ordax {

SingleInstance::SingleInstance(QDBusConnection bus, QString serviceName, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), serviceName_(std::move(serviceName)) {}

SingleInstance::~SingleInstance() {
    if (ownsName_ && bus_.isConnected()) {
        bus_.interface()->unregisterService(serviceName_);
    }
    if (registeredObject_) {
        bus_.unregisterObject(objectPath);
    }
}

SingleInstance::Claim SingleInstance::claim() {
    if (ownsName_) {
        return Claim::owner;
    }
    if (!bus_.isConnected() || bus_.interface() == nullptr) {
        return Claim::unavailable;
    }
    // The object answers before the name is taken, so that a launch that finds
    // the name always finds someone to ask.
    if (!registeredObject_) {
        registeredObject_ =
            bus_.registerObject(objectPath, this, QDBusConnection::ExportScriptableSlots);
        if (!registeredObject_) {
            return Claim::unavailable;
        }
    }
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        bus_.interface()->registerService(serviceName_, QDBusConnectionInterface::DontQueueService,
                                          QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid()) {
        return Claim::unavailable;
    }
    if (reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        ownsName_ = true;
        return Claim::owner;
    }
    bus_.unregisterObject(objectPath);
    registeredObject_ = false;
    return Claim::taken;
}

bool SingleInstance::askOwnerToShowDashboard(int timeoutMilliseconds) {
    if (!bus_.isConnected()) {
        return false;
    }
    const QDBusMessage call =
        QDBusMessage::createMethodCall(serviceName_, objectPath, interfaceName, "ShowDashboard");
    // Not a blocking call that keeps the event loop turning: Qt 6.4's looks for
    // the answer before it starts listening for it, and an answer that comes in
    // between is never heard, so the launch waits for ever (seen: a test program
    // stuck there). A watcher is set up under the call's own lock and hears
    // every answer, and the deadline ends the wait even so. The event loop
    // still turns, as the owner may be this very process on another connection.
    QDBusPendingCallWatcher watcher(bus_.asyncCall(call, timeoutMilliseconds));
    if (!watcher.isFinished()) {
        QEventLoop loop;
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
        QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        deadline.start(timeoutMilliseconds);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    return watcher.isFinished() && watcher.reply().type() == QDBusMessage::ReplyMessage;
}

void SingleInstance::ShowDashboard() {
    emit showDashboardRequested();
}

}  // namespace ordax
