#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "shared/TimerQueue.hpp"

// What a one-shot timer that is set and then cancelled before it fires costs the
// process, as the capture's automatic stop is at every hand-stopped run: an
// entry in a TimerQueue against a thread of its own that sleeps on the clock.
// Processor time of the whole process, so that the waiting threads' wake-ups count.

namespace {

constexpr ordax::Seconds kFarAway{3600.0};

void timerQueueEntry(benchmark::State& state) {
    const auto clock = std::make_shared<ordax::SystemClock>();
    ordax::TimerQueue queue(clock);
    const auto pending = static_cast<std::size_t>(state.range(0));
    std::vector<ordax::TimerQueue::Ticket> tickets(pending);
    for (auto _ : state) {
        for (auto& ticket : tickets) {
            ticket = queue.schedule(kFarAway, [] {});
        }
        for (const auto& ticket : tickets) {
            queue.cancel(ticket);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(timerQueueEntry)->Arg(1)->Arg(64)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// The same timers, each waiting on a thread of its own.
void threadPerTimer(benchmark::State& state) {
    const auto clock = std::make_shared<ordax::SystemClock>();
    const auto pending = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        std::vector<std::jthread> timers;
        timers.reserve(pending);
        for (std::size_t i = 0; i < pending; ++i) {
            const ordax::Instant deadline = clock->monotonicNow() + kFarAway;
            timers.emplace_back(
                [clock, deadline](std::stop_token stop) { clock->sleepUntil(deadline, stop); });
        }
        // Leaving the scope cancels: each thread is asked to stop and joined.
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(threadPerTimer)->Arg(1)->Arg(64)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace
