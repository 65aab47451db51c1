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

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/AppCoreFactory.hpp"
#include "app/AppRuntime.hpp"
#include "store/SQLiteConnection.hpp"
#include "store/SQLiteStatement.hpp"
#include "support/FanControlHelperProcess.hpp"
#include "support/ScopedEnvironmentValue.hpp"
#include "support/SimulatedHardware.hpp"
#include "support/TemporaryDirectory.hpp"

namespace {

using namespace ordax;
namespace fs = std::filesystem;

enum class HelperState { listening, absent, killedAt10, stoppedFrom10To40 };

double captureSeconds() {
    const char* text = std::getenv("ORDAX_CAPTURE_SECONDS");
    return text != nullptr ? std::atof(text) : 60.0;
}

QApplication& application() {
    static int argc = 1;
    static char name[] = "OrdaxBench";
    static char* argv[] = {name, nullptr};
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    static QApplication instance(argc, argv);
    return instance;
}

// Runs the main thread's events for `seconds` of wall time.
void runEventsFor(double seconds) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < static_cast<qint64>(seconds * 1000)) {
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
}

template <typename Condition>
void runEventsUntil(Condition done, const char* what) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 60'000) {
            throw std::runtime_error(what);
        }
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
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
    application();
    test::TemporaryDirectory folder;
    fs::create_directories(folder / "work");
    fs::create_directories(folder / "no-helper");
    std::ofstream(folder / "Ordax") << "program";
    test::SimulatedHardware machine({}, test::SimulatedHardware::Time::real);

    std::optional<test::FanControlHelperProcess> helper;
    fs::path serviceFolder = folder / "no-helper";
    if (state != HelperState::absent) {
        helper.emplace();
        serviceFolder = helper->directory().path;
    }
    test::ScopedEnvironmentValue services("ORDAX_XPC_DIR", serviceFolder.string());

    AppBuildEnvironment environment;
    environment.bundleInfo = {{"CFBundleShortVersionString", "1.4"}, {"CFBundleVersion", "343"}};
    environment.executablePath = folder / "Ordax";
    environment.bundlePath = folder.path();
    environment.applicationSupportDirectory = folder / "data";
    environment.currentDirectory = folder / "work";
    environment.environmentValue = [](const std::string&) { return std::nullopt; };
    QSettings settings(QString::fromStdString((folder / "settings.ini").string()),
                       QSettings::IniFormat);
    AppRuntime::Setup setup{
        settings, AppBuildInfo(environment), {"Ordax"}, std::make_shared<ProductCoreFactory>()};
    auto runtime = std::make_unique<AppRuntime>(std::move(setup));
    runtime->setMode(ControlMode::performance);
    runtime->capture().startBetaCapture();
    runEventsUntil([&] { return runtime->capture().profilingIsRunning(); },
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

    const CapturedRows rows = capturedRows(folder / "data" / "Ordax" / "ordax.sqlite");
    runtime->handBack();
    runtime.reset();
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
