#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

#include "shared/Date.hpp"

namespace ordax {

// A reading of the monotonic clock: seconds from an arbitrary origin that never
// jumps. Only for durations and deadlines; never stored, exported or shown.
using Instant = std::chrono::time_point<std::chrono::steady_clock, Seconds>;

// The one source of time for code with timers or ages, so tests move time
// forward instead of sleeping. Two readings: wall time for timestamps that are
// stored, exported or shown, and monotonic time for every duration, deadline,
// hold and time-out, so setting the system clock never stretches or cuts one.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual Date now() const = 0;
    virtual Instant monotonicNow() const = 0;

    // Blocks until the monotonic reading is deadline or later (true), or until
    // stop is requested (false), whichever comes first; a stop request wakes it
    // at once. The default suits clocks that follow the steady clock.
    virtual bool sleepUntil(Instant deadline, std::stop_token stop) const {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        while (!stop.stop_requested()) {
            const Seconds left = deadline - monotonicNow();
            if (left <= Seconds(0)) {
                return true;
            }
            // Slices of at most an hour keep a far deadline from overflowing the wait.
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
    Instant monotonicNow() const override {
        return std::chrono::time_point_cast<Seconds>(std::chrono::steady_clock::now());
    }
};

// A clock that only moves when told to; safe to read and advance from several threads.
// advance() moves both readings, as real time passing does; set() moves only the
// wall clock, as a user or a time service setting the date does.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(Date start = dateFromUnixSeconds(1'700'000'000.0)) : current_(start) {}

    Date now() const override {
        std::lock_guard lock(mutex_);
        return current_;
    }
    Instant monotonicNow() const override {
        std::lock_guard lock(mutex_);
        return monotonic_;
    }
    void advance(Seconds by) {
        std::lock_guard lock(mutex_);
        current_ += by;
        monotonic_ += by;
        changed_.notify_all();
    }
    void set(Date to) {
        std::lock_guard lock(mutex_);
        current_ = to;
        changed_.notify_all();
    }

    // Sleeps until advance() reaches the deadline.
    bool sleepUntil(Instant deadline, std::stop_token stop) const override {
        std::unique_lock lock(mutex_);
        ++sleepers_;
        changed_.notify_all();
        const bool reached = changed_.wait(lock, stop, [&] { return monotonic_ >= deadline; });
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
    // An origin far from zero, so code that wrongly treats an Instant as a
    // date or a duration shows it at once.
    Instant monotonic_{Seconds(1'000'000.0)};
};

}  // namespace ordax
