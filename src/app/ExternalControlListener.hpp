#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shared/Json.hpp"

namespace ordax {

// Receives the system-wide notifications other programs post, as D-Bus signals
// on the session bus:
//   interface io.ordax.velquist.DistributedNotifications, member Post,
//   arguments (s name, a{sv} userInfo), on any object path from any sender.
// The name is the notification's name ("io.ordax.velquist.set-mode" …), the
// dictionary its payload. Only the two notifications the application answers
// are handed on, on the main thread, each with the one payload entry it reads,
// as JSON: a text, Boolean or number as it is, any other value as an object,
// which no payload reader takes for a value.
//
// Any process of the user can post, so each signal costs a few microseconds
// whatever it carries: the name is looked at first, only the entries' keys are
// read until the one wanted, and a payload of more than maxPayloadEntries
// entries is dropped unread, as is one whose wanted text is longer than
// maxTextLength.
class ExternalControlListener final : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* interfaceName = "io.ordax.velquist.DistributedNotifications";
    static constexpr const char* memberName = "Post";
    // Where senders post from by convention; the listener takes any path.
    static constexpr const char* conventionalPath = "/io/ordax/velquist/DistributedNotifications";
    // A request carries one entry; a few more are tolerated, as a sender may
    // add its own.
    static constexpr int maxPayloadEntries = 16;
    // The longest text a request's entry may hold: every value read is a
    // word or two.
    static constexpr int maxTextLength = 256;

    using Handler = std::function<void(const std::string& name, const Json& userInfo)>;

    struct Request {
        std::string name;
        // An object with at most the one entry the notification is read for.
        Json userInfo;
    };

    // Listens from creation until destruction; false from listening() when the
    // bus refused the subscription.
    ExternalControlListener(QDBusConnection bus, Handler handler, QObject* parent = nullptr);
    ~ExternalControlListener() override;

    bool listening() const { return listening_; }

    // The request a received signal carries, or nothing for a signal of another
    // name or shape, or with a payload over the limits.
    static std::optional<Request> requestFrom(const QDBusMessage& message);
    // The entry under `key` of the payload a D-Bus dictionary carries, as a JSON
    // object holding that entry alone (empty without it); null for anything
    // but a dictionary of at most maxPayloadEntries entries, or when the entry
    // is a text longer than maxTextLength.
    static Json payloadEntry(const QVariant& dictionary, std::string_view key);

  private slots:
    void receive(const QDBusMessage& message);

  private:
    QDBusConnection bus_;
    Handler handler_;
    bool listening_ = false;
};

}  // namespace ordax
