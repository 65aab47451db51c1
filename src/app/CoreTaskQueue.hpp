#pragma once

#include <functional>
#include <string>

#include "platform/executor/SerialExecutor.hpp"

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
    CoreTaskQueue(const CoreTaskQueue&) = delete;
    CoreTaskQueue& operator=(const CoreTaskQueue&) = delete;

    void post(std::function<void()> work);
    // Nothing queued and nothing running.
    bool idle() const;

  private:
    platform::SerialExecutor executor_;
};

}  // namespace ordax
