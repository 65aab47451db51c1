#pragma once

class QApplication;

namespace ordax {

// Names the application (its settings live under "Ordax"). When another Ordax
// of this user runs, asks it to show its dashboard and returns 0; otherwise
// builds the application's objects, shows the dashboard and runs the event loop
// until the application quits. Closing the window never quits.
int runOrdaxApplication(QApplication& application);

}  // namespace ordax
