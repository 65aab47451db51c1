#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "shared/Clock.hpp"

namespace ordax {

// A one-shot timer on the injected clock: after `delay` of monotonic time the
// action runs on the main thread, unless the timer was cancelled or destroyed
// first. A delay of zero or less posts the action at once. Tests move a
// ManualClock forward instead of waiting.
class ClockTimer {
  public:
    ClockTimer(std::shared_ptr<const Clock> clock, Seconds delay, std::function<void()> action);
    // Cancels.
    ~ClockTimer();
    ClockTimer(const ClockTimer&) = delete;
    ClockTimer& operator=(const ClockTimer&) = delete;

    // From here on the action never runs; an action already posted is dropped.
    void cancel();

  private:
    // Shared with the waiting thread and the posted action, which may outlive the timer.
    std::shared_ptr<bool> live_ = std::make_shared<bool>(true);
    std::jthread thread_;
};

}  // namespace ordax
