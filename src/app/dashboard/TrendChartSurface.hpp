#pragma once

#include <QOpenGLWindow>
#include <functional>

namespace ordax {

// The OpenGL surface of the trend chart: a native child window that fills the
// chart's host view and hands it the start of its context and each paint. Being
// a window of its own, only its rectangle goes through OpenGL: an OpenGL widget
// would have every repaint of any widget in the dashboard composed through the
// driver, the whole window each time. It exists only where a context can be
// made; the host leaves it out elsewhere.
class TrendChartSurface final : public QOpenGLWindow {
    Q_OBJECT

  public:
    TrendChartSurface(std::function<void()> initialize, std::function<void()> paint);

    // Whether this process can make the context the chart draws with.
    static bool canMakeContext();

  protected:
    void initializeGL() override;
    void paintGL() override;

  private:
    std::function<void()> initialize_;
    std::function<void()> paint_;
};

}  // namespace ordax
