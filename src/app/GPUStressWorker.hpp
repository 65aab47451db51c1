#pragma once

#include <QOpenGLContext>
#include <QOpenGLShaderProgram>
#include <QSurfaceFormat>
#include <memory>
#include <vector>

class QOffscreenSurface;

namespace ordax {

// The synthetic GPU load: one OpenGL 4.3 compute shader over a float buffer,
// compiled at run time from source held here, dispatched once per pass and
// waited for. Lives on the thread that dispatches: its context is current there
// from creation to destruction. The surface must have been made on the main
// thread and must outlive the worker.
class GPUStressWorker {
  public:
    static constexpr int defaultElementCount = 1'048'576;
    static constexpr int defaultIterations = 1'024;
    // One invocation per element, in groups of this many.
    static constexpr int groupSize = 64;
    // Each element x is replaced `iterations` times by sin(x)·cos(x) + √(|x| + 0.0001).
    static const char* const spinKernelSource;

    // An OpenGL 4.3 core profile, the least that runs compute kernels: the
    // worker's context asks for it, and the surface it draws on is made with it.
    static QSurfaceFormat surfaceFormat();

    // No worker when the context is not OpenGL 4.3 or later, or the kernel,
    // program or buffer cannot be made.
    static std::unique_ptr<GPUStressWorker> create(QOffscreenSurface& surface,
                                                   int elementCount = defaultElementCount,
                                                   int iterations = defaultIterations);
    ~GPUStressWorker();
    GPUStressWorker(const GPUStressWorker&) = delete;
    GPUStressWorker& operator=(const GPUStressWorker&) = delete;

    // One dispatch over every element; returns once it has completed. Each
    // dispatch starts from the values the previous one wrote.
    void dispatch();
    // The buffer as it is now.
    std::vector<float> contents();

    // Element i starts at (i mod 1024) × 0.01.
    static float initialValue(int index);
    // The kernel's work on one value, on the processor, for comparison.
    static float spin(float x, int iterations);

  private:
    GPUStressWorker(QOffscreenSurface& surface, int elementCount, int iterations);
    bool build();

    QOffscreenSurface& surface_;
    const int elementCount_;
    const int iterations_;
    QOpenGLContext context_;
    std::unique_ptr<QOpenGLShaderProgram> program_;
    unsigned buffer_ = 0;
};

}  // namespace ordax
