#include "app/ExternalControlListener.hpp"

#include <QDBusArgument>
#include <QDBusVariant>
#include <QMetaType>
#include <QVariantMap>
#include <utility>

namespace ordax {

namespace {

Json jsonValue(const QVariant& value) {
    QVariant unwrapped = value;
    if (unwrapped.canConvert<QDBusVariant>() &&
        unwrapped.metaType() == QMetaType::fromType<QDBusVariant>()) {
        unwrapped = qvariant_cast<QDBusVariant>(unwrapped).variant();
    }
    switch (unwrapped.metaType().id()) {
        case QMetaType::Bool:
            return unwrapped.toBool();
        case QMetaType::UChar:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::Int:
        case QMetaType::LongLong:
            return unwrapped.toLongLong();
        case QMetaType::UInt:
        case QMetaType::ULongLong:
            return unwrapped.toULongLong();
        case QMetaType::Double:
            return unwrapped.toDouble();
        case QMetaType::QString:
            return unwrapped.toString().toStdString();
        default:
            return Json::object();
    }
}

}  // namespace

ExternalControlListener::ExternalControlListener(QDBusConnection bus, Handler handler,
                                                 QObject* parent)
    : QObject(parent), bus_(std::move(bus)), handler_(std::move(handler)) {
    listening_ = bus_.isConnected() && bus_.connect(QString(), QString(), interfaceName, memberName,
                                                    this, SLOT(receive(QDBusMessage)));
}

ExternalControlListener::~ExternalControlListener() {
    if (listening_) {
        bus_.disconnect(QString(), QString(), interfaceName, memberName, this,
                        SLOT(receive(QDBusMessage)));
    }
}

Json ExternalControlListener::payloadFrom(const QVariant& dictionary) {
    QVariantMap entries;
    if (dictionary.metaType() == QMetaType::fromType<QDBusArgument>()) {
        const auto argument = qvariant_cast<QDBusArgument>(dictionary);
        if (argument.currentSignature() != QStringLiteral("a{sv}")) {
            return nullptr;
        }
        argument >> entries;
    } else if (dictionary.metaType() == QMetaType::fromType<QVariantMap>()) {
        entries = dictionary.toMap();
    } else {
        return nullptr;
    }
    Json payload = Json::object();
    for (auto entry = entries.cbegin(); entry != entries.cend(); ++entry) {
        payload[entry.key().toStdString()] = jsonValue(entry.value());
    }
    return payload;
}

void ExternalControlListener::receive(const QDBusMessage& message) {
    // Any other shape is no notification of ours.
    if (message.signature() != QStringLiteral("sa{sv}")) {
        return;
    }
    const QVariantList arguments = message.arguments();
    if (handler_) {
        handler_(arguments[0].toString().toStdString(), payloadFrom(arguments[1]));
    }
}

}  // namespace ordax
