#pragma once

class QApplication;

namespace ordax {

// Names the application (its settings live under "Ordax"). When another Ordax
// of this user runs, asks it to show its dashboard and returns 0; otherwise
// builds the application's objects, shows the dashboard and runs the event loop
// until the application quits ("Quit Ordax" in the tray menu, or a stop signal
// on `stopSignals`, a descriptor from platform::openStopSignals(); -1 for
// none). Closing the window never quits. On the way out the fans are handed
// back to the system.
int runOrdaxApplication(QApplication& application, int stopSignals = -1);

}  // namespace ordax
