#include "app/CoreTaskQueue.hpp"

#include <exception>
#include <utility>

namespace ordax {

CoreTaskQueue::CoreTaskQueue(FailureHandler onFailure)
    : onFailure_(std::move(onFailure)), thread_([this](std::stop_token stop) { run(stop); }) {}

CoreTaskQueue::~CoreTaskQueue() {
    thread_.request_stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void CoreTaskQueue::post(std::function<void()> work) {
    if (!work) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    wake_.notify_one();
}

bool CoreTaskQueue::idle() const {
    std::lock_guard lock(mutex_);
    return queue_.empty() && !running_;
}

void CoreTaskQueue::reportFailure(const std::string& what) noexcept {
    if (!onFailure_) {
        return;
    }
    try {
        onFailure_(what);
    } catch (...) {
    }
}

void CoreTaskQueue::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (wake_.wait(lock, stop, [this] { return !queue_.empty(); }) && !stop.stop_requested()) {
        auto work = std::move(queue_.front());
        queue_.pop_front();
        running_ = true;
        lock.unlock();
        // A failing piece of work must not end the thread and, with it, every
        // later request of the application.
        try {
            work();
        } catch (const std::exception& error) {
            reportFailure(error.what());
        } catch (...) {
            reportFailure("unknown error");
        }
        lock.lock();
        running_ = false;
    }
}

}  // namespace ordax
