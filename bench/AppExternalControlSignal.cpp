// What one external-control signal costs the application's main thread,
// whatever another process of the user puts in it. Runs against a private
// dbus-daemon it starts itself.
//
// BM_ReadRequest: the listener's own work on a message as it arrived off the
// bus (its payload still unread in the message), per payload.
// BM_MainThreadPerSignal: the main thread's CPU time from the signal's arrival
// to the end of its handling, Qt's delivery included; a small valid request
// follows each signal, so each figure includes that one (see "small request").

#include <benchmark/benchmark.h>
#include <time.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QEventLoop>
#include <QProcess>
#include <QVariantMap>
#include <optional>
#include <stdexcept>
#include <thread>

#include "app/ExternalControlListener.hpp"

namespace {

using namespace ordax;

constexpr const char* kSetMode = "io.ordax.velquist.set-mode";

// Keeps the last message a method call brought: the way to hold on to a message
// as the bus delivered it.
class MessageCatcher final : public QDBusVirtualObject {
  public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        caught = message;
        return true;
    }
    std::optional<QDBusMessage> caught;
};

struct PrivateBus {
    PrivateBus() : application(argc, argv) {
        daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!daemon.waitForStarted(5000) || !daemon.waitForReadyRead(5000)) {
            throw std::runtime_error("needs dbus-daemon");
        }
        const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
        receiver = QDBusConnection::connectToBus(address, "receiver");
        sender = QDBusConnection::connectToBus(address, "sender");
        if (!receiver.isConnected() || !sender.isConnected()) {
            throw std::runtime_error("cannot reach the private bus");
        }
        receiver.registerVirtualObject("/catcher", &catcher);
    }
    ~PrivateBus() {
        daemon.terminate();
        daemon.waitForFinished(5000);
    }

    static PrivateBus& instance() {
        static PrivateBus bus;
        return bus;
    }

    int argc = 1;
    char name[16] = "bench";
    char* argv[2] = {name, nullptr};
    QCoreApplication application;
    QProcess daemon;
    QDBusConnection receiver{QString()};
    QDBusConnection sender{QString()};
    MessageCatcher catcher;
};

enum class Payload { small, hundredThousandKeys, megabyteText, megabyteName, unknownMember };

QDBusMessage build(Payload payload, QDBusMessage message) {
    QString name = QString::fromLatin1(kSetMode);
    QVariantMap userInfo{{QStringLiteral("mode"), QStringLiteral("quiet")}};
    switch (payload) {
        case Payload::small:
        case Payload::unknownMember:
            break;
        case Payload::hundredThousandKeys:
            for (int i = 0; i < 100'000; ++i) {
                userInfo.insert(QStringLiteral("key%1").arg(i), i);
            }
            break;
        case Payload::megabyteText:
            userInfo.insert(QStringLiteral("mode"), QString(1 << 20, QLatin1Char('q')));
            break;
        case Payload::megabyteName:
            name = QString(1 << 20, QLatin1Char('n'));
            break;
    }
    message << name << userInfo;
    return message;
}

QDBusMessage signalOf(Payload payload) {
    const char* member =
        payload == Payload::unknownMember ? "Posted" : ExternalControlListener::memberName;
    return build(payload, QDBusMessage::createSignal(ExternalControlListener::conventionalPath,
                                                     ExternalControlListener::interfaceName,
                                                     QString::fromLatin1(member)));
}

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void BM_ReadRequest(benchmark::State& state) {
    PrivateBus& bus = PrivateBus::instance();
    const auto payload = static_cast<Payload>(state.range(0));
    bus.catcher.caught.reset();
    QDBusMessage call = build(
        payload, QDBusMessage::createMethodCall(
                     bus.receiver.baseService(), "/catcher", ExternalControlListener::interfaceName,
                     QString::fromLatin1(ExternalControlListener::memberName)));
    call.setAutoStartService(false);
    bus.sender.send(call);
    while (!bus.catcher.caught) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    const QDBusMessage arrived = *bus.catcher.caught;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ExternalControlListener::requestFrom(arrived));
    }
}
BENCHMARK(BM_ReadRequest)
    ->ArgName("payload")
    ->Arg(static_cast<int>(Payload::small))
    ->Arg(static_cast<int>(Payload::hundredThousandKeys))
    ->Arg(static_cast<int>(Payload::megabyteText))
    ->Arg(static_cast<int>(Payload::megabyteName))
    ->Unit(benchmark::kMicrosecond);

void BM_MainThreadPerSignal(benchmark::State& state) {
    PrivateBus& bus = PrivateBus::instance();
    const auto payload = static_cast<Payload>(state.range(0));
    const QDBusMessage probe = signalOf(payload);
    const QDBusMessage small = signalOf(Payload::small);
    QEventLoop loop;
    ExternalControlListener listener(bus.receiver, [&](const std::string&, const Json& userInfo) {
        if (userInfo == Json{{"mode", "quiet"}}) {
            loop.quit();
        }
    });
    for (auto _ : state) {
        // Sent from another thread: a sender builds its message on its own time.
        std::thread post([&] {
            bus.sender.send(probe);
            if (payload != Payload::small) {
                bus.sender.send(small);
            }
        });
        const double start = threadSeconds();
        loop.exec();
        state.SetIterationTime(threadSeconds() - start);
        post.join();
    }
}
BENCHMARK(BM_MainThreadPerSignal)
    ->ArgName("payload")
    ->Arg(static_cast<int>(Payload::small))
    ->Arg(static_cast<int>(Payload::hundredThousandKeys))
    ->Arg(static_cast<int>(Payload::megabyteText))
    ->Arg(static_cast<int>(Payload::megabyteName))
    ->Arg(static_cast<int>(Payload::unknownMember))
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
