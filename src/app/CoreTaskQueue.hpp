#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ordax {

// One thread on which the application waits for core objects (the control
// loop, the helper), so that the main thread never does. Work runs one piece at
// a time in the order posted; each piece hands its results back with
// postToMainThread. Work still queued when the queue is destroyed is dropped,
// the piece under way is finished.
class CoreTaskQueue {
  public:
    // Told, on the queue's thread, of a piece of work that failed with an exception.
    using FailureHandler = std::function<void(const std::string& what)>;

    explicit CoreTaskQueue(FailureHandler onFailure = {});
    ~CoreTaskQueue();
    CoreTaskQueue(const CoreTaskQueue&) = delete;
    CoreTaskQueue& operator=(const CoreTaskQueue&) = delete;

    void post(std::function<void()> work);
    // Nothing queued and nothing running.
    bool idle() const;

  private:
    void run(std::stop_token stop);
    void reportFailure(const std::string& what) noexcept;

    const FailureHandler onFailure_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::function<void()>> queue_;
    bool running_ = false;
    std::jthread thread_;
};

}  // namespace ordax
