#pragma once

class QApplication;

namespace ordax {
namespace platform {
class StopSignals;
}

// Names the application (its settings live under "Ordax"). When another Ordax
// of this user runs, asks it to show its dashboard and returns 0; otherwise
// builds the application's objects, shows the dashboard and runs the event loop
// until the application quits ("Quit Ordax" in the tray menu, or a stop signal
// taken over by `stopSignals`; null for none). Closing the window never quits. On the way out the
// fans are handed back to the system.
int runOrdaxApplication(QApplication& application,
                        const platform::StopSignals* stopSignals = nullptr);

}  // namespace ordax
