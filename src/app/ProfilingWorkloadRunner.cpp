#include "app/ProfilingWorkloadRunner.hpp"

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QThread>
#include <chrono>
#include <future>
#include <utility>

namespace ordax {

namespace {

// Counts a load thread from its first to its last instruction.
class LiveThread {
  public:
    explicit LiveThread(std::atomic<std::size_t>& count) : count_(count) { count_.fetch_add(1); }
    ~LiveThread() { count_.fetch_sub(1); }
    LiveThread(const LiveThread&) = delete;
    LiveThread& operator=(const LiveThread&) = delete;

  private:
    std::atomic<std::size_t>& count_;
};

}  // namespace

ProfilingWorkloadRunner::ProfilingWorkloadRunner() : ProfilingWorkloadRunner(Environment{}) {}

ProfilingWorkloadRunner::ProfilingWorkloadRunner(Environment environment)
    : environment_(std::move(environment)) {
    // An offscreen surface can only be made on the GUI thread; without one the
    // GPU load never starts and the CPU load stands alone.
    if (environment_.allowGPU && qobject_cast<QGuiApplication*>(QCoreApplication::instance()) &&
        QThread::currentThread() == QCoreApplication::instance()->thread()) {
        surface_ = std::make_unique<QOffscreenSurface>();
        surface_->setFormat(GPUStressWorker::surfaceFormat());
        surface_->create();
    }
}

ProfilingWorkloadRunner::~ProfilingWorkloadRunner() {
    {
        std::lock_guard lock(mutex_);
        cpuTasks_.clear();
        gpuTask_ = std::jthread();
        stopping_.clear();
    }
    // The GPU thread freed its context before it ended; the surface may go now.
}

std::size_t ProfilingWorkloadRunner::cpuTaskCount(unsigned activeProcessors) {
    return std::max<std::size_t>(1, activeProcessors / 2);
}

void ProfilingWorkloadRunner::start(ProfilingScenario scenario) {
    stop();
    std::lock_guard lock(mutex_);
    // The old GPU pass must end before a new context uses the same surface.
    retireStoppedThreads();
    switch (scenario) {
        case ProfilingScenario::cpuStress:
            startCPUStressTasks();
            break;
        case ProfilingScenario::gpuStress:
            startGPUStressTask();
            break;
        case ProfilingScenario::mixedStress:
            startCPUStressTasks();
            startGPUStressTask();
            break;
        case ProfilingScenario::realWorkflowCapture:
            break;
    }
}

void ProfilingWorkloadRunner::stop() {
    std::lock_guard lock(mutex_);
    for (auto& task : cpuTasks_) {
        task.request_stop();
        stopping_.push_back(std::move(task));
    }
    cpuTasks_.clear();
    if (gpuTask_.joinable()) {
        gpuTask_.request_stop();
        stopping_.push_back(std::move(gpuTask_));
    }
}

void ProfilingWorkloadRunner::retireStoppedThreads() {
    stopping_.clear();
}

std::size_t ProfilingWorkloadRunner::startedCPUTasks() const {
    std::lock_guard lock(mutex_);
    return cpuTasks_.size();
}

bool ProfilingWorkloadRunner::gpuLoadStarted() const {
    std::lock_guard lock(mutex_);
    return gpuTask_.joinable();
}

void ProfilingWorkloadRunner::startCPUStressTasks() {
    const unsigned processors = environment_.activeProcessorCount
                                    ? environment_.activeProcessorCount()
                                    : std::thread::hardware_concurrency();
    const std::size_t count = cpuTaskCount(processors);
    std::vector<std::jthread> tasks;
    tasks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        tasks.emplace_back([this](std::stop_token stop) {
            const LiveThread live(liveThreads_);
            // The task wakes every millisecond and does no work of its own.
            while (!stop.stop_requested()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::this_thread::yield();
            }
        });
    }
    cpuTasks_ = std::move(tasks);
}

void ProfilingWorkloadRunner::startGPUStressTask() {
    if (!surface_ || !surface_->isValid()) {
        return;
    }
    // The worker is made on its own thread, where its context stays current;
    // this waits only until it is made or found impossible.
    std::promise<bool> made;
    std::future<bool> madeResult = made.get_future();
    std::jthread task([this, made = std::move(made)](std::stop_token stop) mutable {
        const LiveThread live(liveThreads_);
        std::unique_ptr<GPUStressWorker> worker;
        try {
            worker = GPUStressWorker::create(*surface_, environment_.gpuElementCount,
                                             environment_.gpuIterations);
        } catch (...) {
            worker.reset();
        }
        made.set_value(worker != nullptr);
        while (worker && !stop.stop_requested()) {
            worker->dispatch();
            gpuDispatches_.fetch_add(1);
            std::this_thread::yield();
        }
    });
    if (madeResult.get()) {
        gpuTask_ = std::move(task);
    }
}

}  // namespace ordax
