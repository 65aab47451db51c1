#include "app/ClockTimer.hpp"

#include <utility>

#include "app/MainThread.hpp"

namespace ordax {

ClockTimer::ClockTimer(std::shared_ptr<const Clock> clock, Seconds delay,
                       std::function<void()> action) {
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
    const Instant deadline = clock->monotonicNow() + delay;
    thread_ = std::jthread(
        [clock = std::move(clock), deadline, fire = std::move(fire)](std::stop_token stop) {
            if (clock->sleepUntil(deadline, stop)) {
                fire();
            }
        });
}

ClockTimer::~ClockTimer() {
    cancel();
}

void ClockTimer::cancel() {
    *live_ = false;
    thread_.request_stop();
}

}  // namespace ordax
