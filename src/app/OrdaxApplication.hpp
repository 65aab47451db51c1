#pragma once

class QApplication;

namespace ordax {

// Names the application (its settings live under "Ordax"), builds the
// application's objects and runs the event loop until the application quits.
int runOrdaxApplication(QApplication& application);

}  // namespace ordax
