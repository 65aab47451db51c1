// How long the fans go without their driver once a fault of the fan-control helper is over: the
// product's own core objects in this process (the runtime of RuntimeOnTheMachine.hpp) in
// performance mode, the real helper program and a simulated machine on real time. The faults:
// the helper stopped (SIGSTOP) for 5 s, 30 s and 90 s, then continued; killed, and started again
// 5 s later as a service manager would; stopped while Ordax quits, and continued once it has.
//
// Each scenario first waits until Ordax drives every fan, then prints how long after the continue
// or the restart every fan was driven by Ordax again (manual on the machine, at the target of the
// loop's latest decision, the loop saying so) and stayed so for 3 s; for the quit, how long after
// the quit every fan was automatic and stayed so. The bound it holds them to is the back-off cap
// plus one contact interval: 60 s + 2 s. Every change of what the machine and the loop showed is
// printed too, from the start of the fault, with the loop's runtime events.
//
// Run under a session bus:
//   dbus-run-session -- build/release/bench/OrdaxBench_AppFansBackAfterHelperFaults
// --benchmark_filter picks scenarios by name.

#include <benchmark/benchmark.h>

#include <signal.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "RuntimeOnTheMachine.hpp"
#include "shared/ControlDecision.hpp"
#include "shared/Date.hpp"
#include "telemetry_bridge/SMCBridge.hpp"
#include "telemetry_bridge/SMCFanService.hpp"

namespace {

using namespace ordax;

enum class Fault { stopped, killedAndRestarted, stoppedWhileOrdaxQuits };

constexpr double kBoundSeconds = 62.0;
// A state counts from the moment it began once it has held this long.
constexpr double kSteadySeconds = 3.0;
// How long a scenario waits for the fans after the fault, well past the bound, so that a late
// recovery is told apart from none.
constexpr double kPatienceSeconds = 180.0;
constexpr double kKilledSeconds = 5.0;
constexpr double kStoppedBeforeQuitSeconds = 5.0;

// The fan targets of the loop's latest tick; absent when that tick decided nothing.
class LatestDecision {
  public:
    std::optional<std::vector<double>> targets() const {
        const std::lock_guard lock(mutex_);
        return targets_;
    }
    // How many ticks have ended so far: a loop that never recovers may still tick, or hang.
    std::int64_t ticks() const {
        const std::lock_guard lock(mutex_);
        return ticks_;
    }
    void take(const std::optional<ControlDecision>& decision) {
        const std::lock_guard lock(mutex_);
        targets_ = decision ? std::optional(decision->clampedRPM) : std::nullopt;
        ticks_ += 1;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<std::vector<double>> targets_;
    std::int64_t ticks_ = 0;
};

// One look at the machine's fans and, while Ordax runs, at what its loop says.
struct Observation {
    std::vector<FanLimits> fans;
    std::optional<ControlStatus> status;
    std::optional<ControlAuthorityState> authority;
    std::optional<std::vector<double>> targets;

    bool atTarget(std::size_t fan) const {
        if (!targets || fan >= targets->size()) {
            return false;
        }
        const double tolerance = std::max(50.0, 0.02 * fans[fan].maxRPM);
        return std::abs(fans[fan].targetRPM - (*targets)[fan]) <= tolerance;
    }
    bool drivenByOrdax() const {
        if (fans.empty() || status != ControlStatus::manual ||
            authority != ControlAuthorityState::ordax) {
            return false;
        }
        for (std::size_t i = 0; i < fans.size(); ++i) {
            if (!fans[i].supportsManual || !atTarget(i)) {
                return false;
            }
        }
        return true;
    }
    bool automatic() const {
        return !fans.empty() && std::none_of(fans.begin(), fans.end(), [](const FanLimits& fan) {
            return fan.supportsManual;
        });
    }
    // What changed is worth a line; a target moving under the loop's ramp is not.
    std::string describe() const {
        if (fans.empty()) {
            return "machine: no fan reads";
        }
        std::string text = "machine:";
        for (std::size_t i = 0; i < fans.size(); ++i) {
            text += " fan " + std::to_string(i) + " ";
            if (!fans[i].supportsManual) {
                text += "automatic";
            } else if (!targets) {
                text += "manual, the loop deciding nothing";
            } else {
                text += atTarget(i) ? "manual at Ordax's target" : "manual off Ordax's target";
            }
            text += i + 1 < fans.size() ? "," : "";
        }
        if (status && authority) {
            text += " | loop: " + std::string(toString(*status)) + ", " +
                    std::string(toString(*authority)) + " holds them";
        } else {
            text += " | Ordax has quit";
        }
        return text;
    }
};

struct Change {
    double at = 0;  // seconds on the scenario's clock
    std::string what;
};

// Watches the machine and the runtime while the main thread's events run.
class Watch {
  public:
    explicit Watch(bench::RuntimeOnTheMachine& ordax) : ordax_(ordax) {
        clock_.start();
        subscription_ = ordax.runtime().controlLoop().subscribe(
            [decision = decision_](const TelemetrySample&,
                                   const std::optional<ControlDecision>& latest,
                                   const ThrottleAssessment&) { decision->take(latest); });
    }

    double now() const { return static_cast<double>(clock_.nsecsElapsed()) / 1e9; }

    Observation look() {
        Observation seen;
        seen.fans = machine_.readFans();
        if (!quit_) {
            ControlLoop& loop = ordax_.runtime().controlLoop();
            seen.status = loop.status();
            seen.authority = loop.controlAuthorityState();
            seen.targets = decision_->targets();
        }
        const std::string what = seen.describe();
        if (timeline_.empty() || timeline_.back().what != what) {
            timeline_.push_back({now(), what});
        }
        return seen;
    }

    // Runs the events for `seconds`, looking every 100 ms.
    void runFor(double seconds) {
        const double until = now() + seconds;
        while (now() < until) {
            step();
        }
    }

    // Runs the events until `wanted` has held for the steady time; when it began, or nothing
    // when it did not hold that long before `patience` ran out after `from`.
    std::optional<double> runUntilSteady(const std::function<bool(const Observation&)>& wanted,
                                         double from) {
        std::optional<double> since;
        while (now() < from + kPatienceSeconds) {
            if (wanted(lastSeen_)) {
                since = since.value_or(lastSeenAt_);
                if (lastSeenAt_ - *since >= kSteadySeconds) {
                    return since;
                }
            } else {
                since.reset();
            }
            step();
        }
        return std::nullopt;
    }

    // Ordax quits; the loop is no longer asked.
    void quit() {
        events_ = ordax_.runtime().eventRing().snapshot();
        ordax_.runtime().controlLoop().unsubscribe(subscription_);
        quit_ = true;
        ordax_.quit();
    }

    std::int64_t ticks() const { return decision_->ticks(); }

    // The timeline from the state in force at `from` on and the loop's events since then, times
    // relative to `origin`.
    void print(double from, double origin, double unixOrigin) {
        for (std::size_t i = 0; i < timeline_.size(); ++i) {
            const bool inForceAtFrom = i + 1 == timeline_.size() || timeline_[i + 1].at > from;
            if (timeline_[i].at >= from || inForceAtFrom) {
                std::printf("  %+8.2f s  %s\n", timeline_[i].at - origin,
                            timeline_[i].what.c_str());
            }
        }
        if (!quit_) {
            events_ = ordax_.runtime().eventRing().snapshot();
        }
        const double unixFrom = unixOrigin - (origin - from);
        for (const RuntimeEvent& event : events_) {
            const double at = unixSeconds(event.timestamp);
            if (at >= unixFrom) {
                std::printf("  %+8.2f s  event: %s\n", at - unixOrigin, event.message.c_str());
            }
        }
    }

  private:
    void step() {
        QCoreApplication::processEvents();
        if (now() - lastSeenAt_ >= 0.1) {
            lastSeen_ = look();
            lastSeenAt_ = now();
        }
        QThread::msleep(5);
    }

    bench::RuntimeOnTheMachine& ordax_;
    SMCFanService machine_{std::make_shared<SMCBridge>()};
    std::shared_ptr<LatestDecision> decision_ = std::make_shared<LatestDecision>();
    Uuid subscription_;
    QElapsedTimer clock_;
    Observation lastSeen_;
    double lastSeenAt_ = -1;
    bool quit_ = false;
    std::vector<Change> timeline_;
    std::vector<RuntimeEvent> events_;
};

double unixNow() {
    return unixSeconds(dateNow());
}

const auto driven = [](const Observation& seen) { return seen.drivenByOrdax(); };
const auto automatic = [](const Observation& seen) { return seen.automatic(); };

void report(const std::string& scenario, const char* what, const char* since,
            std::optional<double> seconds) {
    if (seconds) {
        std::printf("%s: %s %.2f s after %s (bound %.0f s): %s\n", scenario.c_str(), what, *seconds,
                    since, kBoundSeconds,
                    *seconds <= kBoundSeconds ? "within the bound" : "OVER THE BOUND");
    } else {
        std::printf("%s: NEVER %s within %.0f s after %s\n", scenario.c_str(), what,
                    kPatienceSeconds, since);
    }
}

void BM_FansBack(benchmark::State& state, Fault fault, double stoppedSeconds) {
    for (auto _ : state) {
        bench::RuntimeOnTheMachine ordax(true);
        test::FanControlHelperProcess& helper = *ordax.helper();
        Watch watch(ordax);
        ordax.runtime().setMode(ControlMode::performance);
        if (!watch.runUntilSteady(driven, watch.now())) {
            state.SkipWithError("Ordax never drove the fans before the fault");
            return;
        }

        const double faultAt = watch.now();
        std::string scenario;
        std::optional<double> recovered;
        double releasedAt = 0;
        double unixReleasedAt = 0;
        std::int64_t ticksAtRelease = 0;
        if (fault == Fault::stopped) {
            scenario = "helper stopped " + std::to_string(static_cast<int>(stoppedSeconds)) + " s";
            ::kill(helper.pid(), SIGSTOP);
            watch.runFor(stoppedSeconds);
            releasedAt = watch.now();
            unixReleasedAt = unixNow();
            ticksAtRelease = watch.ticks();
            ::kill(helper.pid(), SIGCONT);
            recovered = watch.runUntilSteady(driven, releasedAt);
            report(scenario, "every fan driven by Ordax again", "the continue",
                   recovered ? std::optional(*recovered - releasedAt) : std::nullopt);
        } else if (fault == Fault::killedAndRestarted) {
            scenario = "helper killed, restarted 5 s later";
            helper.signalAndWait(SIGKILL);
            watch.runFor(kKilledSeconds);
            releasedAt = watch.now();
            unixReleasedAt = unixNow();
            ticksAtRelease = watch.ticks();
            helper.start();
            recovered = watch.runUntilSteady(driven, releasedAt);
            report(scenario, "every fan driven by Ordax again", "the restart",
                   recovered ? std::optional(*recovered - releasedAt) : std::nullopt);
        } else {
            scenario = "helper stopped, Ordax quit meanwhile";
            ::kill(helper.pid(), SIGSTOP);
            watch.runFor(kStoppedBeforeQuitSeconds);
            releasedAt = watch.now();
            unixReleasedAt = unixNow();
            watch.quit();
            const double quitTook = watch.now() - releasedAt;
            const double continuedAt = watch.now();
            ::kill(helper.pid(), SIGCONT);
            recovered = watch.runUntilSteady(automatic, releasedAt);
            std::printf("%s: the quit took %.2f s; the helper was continued as it returned\n",
                        scenario.c_str(), quitTook);
            report(scenario, "every fan automatic", "the quit",
                   recovered ? std::optional(*recovered - releasedAt) : std::nullopt);
            report(
                scenario, "every fan automatic", "the continue",
                recovered ? std::optional(std::max(0.0, *recovered - continuedAt)) : std::nullopt);
            state.counters["quit_s"] = quitTook;
        }
        if (fault != Fault::stoppedWhileOrdaxQuits) {
            std::printf("%s: the loop ticked %lld times in the %.1f s after it\n", scenario.c_str(),
                        static_cast<long long>(watch.ticks() - ticksAtRelease),
                        watch.now() - releasedAt);
        }
        watch.print(faultAt, releasedAt, unixReleasedAt);
        std::fflush(stdout);
        state.counters["recovered_s"] = recovered ? *recovered - releasedAt : -1.0;
        state.counters["within_bound"] =
            recovered && *recovered - releasedAt <= kBoundSeconds ? 1.0 : 0.0;
    }
}

struct Scenario {
    const char* name;
    Fault fault;
    double stoppedSeconds;
};

const bool registered = [] {
    const Scenario scenarios[] = {
        {"helperStopped5s", Fault::stopped, 5.0},
        {"helperStopped30s", Fault::stopped, 30.0},
        {"helperStopped90s", Fault::stopped, 90.0},
        {"helperKilledAndRestarted", Fault::killedAndRestarted, 0.0},
        {"helperStoppedWhileOrdaxQuits", Fault::stoppedWhileOrdaxQuits, 0.0},
    };
    for (const Scenario& scenario : scenarios) {
        benchmark::RegisterBenchmark((std::string("BM_FansBack/") + scenario.name).c_str(),
                                     BM_FansBack, scenario.fault, scenario.stoppedSeconds)
            ->Iterations(1)
            ->Unit(benchmark::kSecond)
            ->UseRealTime();
    }
    return true;
}();

}  // namespace
