#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

namespace ordax {

// One Ordax per user: the first launch owns a name on the session bus, and a
// later launch asks the owner to show its dashboard instead of starting again.
class SingleInstance final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "io.ordax.velquist.Ordax")

  public:
    static constexpr const char* defaultServiceName = "io.ordax.velquist.Ordax";
    static constexpr const char* objectPath = "/io/ordax/velquist/Ordax";
    static constexpr const char* interfaceName = "io.ordax.velquist.Ordax";

    enum class Claim {
        // This process is the one instance.
        owner,
        // Another process owns the name.
        taken,
        // No session bus, or it refused: run without the guarantee.
        unavailable,
    };

    explicit SingleInstance(QDBusConnection bus = QDBusConnection::sessionBus(),
                            QString serviceName = defaultServiceName, QObject* parent = nullptr);
    ~SingleInstance() override;

    Claim claim();
    // Asks the owner of the name to show its dashboard; false when it did not answer.
    bool askOwnerToShowDashboard(int timeoutMilliseconds = 5000);

  public slots:
    Q_SCRIPTABLE void ShowDashboard();

  signals:
    void showDashboardRequested();

  private:
    QDBusConnection bus_;
    QString serviceName_;
    bool registeredObject_ = false;
    bool ownsName_ = false;
};

}  // namespace ordax
