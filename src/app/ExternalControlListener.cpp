/*
 * Turns D-Bus signals into calls of one handler. The constructor subscribes, receive() passes each
 * message to requestFrom(), and that checks in order of cost: the signature, the name, then the
 * payload through payloadEntry(). Null JSON from a lower step means the payload is refused and
 * becomes an absent request, while an empty object means the wanted entry was missing and still
 * reaches the handler.
 */
#include "app/ExternalControlListener.hpp"

#include <QDBusArgument>
#include <QDBusVariant>
#include <QMetaType>
#include <QVariantMap>
#include <utility>

#include "shared/ExternalControl.hpp"

namespace ordax {

namespace {

// Null is reserved for an overlong text, so that withinTextLimit() can tell it from a value of an
// unsupported type, which becomes an empty object.
Json jsonValue(const QVariant& value) {
    QVariant unwrapped = value;
    // Undoes one wrapping and no more: a QDBusVariant inside another falls through to the default
    // branch.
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
            // Kept unsigned, as a value above 9223372036854775807 would turn negative as a signed
            // 64-bit number.
            return unwrapped.toULongLong();
        case QMetaType::Double:
            return unwrapped.toDouble();
        case QMetaType::QString: {
            // Null: over the limit, which drops the whole request.
            const QString text = unwrapped.toString();
            // The size counts UTF-16 units: 256 of them pass, 257 give null.
            if (text.size() > ExternalControlListener::maxTextLength) {
                return nullptr;
            }
            return text.toStdString();
        }
        default:
            return Json::object();
    }
}

// A missing key passes, since only a null entry marks a text over the limit.
bool withinTextLimit(const Json& payload, std::string_view key) {
    const auto found = payload.find(std::string(key));
    return found == payload.end() || !found->is_null();
}

// The one payload entry each notification is read for; nothing for any other name.
std::optional<std::string_view> payloadKeyOf(const QString& name) {
    const auto named = [&name](std::string_view expected) {
        // The size is passed along because a string_view need not end in a null character.
        return name == QLatin1StringView(expected.data(), static_cast<qsizetype>(expected.size()));
    };
    if (named(ExternalControl::setModeNotificationName)) {
        return ExternalControl::modeUserInfoKey;
    }
    if (named(ExternalControl::setCooldownNotificationName)) {
        return ExternalControl::cooldownEnabledUserInfoKey;
    }
    return std::nullopt;
}

}  // namespace

ExternalControlListener::ExternalControlListener(QDBusConnection bus, Handler handler,
                                                 QObject* parent)
    : QObject(parent), bus_(std::move(bus)), handler_(std::move(handler)) {
    // An empty service and an empty path match any sender and any object. A bus that is not
    // connected is never asked, and listening_ stays false.
    listening_ = bus_.isConnected() && bus_.connect(QString(), QString(), interfaceName, memberName,
                                                    this, SLOT(receive(QDBusMessage)));
}

ExternalControlListener::~ExternalControlListener() {
    if (listening_) {
        // Names the same six arguments as the connect call, because they identify the subscription
        // to remove.
        bus_.disconnect(QString(), QString(), interfaceName, memberName, this,
                        SLOT(receive(QDBusMessage)));
    }
}

Json ExternalControlListener::payloadEntry(const QVariant& dictionary, std::string_view key) {
    const QString wanted = QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
    Json payload = Json::object();
    // A dictionary built inside the process can be held as a map, whereas one received from the
    // bus is a QDBusArgument still to be read.
    if (dictionary.metaType() == QMetaType::fromType<QVariantMap>()) {
        const QVariantMap entries = dictionary.toMap();
        if (entries.size() > maxPayloadEntries) {
            return nullptr;
        }
        if (const auto found = entries.constFind(wanted); found != entries.cend()) {
            payload[std::string(key)] = jsonValue(found.value());
        }
        return withinTextLimit(payload, key) ? payload : Json(nullptr);
    }
    if (dictionary.metaType() != QMetaType::fromType<QDBusArgument>()) {
        return nullptr;
    }
    // Straight from the message: each key is read, each value is skipped
    // unread but the wanted one, and reading stops past the limit.
    const auto argument = qvariant_cast<QDBusArgument>(dictionary);
    if (argument.currentSignature() != QStringLiteral("a{sv}")) {
        return nullptr;
    }
    bool withinLimit = true;
    int count = 0;
    argument.beginMap();
    while (!argument.atEnd()) {
        // Counted before the entry is opened: the 16th is still read, the 17th ends the loop and
        // the whole payload is refused, even if the wanted entry was already found.
        if (++count > maxPayloadEntries) {
            withinLimit = false;
            break;
        }
        argument.beginMapEntry();
        QString entryKey;
        argument >> entryKey;
        // The first of repeated keys counts, so that one value at most is read.
        if (entryKey == wanted && payload.empty()) {
            QDBusVariant value;
            argument >> value;
            payload[std::string(key)] = jsonValue(value.variant());
        }
        argument.endMapEntry();
    }
    argument.endMap();
    return withinLimit && withinTextLimit(payload, key) ? payload : Json(nullptr);
}

std::optional<ExternalControlListener::Request> ExternalControlListener::requestFrom(
    const QDBusMessage& message) {
    // Any other shape is no notification of ours.
    if (message.signature() != QStringLiteral("sa{sv}")) {
        return std::nullopt;
    }
    // The signature promises a string and a dictionary, so indexes 0 and 1 both exist.
    const QVariantList arguments = message.arguments();
    const QString name = arguments[0].toString();
    const std::optional<std::string_view> key = payloadKeyOf(name);
    if (!key) {
        return std::nullopt;
    }
    Json userInfo = payloadEntry(arguments[1], *key);
    if (userInfo.is_null()) {
        return std::nullopt;
    }
    return Request{name.toStdString(), std::move(userInfo)};
}

void ExternalControlListener::receive(const QDBusMessage& message) {
    // Calling an empty std::function would throw, and without a handler there is no use in reading
    // the message.
    if (!handler_) {
        return;
    }
    if (const auto request = requestFrom(message)) {
        handler_(request->name, request->userInfo);
    }
}

}  // namespace ordax
