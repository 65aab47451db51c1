#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include <gtest/gtest.h>

#include "control_loop/ControlLoop.hpp"
#include "control_loop/ControlLoopHarness.hpp"
#include "fan_control_client/XPCFanController.hpp"
#include "fan_control_protocol/FanControlXPCProtocol.hpp"
#include "platform/hwsim/Hwsim.hpp"
#include "support/FanControlHelperProcess.hpp"
#include "support/SimulatedHardware.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Trials in all, in blocks that are tests of their own (so that a run split into shards spreads
// them), and how many of a block's trials run at once: each lane has a machine, a helper and a
// running loop of its own, so that the seconds spent watching the fans after a storm overlap. A
// block mostly waits (ten lanes keep about one core busy), and a parallel test run gives it a
// whole slot for as long as it takes.
constexpr int kTrials = 500;
constexpr int kBlocks = 10;
constexpr int kTrialsPerBlock = kTrials / kBlocks;
constexpr int kLanes = 10;
static_assert(kTrialsPerBlock % kLanes == 0, "every lane runs as many trials");
// Once the final hand-back has returned every fan must be automatic within this, and stay so for
// kWatch. A fan written after the hand-back stays manual until the helper's watchdog gives it back,
// ten seconds after the loop last spoke, so a look every 20 ms sees it.
constexpr auto kSettle = 1s;
constexpr auto kWatch = 3s;
constexpr auto kPoll = 20ms;
// Two storms in 2 * kStallEvery freeze the helper program for kStall, so that the loop's requests
// time out, are retried on new connections and are answered late, and the helper sees the
// abandoned connections end: once somewhere in the storm, running again before the final request,
// and once just before the final request, which then lands in the frozen helper.
constexpr int kStallEvery = 10;
constexpr auto kStall = 600ms;

// Whether any fan of the machine is under manual control, read straight from its SMC over a
// connection of the watcher's own (the process's own link leads to one machine only): the
// forced-mode mask and each fan's mode key. Nothing when the machine does not answer.
class FanModeWatcher {
  public:
    explicit FanModeWatcher(std::unique_ptr<platform::HwsimConnection> machine)
        : machine_(std::move(machine)) {}

    std::optional<bool> anyFanManual() {
        for (const char* key : {"FS! ", "F0Md", "F1Md"}) {
            const std::optional<bool> set = keyIsNonZero(key);
            if (!set) {
                return std::nullopt;
            }
            if (*set) {
                return true;
            }
        }
        return false;
    }

  private:
    // The SMC's parameter block: the key at 0, the command at 42, the value from 48.
    static constexpr std::size_t kBlockSize = 80;
    static constexpr std::size_t kCommandOffset = 42;
    static constexpr std::size_t kValueOffset = 48;
    static constexpr std::size_t kValueBytes = 32;
    static constexpr std::uint8_t kReadValue = 5;
    static constexpr std::uint32_t kStructMethod = 2;

    std::optional<bool> keyIsNonZero(const char* key) {
        std::array<std::uint8_t, kBlockSize> block{};
        const std::uint32_t code = (std::uint32_t{static_cast<std::uint8_t>(key[0])} << 24) |
                                   (std::uint32_t{static_cast<std::uint8_t>(key[1])} << 16) |
                                   (std::uint32_t{static_cast<std::uint8_t>(key[2])} << 8) |
                                   std::uint32_t{static_cast<std::uint8_t>(key[3])};
        std::memcpy(block.data(), &code, sizeof code);
        block[kCommandOffset] = kReadValue;
        request_.clear();
        platform::appendHwsimSmcCallFrame(request_, kStructMethod, block);
        struct Answer {
            bool nonZero = false;
        } answer;
        const bool answered = machine_->exchangeBody(
            request_,
            [](void* context, std::span<const std::uint8_t> body) {
                const auto reply = platform::readHwsimSmcCallFrame(body);
                if (!reply || reply->word != 0 ||
                    reply->block.size() < kValueOffset + kValueBytes) {
                    return false;
                }
                const auto value = reply->block.subspan(kValueOffset, kValueBytes);
                static_cast<Answer*>(context)->nonZero =
                    std::any_of(value.begin(), value.end(), [](std::uint8_t b) { return b != 0; });
                return true;
            },
            &answer);
        if (!answered) {
            return std::nullopt;
        }
        return answer.nonZero;
    }

    std::unique_ptr<platform::HwsimConnection> machine_;
    std::vector<std::uint8_t> request_;
};

// Samples of a busy machine, each more than the context window's span after the one before, so
// that the window keeps one entry and a tick costs little however long the lane runs.
class BusyMachineTelemetry final : public TelemetryProvider {
  public:
    void start(std::int64_t) override {}
    void stop() override {}
    std::optional<TelemetrySample> latestSample() override {
        std::lock_guard lock(mutex_);
        at_ += Seconds(controlContextRetentionSeconds + 1);
        return test::busyMachineSample(at_);
    }
    void subscribe(SampleCallback) override {}

  private:
    std::mutex mutex_;
    Date at_ = dateNow();
};

// One lane: a simulated machine, the real helper program on it, and a control loop running its
// own task against the helper with the application's request time limit.
class Lane {
  public:
    explicit Lane(int index)
        : socketPath_((folder_ / ("machine-" + std::to_string(index) + ".sock")).string()),
          machine_(
              test::startSimulatedMachine(socketPath_, {}, test::SimulatedHardware::Time::stepped)),
          helper_(startHelper(socketPath_)),
          watcher_(platform::HwsimConnection::open(socketPath_)),
          loop_(std::make_shared<BusyMachineTelemetry>(), fanController(*helper_),
                std::make_shared<test::RecordingStore>(), std::make_shared<EventRing>(160, 300)) {
        loop_.start();
    }
    ~Lane() {
        loop_.stop();
        helper_.reset();
        test::stopSimulatedMachine(machine_.pid);
    }
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    ControlLoop& loop() { return loop_; }
    pid_t helperProcess() const { return helper_->pid(); }
    FanModeWatcher& watcher() { return watcher_; }

  private:
    static std::unique_ptr<test::FanControlHelperProcess> startHelper(const std::string& machine) {
        // The helper reaches the machine this process points at when it starts.
        const test::ScopedHwsimSocket pointed(machine);
        return std::make_unique<test::FanControlHelperProcess>();
    }
    static std::shared_ptr<FanController> fanController(
        const test::FanControlHelperProcess& helper) {
        XPCFanController::Options options;  // the application's 0.5 s per request
        options.directory = helper.directory();
        return std::make_shared<XPCFanController>(std::string(kFanControlHelperServiceName),
                                                  nullptr, options);
    }

    test::TemporaryDirectory folder_;
    std::string socketPath_;
    test::StartedMachine machine_;
    std::unique_ptr<test::FanControlHelperProcess> helper_;
    FanModeWatcher watcher_;
    ControlLoop loop_;
};

// One request of a storm, as the application hands it to the loop.
struct Request {
    enum class Kind { mode, cooldown } kind = Kind::mode;
    ControlMode mode = ControlMode::systemAuto;
    bool cooldown = false;
    std::chrono::milliseconds pauseBefore{0};
    // The helper is frozen for kStall before the pause that precedes this request.
    bool stallHelperBefore = false;
};

// A storm of mode changes, or of mode changes and cooldown switches, that ends with the cooldown
// released and then "systemAuto" a random stretch later: anywhere in a cycle of 250 ms plus the
// tick.
enum class Stall { none, inTheStorm, beforeTheFinalRequest };

std::vector<Request> makeStorm(std::mt19937& random, bool mixed, Stall stall) {
    constexpr ControlMode kModes[] = {ControlMode::systemAuto, ControlMode::quiet,
                                      ControlMode::quietHybrid, ControlMode::performance};
    std::uniform_int_distribution<int> length(6, 20);
    std::uniform_int_distribution<int> pickMode(0, 3);
    std::uniform_int_distribution<int> coin(0, 1);
    std::uniform_int_distribution<int> shortPause(0, 40);
    std::uniform_int_distribution<int> finalPause(0, 320);
    std::vector<Request> storm;
    const int count = length(random);
    for (int i = 0; i < count; ++i) {
        Request request;
        request.pauseBefore = std::chrono::milliseconds(shortPause(random));
        if (mixed && coin(random) == 1) {
            request.kind = Request::Kind::cooldown;
            request.cooldown = coin(random) == 1;
        } else {
            request.mode = kModes[pickMode(random)];
        }
        storm.push_back(request);
    }
    if (mixed) {
        Request release;
        release.kind = Request::Kind::cooldown;
        release.cooldown = false;
        release.pauseBefore = std::chrono::milliseconds(shortPause(random));
        storm.push_back(release);
    }
    if (stall == Stall::inTheStorm) {
        storm[std::uniform_int_distribution<std::size_t>(0, storm.size() - 1)(random)]
            .stallHelperBefore = true;
    }
    Request last;
    last.mode = ControlMode::systemAuto;
    last.pauseBefore = std::chrono::milliseconds(finalPause(random));
    if (stall == Stall::beforeTheFinalRequest) {
        // Late in the freeze, when the requests under way have timed out and are being retried;
        // the hand-back then waits for the helper to run again, well within the second.
        last.stallHelperBefore = true;
        last.pauseBefore =
            std::chrono::milliseconds(std::uniform_int_distribution<int>(250, 400)(random));
    }
    storm.push_back(last);
    return storm;
}

struct TrialOutcome {
    bool settled = false;
    // How long after the final request returned every fan was first seen automatic. The request
    // itself waits for the tick in progress and the helper, as long as the machine is slow to
    // run them.
    std::chrono::microseconds settledAfter{0};
    // A fan seen manual again after every fan had been automatic, and when (after the return).
    std::optional<std::chrono::microseconds> manualAgainAfter;
    bool machineAnswered = true;
};

// Runs the storm and watches the fans: every fan automatic within kSettle of the final request's
// return, and none manual again until kWatch after every one was automatic.
TrialOutcome runTrial(Lane& lane, const std::vector<Request>& storm) {
    // Thaws the helper kStall after it was frozen; joined before the final request unless the
    // final request itself is to meet the frozen helper, and in any case before the trial ends.
    struct Thaw {
        std::thread thread;
        void join() {
            if (thread.joinable()) {
                thread.join();
            }
        }
        ~Thaw() { join(); }
    } thaw;
    for (std::size_t i = 0; i < storm.size(); ++i) {
        const Request& request = storm[i];
        const bool last = i + 1 == storm.size();
        if (request.stallHelperBefore) {
            ::kill(lane.helperProcess(), SIGSTOP);
            thaw.thread = std::thread([pid = lane.helperProcess()] {
                std::this_thread::sleep_for(kStall);
                ::kill(pid, SIGCONT);
            });
        }
        std::this_thread::sleep_for(request.pauseBefore);
        if (last) {
            if (!request.stallHelperBefore) {
                thaw.join();
            }
        }
        if (request.kind == Request::Kind::mode) {
            lane.loop().setMode(request.mode);
        } else {
            lane.loop().setExternalCooldownMaxFans(request.cooldown);
        }
    }
    const Clock::time_point finalRequestReturnedAt = Clock::now();

    TrialOutcome outcome;
    std::optional<Clock::time_point> settledAt;
    for (;;) {
        const Clock::time_point now = Clock::now();
        const std::optional<bool> manual = lane.watcher().anyFanManual();
        if (!manual) {
            outcome.machineAnswered = false;
            return outcome;
        }
        const auto sinceReturn =
            std::chrono::duration_cast<std::chrono::microseconds>(now - finalRequestReturnedAt);
        if (!settledAt) {
            if (!*manual) {
                settledAt = now;
                outcome.settled = true;
                outcome.settledAfter = sinceReturn;
            } else if (now - finalRequestReturnedAt > kSettle) {
                return outcome;
            }
        } else if (*manual) {
            outcome.manualAgainAfter = sinceReturn;
            return outcome;
        } else if (now - *settledAt >= kWatch) {
            return outcome;
        }
        std::this_thread::sleep_for(kPoll);
    }
}

// A storm of external mode changes (or of mode changes and cooldown switches) ends with
// "systemAuto" at a random moment of the loop's cycle, against the real helper with its 0.5 s
// request limit. Every fan must be automatic within a second of its return and stay so for
// three: nothing the storm left behind — a tick under way, a command queued, a retried or
// timed-out helper request, the quiet-hybrid release, the preview, the helper's watchdog — may
// write a fan after the final hand-back. Each block of trials runs on lanes of its own.
class ExternalModeStormOnTheMachine : public ::testing::TestWithParam<int> {};

TEST_P(ExternalModeStormOnTheMachine, EveryFanStaysAutomaticAfterAStormEndsInSystemMode) {
    const int block = GetParam();
    std::vector<std::unique_ptr<Lane>> lanes;
    for (int index = 0; index < kLanes; ++index) {
        lanes.push_back(std::make_unique<Lane>(index));
    }

    std::mutex failuresMutex;
    std::vector<std::string> failures;
    std::atomic<int> trialsRun = 0;
    std::atomic<std::int64_t> slowestSettleUs = 0;
    std::vector<std::thread> runners;
    for (int index = 0; index < kLanes; ++index) {
        runners.emplace_back([&, index] {
            const int first = block * kTrialsPerBlock;
            std::mt19937 random(static_cast<std::uint32_t>(7919 * (block * kLanes + index + 1)));
            for (int trial = first + index; trial < first + kTrialsPerBlock; trial += kLanes) {
                // Mode-only and mixed storms take turns.
                const bool mixed = trial % 2 == 1;
                // Two neighbouring trials, one of each storm kind, stall alike.
                const int pair = trial / 2;
                const Stall stall = pair % kStallEvery != kStallEvery - 1 ? Stall::none
                                    : (pair / kStallEvery) % 2 == 0       ? Stall::inTheStorm
                                                                    : Stall::beforeTheFinalRequest;
                const TrialOutcome outcome = runTrial(*lanes[static_cast<std::size_t>(index)],
                                                      makeStorm(random, mixed, stall));
                ++trialsRun;
                std::int64_t slowest = slowestSettleUs.load();
                while (
                    outcome.settledAfter.count() > slowest &&
                    !slowestSettleUs.compare_exchange_weak(slowest, outcome.settledAfter.count())) {
                }
                std::string failure;
                const std::string storm =
                    std::string(mixed ? "mixed storm" : "mode storm") +
                    (stall == Stall::none         ? ""
                     : stall == Stall::inTheStorm ? " (helper frozen in the storm)"
                                                  : " (final request to a frozen helper)");
                if (!outcome.machineAnswered) {
                    failure =
                        storm + ", trial " + std::to_string(trial) + ": machine did not answer";
                } else if (!outcome.settled || outcome.settledAfter > kSettle) {
                    failure = storm + ", trial " + std::to_string(trial) +
                              ": a fan still manual 1 s after the final systemAuto returned";
                } else if (outcome.manualAgainAfter) {
                    failure = storm + ", trial " + std::to_string(trial) + ": a fan manual again " +
                              std::to_string(outcome.manualAgainAfter->count() / 1000) +
                              " ms after the final systemAuto (automatic after " +
                              std::to_string(outcome.settledAfter.count() / 1000) + " ms)";
                }
                if (!failure.empty()) {
                    std::lock_guard lock(failuresMutex);
                    failures.push_back(failure);
                }
            }
        });
    }
    for (std::thread& runner : runners) {
        runner.join();
    }
    for (const std::string& failure : failures) {
        ADD_FAILURE() << failure;
    }
    EXPECT_EQ(trialsRun.load(), kTrialsPerBlock);
    for (auto& lane : lanes) {
        EXPECT_EQ(lane->loop().mode(), ControlMode::systemAuto);
    }
    std::printf("%d trials, slowest hand-back seen after %.1f ms\n", trialsRun.load(),
                static_cast<double>(slowestSettleUs.load()) / 1000.0);
}

INSTANTIATE_TEST_SUITE_P(Blocks, ExternalModeStormOnTheMachine, ::testing::Range(0, kBlocks));

}  // namespace
}  // namespace ordax
