#include <QApplication>

#include "app/OrdaxApplication.hpp"
#include "platform/stop_signals/StopSignals.hpp"

int main(int argc, char** argv) {
    // Before the application starts any thread, so that none of them takes a
    // stop signal's default action and leaves the fans as they are.
    const int stopSignals = ordax::platform::openStopSignals();
    QApplication application(argc, argv);
    return ordax::runOrdaxApplication(application, stopSignals);
}
