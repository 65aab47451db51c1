// What a one-minute capture holds when the fan-control helper is listening, absent from the
// start, killed 10 s in, or stopped (SIGSTOP) 10 s in and continued 30 s later: the product's
// own core objects in this process (real samplers and the default hybrid controller), the real
// helper program and a simulated machine on real time, performance mode. Four samples a second
// make 240 rows; the loop must keep that pace whatever the helper does.
//
// Run under a session bus, and under strace to see how often the helper's socket is tried:
//   dbus-run-session -- strace -f -e trace=connect -o connects.txt
//   build/release/bench/OrdaxBench_AppCaptureWhileTheHelperIsAway (on one line)
// ORDAX_CAPTURE_SECONDS shortens the capture for a quick look.

#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "RuntimeOnTheMachine.hpp"
#include "store/SQLiteConnection.hpp"
#include "store/SQLiteStatement.hpp"

namespace {

using namespace ordax;
namespace fs = std::filesystem;
using bench::runEventsFor;
using bench::runEventsUntil;

enum class HelperState { listening, absent, killedAt10, stoppedFrom10To40 };

double captureSeconds() {
    const char* text = std::getenv("ORDAX_CAPTURE_SECONDS");
    return text != nullptr ? std::atof(text) : 60.0;
}

struct CapturedRows {
    std::int64_t count = 0;
    // The longest time between two rows, and how many rows came more than 0.3 s after the one
    // before: where the pace broke.
    double longestGap = 0;
    std::int64_t lateRows = 0;
};

CapturedRows capturedRows(const fs::path& database) {
    const SQLiteConnection connection = SQLiteConnection::openChecked(
        database, {.busyTimeout = std::chrono::milliseconds(2000), .readOnly = true});
    SQLiteStatement rows = connection.prepareChecked("SELECT ts FROM samples ORDER BY ts");
    CapturedRows result;
    std::optional<double> previous;
    while (rows.step() == SQLiteStatement::Step::row) {
        const double ts = rows.columnDouble(0);
        result.count += 1;
        if (previous) {
            result.longestGap = std::max(result.longestGap, ts - *previous);
            result.lateRows += ts - *previous > 0.3 ? 1 : 0;
        }
        previous = ts;
    }
    return result;
}

CapturedRows captureRows(HelperState state) {
    bench::RuntimeOnTheMachine ordax(state != HelperState::absent);
    AppRuntime& runtime = ordax.runtime();
    std::optional<test::FanControlHelperProcess>& helper = ordax.helper();
    runtime.setMode(ControlMode::performance);
    runtime.capture().startBetaCapture();
    runEventsUntil([&] { return runtime.capture().profilingIsRunning(); },
                   "the capture did not start");

    const double seconds = captureSeconds();
    const double first = std::min(10.0, seconds);
    runEventsFor(first);
    if (state == HelperState::killedAt10) {
        helper->signalAndWait(SIGKILL);
    } else if (state == HelperState::stoppedFrom10To40) {
        ::kill(helper->pid(), SIGSTOP);
        runEventsFor(std::min(30.0, seconds - first));
        ::kill(helper->pid(), SIGCONT);
    }
    runEventsFor(seconds - first - (state == HelperState::stoppedFrom10To40 ? 30.0 : 0.0));

    const CapturedRows rows = capturedRows(ordax.database());
    ordax.quit();
    return rows;
}

void BM_CaptureRows(benchmark::State& state) {
    const auto helperState = static_cast<HelperState>(state.range(0));
    CapturedRows rows;
    for (auto _ : state) {
        rows = captureRows(helperState);
    }
    state.counters["rows"] = static_cast<double>(rows.count);
    state.counters["late_rows"] = static_cast<double>(rows.lateRows);
    state.counters["longest_gap_s"] = rows.longestGap;
}

BENCHMARK(BM_CaptureRows)
    ->ArgName("helper")
    ->Arg(static_cast<int>(HelperState::listening))
    ->Arg(static_cast<int>(HelperState::absent))
    ->Arg(static_cast<int>(HelperState::killedAt10))
    ->Arg(static_cast<int>(HelperState::stoppedFrom10To40))
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
