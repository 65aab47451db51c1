#include "app/StopSignalListener.hpp"

#include <QCoreApplication>
#include <system_error>

#include "platform/stop_signals/StopSignals.hpp"

namespace ordax {

StopSignalListener::StopSignalListener(const platform::StopSignals& stops, QObject* parent)
    : QObject(parent), stops_(stops), notifier_(stops.descriptor(), QSocketNotifier::Read) {
    connect(&notifier_, &QSocketNotifier::activated, this, &StopSignalListener::receive);
}

bool StopSignalListener::receive() {
    try {
        if (stops_.take() == 0) {
            return false;
        }
    } catch (const std::system_error&) {
        // A broken descriptor would wake the loop for ever, and no later stop could be told
        // from it: ending as for a stop hands back what the application holds while it can.
        notifier_.setEnabled(false);
    }
    QCoreApplication::exit(0);
    return true;
}

}  // namespace ordax
