#include "app/SingleInstance.hpp"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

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
    // The owner may be this very process on another connection (tests): keep
    // the event loop turning while waiting.
    const QDBusMessage answer = bus_.call(call, QDBus::BlockWithGui, timeoutMilliseconds);
    return answer.type() == QDBusMessage::ReplyMessage;
}

void SingleInstance::ShowDashboard() {
    emit showDashboardRequested();
}

}  // namespace ordax
