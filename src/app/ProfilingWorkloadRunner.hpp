#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/GPUStressWorker.hpp"
#include "profiling/ProfilingRecords.hpp"

class QOffscreenSurface;

namespace ordax {

// Puts a known synthetic load on the machine while a capture asks for one: a
// set of CPU tasks, a GPU task that dispatches a compute kernel again and
// again, or both. Its operations run one at a time and may be called from any
// thread but the main thread's own waits: start() may wait for the GPU pass
// under way of a previous load to end.
class ProfilingWorkloadRunner {
  public:
    struct Environment {
        // Active processors; the CPU load runs one task per two of them.
        std::function<unsigned()> activeProcessorCount;
        // Whether to try the GPU at all; the GPU load also needs the runner to be
        // made on the main thread of a GUI application whose platform has OpenGL.
        bool allowGPU = true;
        int gpuElementCount = GPUStressWorker::defaultElementCount;
        int gpuIterations = GPUStressWorker::defaultIterations;
    };

    // Make it on the main thread: the GPU's offscreen surface is made here.
    ProfilingWorkloadRunner();
    explicit ProfilingWorkloadRunner(Environment environment);
    // Stops every load and waits for it to end.
    ~ProfilingWorkloadRunner();
    ProfilingWorkloadRunner(const ProfilingWorkloadRunner&) = delete;
    ProfilingWorkloadRunner& operator=(const ProfilingWorkloadRunner&) = delete;

    // Stops any load, then starts the CPU load for cpuStress, the GPU load for
    // gpuStress, both for mixedStress (the CPU part alone where the GPU load
    // cannot be made) and nothing for realWorkflowCapture.
    void start(ProfilingScenario scenario);
    // Tells every task to end and returns without waiting for them.
    void stop();

    // max(1, processors ÷ 2).
    static std::size_t cpuTaskCount(unsigned activeProcessors);

    // What runs now, for the dashboard's tests and ours.
    std::size_t startedCPUTasks() const;
    bool gpuLoadStarted() const;
    // Load threads that have not ended yet, old loads included.
    std::size_t liveThreads() const { return liveThreads_.load(); }
    std::uint64_t gpuDispatches() const { return gpuDispatches_.load(); }

  private:
    void startCPUStressTasks();
    void startGPUStressTask();
    void retireStoppedThreads();

    const Environment environment_;
    std::unique_ptr<QOffscreenSurface> surface_;
    mutable std::mutex mutex_;
    std::vector<std::jthread> cpuTasks_;
    std::jthread gpuTask_;
    // Told to stop, not yet waited for.
    std::vector<std::jthread> stopping_;
    std::atomic<std::size_t> liveThreads_{0};
    std::atomic<std::uint64_t> gpuDispatches_{0};
};

}  // namespace ordax
