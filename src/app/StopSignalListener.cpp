#include "app/StopSignalListener.hpp"

#include <QCoreApplication>

#include "platform/stop_signals/StopSignals.hpp"

namespace ordax {

StopSignalListener::StopSignalListener(int descriptor, QObject* parent)
    : QObject(parent), descriptor_(descriptor), notifier_(descriptor, QSocketNotifier::Read) {
    connect(&notifier_, &QSocketNotifier::activated, this, &StopSignalListener::receive);
}

void StopSignalListener::receive() {
    if (platform::takeStopSignal(descriptor_) != 0) {
        QCoreApplication::exit(0);
    }
}

}  // namespace ordax
