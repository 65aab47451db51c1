#include "shared/EventRing.hpp"

#include <algorithm>

namespace ordax {

EventRing::EventRing(std::int64_t capacity, double retentionSeconds,
                     std::shared_ptr<const Clock> clock)
    : capacity_(std::max<std::int64_t>(capacity, 1)),
      // max() would keep a NaN retention; this comparison raises it to the floor too.
      retentionSeconds_(retentionSeconds >= 1.0 ? retentionSeconds : 1.0),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()) {
    events_.reserve(static_cast<std::size_t>(std::min<std::int64_t>(capacity_, 1024)) + 1);
}

void EventRing::append(RuntimeEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    pruneLocked();
}

std::vector<RuntimeEvent> EventRing::recent(std::int64_t limit) {
    std::lock_guard lock(mutex_);
    pruneLocked();
    if (limit < 1) {
        return {};
    }
    const auto count = static_cast<std::int64_t>(events_.size());
    const auto first = events_.begin() + (count > limit ? count - limit : 0);
    return {first, events_.end()};
}

std::optional<RuntimeEvent> EventRing::latest() {
    std::lock_guard lock(mutex_);
    pruneLocked();
    if (events_.empty()) {
        return std::nullopt;
    }
    return events_.back();
}

std::vector<RuntimeEvent> EventRing::snapshot() {
    std::lock_guard lock(mutex_);
    pruneLocked();
    return events_;
}

void EventRing::pruneLocked() {
    const Date cutoff = clock_->now() - Seconds(retentionSeconds_);
    // Only the stale run at the front goes: an older event appended behind a
    // recent one waits until everything before it has aged out.
    const auto firstRecent =
        std::find_if(events_.begin(), events_.end(),
                     [&](const RuntimeEvent& e) { return e.timestamp >= cutoff; });
    events_.erase(events_.begin(), firstRecent);
    const auto count = static_cast<std::int64_t>(events_.size());
    if (count > capacity_) {
        events_.erase(events_.begin(), events_.begin() + (count - capacity_));
    }
}

}  // namespace ordax
