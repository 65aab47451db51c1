// How long a catalogue fetch takes when the server takes the request and never answers, against
// the fetch's own time-out: the call should give up at that time-out, not long after it. Wall
// time, since the wait is the point; the counter is the overshoot past the time-out.
#include <benchmark/benchmark.h>

#include <chrono>

#include "profiling/LocalModelCatalogService.hpp"
#include "support/LoopbackHTTPServer.hpp"

namespace {

void CatalogFetchFromServerThatNeverAnswers(benchmark::State& state) {
    const double timeoutSeconds = static_cast<double>(state.range(0)) / 1000;
    ordax::test::LoopbackHTTPServer server;
    server.route("/v1/models", {200, "", true});
    const ordax::LocalModelCatalogService service(server.url("/v1/models"), timeoutSeconds);
    auto overshoot = std::chrono::steady_clock::duration::zero();
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        try {
            service.fetchCatalog();
            state.SkipWithError("a server that never answers gave a catalogue");
        } catch (const ordax::LocalModelCatalogError&) {
        }
        overshoot = std::max(overshoot, std::chrono::steady_clock::now() - started -
                                            std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::duration<double>(timeoutSeconds)));
    }
    state.counters["worst_overshoot_ms"] =
        std::chrono::duration<double, std::milli>(overshoot).count();
}
BENCHMARK(CatalogFetchFromServerThatNeverAnswers)
    ->Arg(300)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
