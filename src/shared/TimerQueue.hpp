#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "shared/Clock.hpp"

namespace ordax {

// One-shot timers on an injected clock, all served by one thread that sleeps
// until the earliest deadline, so a timer costs an entry rather than a thread.
// Actions run on that thread, one at a time and in deadline order (equal
// deadlines in the order they were scheduled); an action that needs another
// thread posts itself there. Tests move a ManualClock forward instead of
// waiting; while no timer is pending the thread does not sleep on the clock.
class TimerQueue {
  public:
    // Names one scheduled timer; default-made, it names none.
    class Ticket {
      public:
        Ticket() = default;

      private:
        friend class TimerQueue;
        Ticket(Instant deadline, std::uint64_t sequence)
            : deadline_(deadline), sequence_(sequence) {}
        Instant deadline_{};
        std::uint64_t sequence_ = 0;
    };

    explicit TimerQueue(std::shared_ptr<const Clock> clock);
    // Pending timers are dropped without running; an action under way finishes
    // first. Never destroy the queue from one of its own actions.
    ~TimerQueue();
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    // Runs `action` once `delay` of monotonic time has passed. A delay of zero
    // or less, or one that is not a number, runs it as soon as the thread can.
    Ticket schedule(Seconds delay, std::function<void()> action);

    // True when the timer was still pending and now never runs; false when its
    // action has already been taken (under way or done) or it was cancelled.
    bool cancel(const Ticket& ticket);

  private:
    using Key = std::pair<Instant, std::uint64_t>;

    void run();
    // With the lock held: wakes a sleep on a deadline that is no longer the earliest.
    void wakeSleeperLocked();

    const std::shared_ptr<const Clock> clock_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<Key, std::function<void()>> pending_;
    // Sequence 0 is the empty ticket's, so it never matches a timer.
    std::uint64_t nextSequence_ = 1;
    // Stops the thread's current sleep on the clock.
    std::stop_source sleepWake_;
    bool stopping_ = false;
    // Started with the first timer, so an owner that never schedules one costs no thread.
    std::thread thread_;
};

}  // namespace ordax
