#include "app/StopSignalListener.hpp"

#include <QCoreApplication>

#include "platform/stop_signals/StopSignals.hpp"

namespace ordax {

StopSignalListener::StopSignalListener(const platform::StopSignals& stops, QObject* parent)
    : QObject(parent), stops_(stops), notifier_(stops.descriptor(), QSocketNotifier::Read) {
    connect(&notifier_, &QSocketNotifier::activated, this, &StopSignalListener::receive);
}

void StopSignalListener::receive() {
    // Readable, so the wait only takes the request that is there.
    if (stops_.wait() != 0) {
        QCoreApplication::exit(0);
    }
}

}  // namespace ordax
