#pragma once

#include <functional>
#include <memory>

#include "shared/TimerQueue.hpp"

namespace ordax {

// A one-shot timer on the injected clock: after `delay` of monotonic time the
// action runs on the main thread, unless the timer was cancelled or destroyed
// first. A delay of zero or less posts the action at once. The wait is an entry
// in the owner's TimerQueue, so timers share its one thread. Tests move a
// ManualClock forward instead of waiting.
class ClockTimer {
  public:
    ClockTimer(std::shared_ptr<TimerQueue> timers, Seconds delay, std::function<void()> action);
    // Cancels.
    ~ClockTimer();
    ClockTimer(const ClockTimer&) = delete;
    ClockTimer& operator=(const ClockTimer&) = delete;

    // From here on the action never runs; an action already posted is dropped.
    void cancel();

  private:
    // Shared with the queued and the posted action, which may outlive the timer.
    std::shared_ptr<bool> live_ = std::make_shared<bool>(true);
    std::shared_ptr<TimerQueue> timers_;
    TimerQueue::Ticket ticket_;
};

}  // namespace ordax
