#pragma once

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QProcess>

#include "AppRuntimeHarness.hpp"
#include "OrdaxProgram.hpp"
#include "telemetry_bridge/SMCFanService.hpp"

namespace ordax::test {

// Waits until every fan of the machine is under manual control, or the program
// has ended; false when neither happens within two minutes. With a sender the
// cooldown is asked for every half second meanwhile: the program starts
// listening some time after it starts.
inline bool waitUntilProgramHoldsTheFans(const QProcess& program, SMCFanService& machine,
                                         const QDBusConnection* cooldownSender) {
    QElapsedTimer sinceRequest;
    return waitUntil(
        [&] {
            if (program.state() != QProcess::Running) {
                return true;
            }
            if (cooldownSender && (!sinceRequest.isValid() || sinceRequest.elapsed() > 500)) {
                cooldownSender->send(cooldownOn());
                sinceRequest.start();
            }
            return everyFan(machine, true);
        },
        120'000);
}

}  // namespace ordax::test
