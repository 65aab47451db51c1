#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <functional>
#include <string>

#include "shared/Json.hpp"

namespace ordax {

// Receives the system-wide notifications other programs post, as D-Bus signals
// on the session bus:
//   interface io.ordax.velquist.DistributedNotifications, member Post,
//   arguments (s name, a{sv} userInfo), on any object path from any sender.
// The name is the notification's name ("io.ordax.velquist.set-mode" …), the
// dictionary its payload. Each signal is handed on, on the main thread, with the
// payload as JSON: texts, Booleans and numbers as they are, any other value as
// an object, which no payload reader takes for a value.
class ExternalControlListener final : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* interfaceName = "io.ordax.velquist.DistributedNotifications";
    static constexpr const char* memberName = "Post";
    // Where senders post from by convention; the listener takes any path.
    static constexpr const char* conventionalPath = "/io/ordax/velquist/DistributedNotifications";

    using Handler = std::function<void(const std::string& name, const Json& userInfo)>;

    // Listens from creation until destruction; false from listening() when the
    // bus refused the subscription.
    ExternalControlListener(QDBusConnection bus, Handler handler, QObject* parent = nullptr);
    ~ExternalControlListener() override;

    bool listening() const { return listening_; }

    // The payload a D-Bus dictionary carries, as JSON.
    static Json payloadFrom(const QVariant& dictionary);

  private slots:
    void receive(const QDBusMessage& message);

  private:
    QDBusConnection bus_;
    Handler handler_;
    bool listening_ = false;
};

}  // namespace ordax
