#pragma once

#include <mutex>

#include "shared/Date.hpp"

namespace ordax {

// The one source of wall-clock time for code with timers or ages, so tests
// move time forward instead of sleeping.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual Date now() const = 0;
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
    }
    void set(Date to) {
        std::lock_guard lock(mutex_);
        current_ = to;
    }

  private:
    mutable std::mutex mutex_;
    Date current_;
};

}  // namespace ordax
