#pragma once

#include <QElapsedTimer>
#include <QString>

#include "BuildPaths.hpp"
#include "PrivateDisplay.hpp"

namespace ordax::test {

// The capture card's Start button, pressed from the keyboard on a display of the test's own (so
// the keys reach the program's window only), at most once a second while no capture runs: the
// focus moves from widget to widget until Return lands on it, the card's default button.
class CaptureStartKeys {
  public:
    // Whether a capture runs; presses the keys again when none does and a second has passed.
    bool capturing(const PrivateDisplay& display, bool running) {
        if (running) {
            return true;
        }
        if (!since_.isValid() || since_.elapsed() > 1000) {
            display.runScript(
                repositoryFile("tests/app/press-keys"),
                {QStringLiteral("Ordax"), QStringLiteral("Tab"), QStringLiteral("Return")});
            since_.start();
        }
        return false;
    }

  private:
    QElapsedTimer since_;
};

}  // namespace ordax::test
