#pragma once

#include <QOpenGLWidget>
#include <functional>

namespace ordax {

// The OpenGL surface of the trend chart: a child that fills the chart's host
// view and hands it the start of its context and each paint. It exists only
// where a context can be made: a window holding an OpenGL widget cannot be
// shown at all without OpenGL, so the host leaves it out there.
class TrendChartSurface final : public QOpenGLWidget {
    Q_OBJECT

  public:
    TrendChartSurface(QWidget* parent, std::function<void()> initialize,
                      std::function<void()> paint);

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
