#pragma once

#include <chrono>
#include <future>
#include <memory>

#include "shared/TimerQueue.hpp"

namespace ordax::test {

// Waits until every timer of `queue` that is due by now has run. The queue runs
// its actions in deadline order on one thread, so an entry due now runs after
// all of them: once it has, what has not run is not due. False when it has not
// run after a minute.
inline bool waitForDueTimers(TimerQueue& queue) {
    // Shared with the entry: after a wait that gave up, the entry may still run.
    auto reached = std::make_shared<std::promise<void>>();
    auto done = reached->get_future();
    queue.schedule(Seconds(0), [reached] { reached->set_value(); });
    return done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

}  // namespace ordax::test
