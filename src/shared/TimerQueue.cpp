#include "shared/TimerQueue.hpp"

namespace ordax {

TimerQueue::TimerQueue(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

TimerQueue::~TimerQueue() {
    std::map<Key, std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(pending_);
        wakeSleeperLocked();
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    // The dropped actions go here, outside the lock: whatever they hold may take time to let go.
}

TimerQueue::Ticket TimerQueue::schedule(Seconds delay, std::function<void()> action) {
    // Not a number would make the deadline unordered, and the map would lose the timer.
    if (!(delay > Seconds(0))) {
        delay = Seconds(0);
    }
    const Instant deadline = clock_->monotonicNow() + delay;
    std::unique_lock lock(mutex_);
    const Key key{deadline, nextSequence_++};
    pending_.emplace(key, std::move(action));
    if (pending_.begin()->first == key) {
        wakeSleeperLocked();
    }
    if (!thread_.joinable()) {
        thread_ = std::thread([this] {
            try {
                run();
            } catch (...) {
                // Only the clock or a lock failing reaches here; no thread may end the process.
            }
        });
    }
    lock.unlock();
    changed_.notify_all();
    return Ticket(key.first, key.second);
}

bool TimerQueue::cancel(const Ticket& ticket) {
    std::function<void()> dropped;
    std::lock_guard lock(mutex_);
    const auto found = pending_.find(Key{ticket.deadline_, ticket.sequence_});
    if (found == pending_.end()) {
        return false;
    }
    // A thread asleep for the cancelled deadline would otherwise keep sleeping for
    // nothing, and on a ManualClock still count as a sleeper.
    const bool wasEarliest = found == pending_.begin();
    dropped = std::move(found->second);
    pending_.erase(found);
    if (wasEarliest) {
        wakeSleeperLocked();
    }
    return true;
}

void TimerQueue::wakeSleeperLocked() {
    // While the thread is awake this stops a source that its next sleep replaces.
    sleepWake_.request_stop();
}

void TimerQueue::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (pending_.empty()) {
            changed_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            continue;
        }
        const auto earliest = pending_.begin();
        const Instant deadline = earliest->first.first;
        if (clock_->monotonicNow() >= deadline) {
            std::function<void()> action = std::move(earliest->second);
            pending_.erase(earliest);
            lock.unlock();
            try {
                action();
            } catch (...) {
                // An action's failure is its own; the timers after it still run.
            }
            // Whatever the action holds goes before the lock is taken again.
            action = nullptr;
            lock.lock();
            continue;
        }
        // A fresh source for each sleep: a stop request cannot be taken back.
        sleepWake_ = std::stop_source();
        const std::stop_token wake = sleepWake_.get_token();
        lock.unlock();
        clock_->sleepUntil(deadline, wake);
        lock.lock();
    }
}

}  // namespace ordax
