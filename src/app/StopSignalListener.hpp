#pragma once

#include <QObject>
#include <QSocketNotifier>

namespace ordax {

// Ends the event loop with status 0 when a stop signal (SIGTERM, SIGINT,
// SIGHUP) arrives on the descriptor platform::openStopSignals() gave: what
// runs after the loop hands back what the application holds, as after "Quit
// Ordax". The descriptor stays the caller's. Main thread only.
class StopSignalListener final : public QObject {
    Q_OBJECT

  public:
    explicit StopSignalListener(int descriptor, QObject* parent = nullptr);

  private:
    void receive();

    int descriptor_;
    QSocketNotifier notifier_;
};

}  // namespace ordax
