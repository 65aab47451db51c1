#pragma once

#include <QObject>
#include <QSocketNotifier>

namespace ordax {
namespace platform {
class StopSignals;
}

// Ends the event loop with status 0 when a stop signal (SIGTERM, SIGINT,
// SIGHUP) arrives through `stops`: what
// runs after the loop hands back what the application holds, as after "Quit
// Ordax". `stops` stays the caller's and outlives this. Main thread only.
class StopSignalListener final : public QObject {
    Q_OBJECT

  public:
    explicit StopSignalListener(const platform::StopSignals& stops, QObject* parent = nullptr);

    // Takes a stop request that is waiting and ends the event loop for it; false, at once, when
    // none is (the loop may wake with nothing to read). Called when the descriptor is readable.
    bool receive();

  private:
    const platform::StopSignals& stops_;
    QSocketNotifier notifier_;
};

}  // namespace ordax
