#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

#include "shared/Date.hpp"

namespace ordax {

// The one source of wall-clock time for code with timers or ages, so tests
// move time forward instead of sleeping.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual Date now() const = 0;

    // Blocks until the clock reads deadline or later (true), or until stop is
    // requested (false), whichever comes first; a stop request wakes it at once.
    // The default suits clocks that follow real time: it re-reads now() after
    // each wait, and when the clock was set back it moves the deadline back
    // with it, so a clock set back an hour does not make the sleep an hour longer.
    virtual bool sleepUntil(Date deadline, std::stop_token stop) const {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        Date last = now();
        while (!stop.stop_requested()) {
            const Date current = now();
            if (current < last) {
                deadline -= last - current;
            }
            last = current;
            const Seconds left = deadline - current;
            if (left <= Seconds(0)) {
                return true;
            }
            // A slice never outlasts the time left, so a clock set back is
            // noticed by the time the sleep should have ended; slices of at
            // most an hour keep a far deadline from overflowing the wait.
            const auto slice =
                std::chrono::ceil<std::chrono::nanoseconds>(std::min(left, Seconds(3600.0)));
            wake.wait_for(lock, stop, slice, [] { return false; });
        }
        return false;
    }
};

class SystemClock final : public Clock {
  public:
    Date now() const override { return dateNow(); }
};

// A clock that only moves when told to; safe to read and advance from several threads.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(Date start = dateFromUnixSeconds(1'700'000'000.0)) : current_(start) {}

    Date now() const override {
        std::lock_guard lock(mutex_);
        return current_;
    }
    void advance(Seconds by) {
        std::lock_guard lock(mutex_);
        current_ += by;
        changed_.notify_all();
    }
    void set(Date to) {
        std::lock_guard lock(mutex_);
        current_ = to;
        changed_.notify_all();
    }

    // Sleeps until advance() or set() reaches the deadline.
    bool sleepUntil(Date deadline, std::stop_token stop) const override {
        std::unique_lock lock(mutex_);
        ++sleepers_;
        changed_.notify_all();
        const bool reached = changed_.wait(lock, stop, [&] { return current_ >= deadline; });
        --sleepers_;
        changed_.notify_all();
        return reached;
    }

    // Waits (in real time, at most `patience`) until `count` callers sleep on
    // this clock, so that a test moves time only once the sleeper it means to
    // wake has chosen its deadline. True when they do.
    bool waitForSleepers(std::size_t count,
                         std::chrono::milliseconds patience = std::chrono::seconds(60)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return sleepers_ >= count; });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    mutable std::size_t sleepers_ = 0;
    Date current_;
};

}  // namespace ordax
