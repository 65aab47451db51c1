#pragma once

#include <QDir>
#include <QString>
#include <QWidget>

namespace ordax::test {

// Saves a picture of the widget as <build>/screenshots/<name>.png for people to
// look at; tests never compare pixels. Returns where it went, empty on failure.
inline QString saveScreenshot(QWidget& widget, const QString& name) {
    const QString folder = QStringLiteral(ORDAX_SCREENSHOT_DIR);
    if (!QDir().mkpath(folder)) {
        return {};
    }
    const QString path = folder + "/" + name + ".png";
    return widget.grab().save(path, "PNG") ? path : QString();
}

}  // namespace ordax::test
