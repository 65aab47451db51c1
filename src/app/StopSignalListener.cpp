#include "app/StopSignalListener.hpp"

#include <QCoreApplication>

#include "platform/stop_signals/StopSignals.hpp"

namespace ordax {

StopSignalListener::StopSignalListener(const platform::StopSignals& signals, QObject* parent)
    : QObject(parent), signals_(signals), notifier_(signals.descriptor(), QSocketNotifier::Read) {
    connect(&notifier_, &QSocketNotifier::activated, this, &StopSignalListener::receive);
}

void StopSignalListener::receive() {
    // Readable, so the wait only takes the request that is there.
    if (signals_.wait() != 0) {
        QCoreApplication::exit(0);
    }
}

}  // namespace ordax
