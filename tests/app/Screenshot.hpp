#pragma once

#include <QDir>
#include <QPainter>
#include <QPixmap>
#include <QString>
#include <QTest>
#include <QWidget>

#include "BuildPaths.hpp"
#include "app/dashboard/FixedViewportTrendChartView.hpp"

namespace ordax::test {

// The widget as it shows on screen. The trend chart draws in a window of its
// own, which a widget's grab leaves out: each visible chart's frame is laid
// over its place.
inline QPixmap grabWithCharts(QWidget& widget) {
    QPixmap picture = widget.grab();
    QPainter painter(&picture);
    for (FixedViewportTrendChartView* chart : widget.findChildren<FixedViewportTrendChartView*>()) {
        if (!chart->isVisible()) {
            continue;
        }
        // Its context comes with the window's first exposure; a chart that
        // never gets one is left out of the picture.
        if (chart->surface() != nullptr &&
            !QTest::qWaitFor([chart] { return chart->renderer() != nullptr; }, 2000)) {
            continue;
        }
        const QImage frame = chart->grabFramebuffer();
        if (!frame.isNull()) {
            painter.drawImage(chart->mapTo(&widget, QPoint(0, 0)), frame);
        }
    }
    return picture;
}

// Saves a picture of the widget as <build>/screenshots/<name>.png for people to
// look at; tests never compare pixels. Returns where it went, empty on failure.
inline QString saveScreenshot(QWidget& widget, const QString& name) {
    const QString folder = screenshotFolder();
    if (!QDir().mkpath(folder)) {
        return {};
    }
    const QString path = folder + "/" + name + ".png";
    return grabWithCharts(widget).save(path, "PNG") ? path : QString();
}

}  // namespace ordax::test
