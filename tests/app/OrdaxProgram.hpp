#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>

#include "support/TemporaryDirectory.hpp"

// What the tests that start the Ordax program itself share: a session bus of
// its own and an environment that keeps its settings, data and sockets in a
// temporary folder.

namespace ordax::test {

class PrivateSessionBus {
  public:
    PrivateSessionBus() {
        process_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (process_.waitForStarted(5000) && process_.waitForReadyRead(5000)) {
            address_ = QString::fromUtf8(process_.readLine()).trimmed();
        }
    }
    ~PrivateSessionBus() { stop(process_); }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // Empty when dbus-daemon could not be started.
    const QString& address() const { return address_; }

    // Asks a process to end, and ends it when it does not.
    static void stop(QProcess& process) {
        if (process.state() == QProcess::NotRunning) {
            return;
        }
        process.terminate();
        if (!process.waitForFinished(10'000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

  private:
    QProcess process_;
    QString address_;
};

// The environment of this process with home, settings, data, runtime folder
// and sockets moved into `folder`, and the session bus at `busAddress`.
inline QProcessEnvironment ordaxProgramEnvironment(const TemporaryDirectory& folder,
                                                   const QString& busAddress) {
    const auto at = [&](const char* name) {
        return QString::fromStdString((folder / name).string());
    };
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
    environment.insert("HOME", QString::fromStdString(folder.path().string()));
    environment.insert("XDG_CONFIG_HOME", at("config"));
    environment.insert("XDG_DATA_HOME", at("data"));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(folder.path().string()));
    environment.insert("ORDAX_HWSIM_SOCKET", at("none.sock"));
    environment.insert("ORDAX_XPC_DIR", at("xpc"));
    // The font cache stays where it is: a fresh one would be built first, and
    // on a busy machine that alone takes longer than the launch.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (!cache.isEmpty()) {
        environment.insert("XDG_CACHE_HOME", cache);
    }
    return environment;
}

}  // namespace ordax::test
