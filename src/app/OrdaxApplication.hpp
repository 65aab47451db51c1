#pragma once

class QApplication;

namespace ordax {
namespace platform {
class StopSignals;
}

// Names the application (its settings live under "Ordax"). When another Ordax
// of this user runs, asks it to show its dashboard and returns 0; otherwise
// builds the application's objects, shows the dashboard and runs the event loop
// until the application quits ("Quit Ordax" in the tray menu or its shortcut in
// the window, the window closed where no tray exists, or a stop signal taken
// over by `stopSignals`; null for none). On every way out, a lost display
// included, the fans are handed back to the system before anything else is
// waited for; a capture export under way then ends with the process and is
// finished at the next launch.
int runOrdaxApplication(QApplication& application,
                        const platform::StopSignals* stopSignals = nullptr);

}  // namespace ordax
