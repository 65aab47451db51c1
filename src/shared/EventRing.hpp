#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "shared/Clock.hpp"
#include "shared/RuntimeEvent.hpp"

namespace ordax {

// The in-memory buffer of recent runtime events, bounded by a count and by an
// age. One ring is shared by the application, the control loop and the
// profiling service; every operation holds the one lock for its whole duration
// and answers copies, so callers never see the list change under them.
class EventRing {
  public:
    // Capacity below 1 is raised to 1, retention below 1 s to 1 s.
    explicit EventRing(std::int64_t capacity, double retentionSeconds,
                       std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>());

    EventRing(const EventRing&) = delete;
    EventRing& operator=(const EventRing&) = delete;

    void append(RuntimeEvent event);
    // The newest `limit` events, oldest first; empty when limit < 1.
    std::vector<RuntimeEvent> recent(std::int64_t limit);
    std::optional<RuntimeEvent> latest();
    std::vector<RuntimeEvent> snapshot();

    std::int64_t capacity() const { return capacity_; }
    double retentionSeconds() const { return retentionSeconds_; }

  private:
    void pruneLocked();

    std::mutex mutex_;
    const std::int64_t capacity_;
    const double retentionSeconds_;
    const std::shared_ptr<const Clock> clock_;
    std::vector<RuntimeEvent> events_;  // in the order appended, oldest first
};

}  // namespace ordax
