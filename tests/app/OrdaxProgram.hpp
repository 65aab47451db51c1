#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QScreen>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <filesystem>
#include <optional>
#include <vector>

#include "BuildPaths.hpp"
#include "app/ExternalControlListener.hpp"
#include "support/DefaultSignals.hpp"
#include "support/FanControlHelperProcess.hpp"
#include "support/SimulatedHardware.hpp"
#include "support/TemporaryDirectory.hpp"
#include "telemetry_bridge/SMCFanService.hpp"

// What the tests that start the Ordax program itself share: a session bus of
// its own and an environment that keeps its settings, data and sockets in a
// temporary folder.

namespace ordax::test {

// Gives a program that the test will signal the default signal actions and
// an empty signal mask, whatever this process inherited.
inline void giveDefaultSignals(QProcess& process) {
    process.setChildProcessModifier(&restoreDefaultSignals);
}

// A dbus-daemon of the test's own, so that the program's single-instance name
// and its external control meet no other test.
class PrivateSessionBus {
  public:
    PrivateSessionBus() {
        giveDefaultSignals(process_);
        process_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        // Generous: it prints its address at once, unless the computer is crowded.
        if (process_.waitForStarted(60'000) && process_.waitForReadyRead(60'000)) {
            address_ = QString::fromUtf8(process_.readLine()).trimmed();
        }
    }
    ~PrivateSessionBus() {
        QDBusConnection::disconnectFromBus(connectionName());
        stop(process_);
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // Empty when dbus-daemon could not be started.
    const QString& address() const { return address_; }
    // This process's own connection to the bus, kept until the bus goes.
    QDBusConnection connection() const {
        return QDBusConnection::connectToBus(address_, connectionName());
    }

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
    QString connectionName() const { return QStringLiteral("ordax-private-bus ") + address_; }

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
    // Mesa's libraries are unloaded with the last GL context and leave what
    // they allocated unreachable, under an address the leak checker can no
    // longer name; the exit status stays the program's own. Its objects are
    // checked for leaks by the tests that build them in this process.
    const QString sanitizerOptions = environment.value("ASAN_OPTIONS");
    environment.insert("ASAN_OPTIONS", sanitizerOptions.isEmpty()
                                           ? QStringLiteral("detect_leaks=0")
                                           : sanitizerOptions + QStringLiteral(":detect_leaks=0"));
    return environment;
}

// The same, with the program pointed at a simulated machine and the helper that serves it.
inline QProcessEnvironment ordaxProgramEnvironment(const TemporaryDirectory& folder,
                                                   const QString& busAddress,
                                                   const SimulatedHardware& machine,
                                                   const FanControlHelperProcess& helper) {
    QProcessEnvironment environment = ordaxProgramEnvironment(folder, busAddress);
    environment.insert("ORDAX_HWSIM_SOCKET", QString::fromStdString(machine.socketPath()));
    environment.insert("ORDAX_XPC_DIR", QString::fromStdString(helper.directory().path.string()));
    return environment;
}

// The same for a program shown on this process's own X display, reading
// `machine`: what tests that look at its windows start it with.
inline QProcessEnvironment ordaxProgramOnThisDisplay(const TemporaryDirectory& folder,
                                                     const QString& busAddress,
                                                     const SimulatedHardware& machine) {
    QProcessEnvironment environment = ordaxProgramEnvironment(folder, busAddress);
    environment.insert("ORDAX_HWSIM_SOCKET", QString::fromStdString(machine.socketPath()));
    environment.insert("QT_QPA_PLATFORM", "xcb");
    return environment;
}

// Saves a picture of a window of another program on this display as
// <build>/screenshots/<name>.png; false when it could not.
inline bool saveWindowScreenshot(unsigned long window, const QString& name) {
    const QString folder = screenshotFolder();
    QScreen* screen = QGuiApplication::primaryScreen();
    return QDir().mkpath(folder) && screen != nullptr &&
           screen->grabWindow(static_cast<WId>(window)).save(folder + "/" + name + ".png", "PNG");
}

// The ways the application may write the fans: through the helper, or itself,
// as the hybrid controller does once the helper fails its requests (with
// --hybrid-fans), or as the local controller always does.
enum class FanPath { helper, hybridLocalFallback, localOnly };

inline const char* flagOf(FanPath path) {
    switch (path) {
        case FanPath::helper:
            return "--xpc-only-fans";
        case FanPath::hybridLocalFallback:
            return "--hybrid-fans";
        case FanPath::localOnly:
            return "--local-only-fans";
    }
    return "";
}

// Starts the helper the path needs, if any, and gives the service folder to
// point the application at. On the hybrid path the helper answers but reaches
// no machine: each of its fan requests fails, and the hybrid controller reads
// and writes the fans itself.
inline std::filesystem::path startHelperFor(FanPath path,
                                            std::optional<FanControlHelperProcess>& helper,
                                            const TemporaryDirectory& folder) {
    if (path == FanPath::localOnly) {
        return folder / "no-helper";
    }
    std::optional<ScopedHwsimSocket> nowhere;
    if (path == FanPath::hybridLocalFallback) {
        nowhere.emplace((folder / "no-machine.sock").string());
    }
    helper.emplace();
    return helper->directory().path;
}

// What a program test of a fan path starts before the program: a simulated machine, the helper
// the path needs, a private session bus, and the program's environment pointed at all three.
// Without a dbus-daemon the bus has no address, and the test is skipped.
struct ProgramOnTheMachine {
    explicit ProgramOnTheMachine(FanPath path)
        : services(startHelperFor(path, helper, folder)),
          environment(ordaxProgramEnvironment(folder, bus.address())) {
        environment.insert("ORDAX_HWSIM_SOCKET", QString::fromStdString(machine.socketPath()));
        environment.insert("ORDAX_XPC_DIR", QString::fromStdString(services.string()));
    }

    bool hasBus() const { return !bus.address().isEmpty(); }

    SimulatedHardware machine;
    TemporaryDirectory folder;
    std::optional<FanControlHelperProcess> helper;
    std::filesystem::path services;
    PrivateSessionBus bus;
    QProcessEnvironment environment;
};

// What another program sends to hold every fan at its maximum, heard by a
// program launched with --allow-external-control.
inline QDBusMessage cooldownOn() {
    QDBusMessage signal = QDBusMessage::createSignal(ExternalControlListener::conventionalPath,
                                                     ExternalControlListener::interfaceName,
                                                     ExternalControlListener::memberName);
    signal << QStringLiteral("io.ordax.velquist.set-cooldown")
           << QVariantMap{{QStringLiteral("enabled"), true}};
    return signal;
}

// Every fan of the machine is under manual control (or, with `manual` false,
// the system's); false when no fan reads.
inline bool everyFan(SMCFanService& machine, bool manual) {
    const std::vector<FanLimits> fans = machine.readFans();
    for (const FanLimits& fan : fans) {
        if (fan.supportsManual != manual) {
            return false;
        }
    }
    return !fans.empty();
}

// A top-level window on the X display as xwininfo reports it.
struct ShownWindow {
    unsigned long id = 0;
    int width = 0;
    int height = 0;
};

// Whether shownWindowNamed() can look: it asks xwininfo.
inline bool canFindWindows() {
    return !QStandardPaths::findExecutable("xwininfo").isEmpty();
}

inline QString xwininfo(const QStringList& arguments) {
    QProcess info;
    info.start("xwininfo", arguments);
    if (!info.waitForFinished(10'000) || info.exitCode() != 0) {
        return {};
    }
    return QString::fromUtf8(info.readAllStandardOutput());
}

// The mapped top-level window with this title on this process's display; a
// program has unmapped helper windows of the same name besides.
inline std::optional<ShownWindow> shownWindowNamed(const QString& name) {
    const QRegularExpression child(QStringLiteral("^\\s*(0x[0-9a-f]+) \"%1\":.* (\\d+)x(\\d+)\\+")
                                       .arg(QRegularExpression::escape(name)),
                                   QRegularExpression::MultilineOption);
    auto children = child.globalMatch(xwininfo({"-root", "-children"}));
    while (children.hasNext()) {
        const QRegularExpressionMatch match = children.next();
        if (xwininfo({"-id", match.captured(1)})
                .contains(QStringLiteral("Map State: IsViewable"))) {
            return ShownWindow{match.captured(1).toULong(nullptr, 16), match.captured(2).toInt(),
                               match.captured(3).toInt()};
        }
    }
    return std::nullopt;
}

}  // namespace ordax::test
