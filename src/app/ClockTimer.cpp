#include "app/ClockTimer.hpp"

#include <utility>

#include "app/MainThread.hpp"

namespace ordax {

ClockTimer::ClockTimer(std::shared_ptr<TimerQueue> timers, Seconds delay,
                       std::function<void()> action)
    : timers_(std::move(timers)) {
    auto fire = [live = std::weak_ptr<bool>(live_), action = std::move(action)] {
        postToMainThread([live, action] {
            // Checked on the main thread, where cancel() runs: a cancel that
            // came after the post still wins.
            if (const auto flag = live.lock(); flag && *flag) {
                *flag = false;
                action();
            }
        });
    };
    if (delay <= Seconds(0)) {
        fire();
        return;
    }
    ticket_ = timers_->schedule(delay, std::move(fire));
}

ClockTimer::~ClockTimer() {
    cancel();
}

void ClockTimer::cancel() {
    *live_ = false;
    timers_->cancel(ticket_);
}

}  // namespace ordax
