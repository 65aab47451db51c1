#pragma once

#include <QString>

namespace ordax::test {

// Every test of the application runs with one QApplication, made before the
// first test and gone after the last. Under an X server (xvfb-run in the test
// script) it is a real display; without one it falls back to Qt's offscreen
// platform, where tests that need OpenGL or a window manager skip.
bool hasRealDisplay();

// The one font the tests measure text with, so sizes are the same on every machine.
inline const QString kTestFontFamily = QStringLiteral("DejaVu Sans");

}  // namespace ordax::test
