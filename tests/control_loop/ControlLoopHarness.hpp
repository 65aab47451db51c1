#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control_loop/ControlLoop.hpp"
#include "shared/Error.hpp"

namespace ordax::test {

// A provider whose latest sample the test sets; counts the loop's questions.
class FakeTelemetryProvider final : public TelemetryProvider {
  public:
    void start(std::int64_t intervalMs) override {
        std::lock_guard lock(mutex_);
        startIntervals_.push_back(intervalMs);
    }
    void stop() override {
        std::lock_guard lock(mutex_);
        ++stops_;
    }
    std::optional<TelemetrySample> latestSample() override {
        std::lock_guard lock(mutex_);
        ++latestCalls_;
        changed_.notify_all();
        return sample_;
    }
    void subscribe(SampleCallback) override {}

    void setSample(std::optional<TelemetrySample> sample) {
        std::lock_guard lock(mutex_);
        sample_ = std::move(sample);
    }
    std::vector<std::int64_t> startIntervals() {
        std::lock_guard lock(mutex_);
        return startIntervals_;
    }
    int stops() {
        std::lock_guard lock(mutex_);
        return stops_;
    }
    int latestCalls() {
        std::lock_guard lock(mutex_);
        return latestCalls_;
    }
    bool waitForLatestCalls(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return latestCalls_ >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<TelemetrySample> sample_;
    std::vector<std::int64_t> startIntervals_;
    int stops_ = 0;
    int latestCalls_ = 0;
};

// Fans in memory. Reads, writes and resets can be made to fail, and a hook can
// run inside a read (with nothing of the fake held), as a slow helper would let
// other work run meanwhile.
class FakeFanController final : public FanController {
  public:
    FakeFanController() : fans_({fan(0), fan(1)}) {}

    static FanLimits fan(std::int64_t id, double current = 2000, double target = 2000) {
        return FanLimits{id, 1200, 6000, current, target, false};
    }

    std::vector<FanLimits> readFans() override {
        enter();
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            ++reads_;
            if (!readHooks_.empty()) {
                hook = std::move(readHooks_.front());
                readHooks_.pop_front();
            }
        }
        if (hook) {
            hook();
        }
        std::lock_guard lock(mutex_);
        if (!readScript_.empty()) {
            auto next = std::move(readScript_.front());
            readScript_.pop_front();
            if (next.failure) {
                throw Error(*next.failure);
            }
            return next.fans;
        }
        if (readFailure_) {
            throw Error(*readFailure_);
        }
        return fans_;
    }
    void setManualMode(std::int64_t fanID, bool enabled) override {
        enter();
        std::lock_guard lock(mutex_);
        calls_.push_back("manual " + std::to_string(fanID) + (enabled ? " on" : " off"));
        if (writeFailure_) {
            throw Error(*writeFailure_);
        }
        for (FanLimits& each : fans_) {
            if (each.fanID == fanID) {
                each.supportsManual = enabled;
            }
        }
    }
    void setTargetRPM(std::int64_t fanID, double rpm) override {
        enter();
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back("target " + std::to_string(fanID));
            targets_.emplace_back(fanID, rpm);
            for (FanLimits& each : fans_) {
                if (each.fanID == fanID) {
                    each.targetRPM = rpm;
                }
            }
            if (const auto found = targetHooks_.find(fanID); found != targetHooks_.end()) {
                hook = std::move(found->second);
                targetHooks_.erase(found);
            }
        }
        if (hook) {
            hook();
        }
    }
    void resetAuto() override {
        enter();
        std::lock_guard lock(mutex_);
        calls_.push_back("reset");
        ++resets_;
        if (resetFailuresLeft_ > 0) {
            --resetFailuresLeft_;
            throw Error(resetFailureText_);
        }
        for (FanLimits& each : fans_) {
            each.supportsManual = false;
        }
    }

    // The next reads, in order: fans, or a failure with its text.
    void scriptRead(std::vector<FanLimits> fans) {
        std::lock_guard lock(mutex_);
        readScript_.push_back({std::move(fans), std::nullopt});
    }
    void scriptReadFailure(std::string text) {
        std::lock_guard lock(mutex_);
        readScript_.push_back({{}, std::move(text)});
    }
    void hookNextRead(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        readHooks_.push_back(std::move(hook));
    }
    // Runs `hook` once, inside the next target write of `fanID`, after the
    // write took effect and with nothing of the fake held.
    void hookNextTargetWrite(std::int64_t fanID, std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        targetHooks_[fanID] = std::move(hook);
    }
    // Runs first in every call, with nothing of the fake held: a helper that
    // is not there throws from it, one that hangs lets time pass and throws.
    // Null: calls go through.
    void hookEveryCall(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        everyCallHook_ = std::move(hook);
    }
    // Every unscripted read fails with this text; absent: reads succeed.
    void failReads(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        readFailure_ = std::move(text);
    }
    void failWrites(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        writeFailure_ = std::move(text);
    }
    void failResets(int count, std::string text = "reset refused") {
        std::lock_guard lock(mutex_);
        resetFailuresLeft_ = count;
        resetFailureText_ = std::move(text);
    }
    // A write the loop gave up on lands now, as a helper that carries out late
    // what it read in time does: the fan goes manual, and the reply is
    // reported late when `replyReported` (else it is still on its way, and the
    // request may still land as far as the loop can tell).
    void landLateWrite(std::int64_t fanID, bool replyReported) {
        std::lock_guard lock(mutex_);
        setManual(fanID);
        if (replyReported) {
            late_ = LateFanReplies{true, LateFanReplies::Effect::fanTaken};
        } else {
            replyOwed_ = true;
        }
    }
    // A hand-back the loop gave up on is carried out now, and its reply comes.
    void landLateHandBack() {
        std::lock_guard lock(mutex_);
        for (FanLimits& each : fans_) {
            each.supportsManual = false;
        }
        late_ = LateFanReplies{true, LateFanReplies::Effect::handedBack};
    }
    // The reply to a hand-back the loop gave up on comes now.
    void reportLateHandBack() {
        std::lock_guard lock(mutex_);
        late_ = LateFanReplies{true, LateFanReplies::Effect::handedBack};
    }
    // Another program puts a fan in manual mode, writing the machine itself:
    // nothing of the loop's is involved.
    void takeFanAsAnotherProgram(std::int64_t fanID) {
        std::lock_guard lock(mutex_);
        setManual(fanID);
    }
    LateFanReplies takeLateReplies() override {
        std::lock_guard lock(mutex_);
        return std::exchange(late_, LateFanReplies{});
    }
    bool requestMayStillLand() override {
        std::lock_guard lock(mutex_);
        return replyOwed_;
    }
    void setFans(std::vector<FanLimits> fans) {
        std::lock_guard lock(mutex_);
        fans_ = std::move(fans);
    }

    int reads() {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    int resets() {
        std::lock_guard lock(mutex_);
        return resets_;
    }
    // Target writes, in order.
    std::vector<std::pair<std::int64_t, double>> targets() {
        std::lock_guard lock(mutex_);
        return targets_;
    }
    // Every write and reset, in order ("manual 0 on", "target 0", "reset").
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clearRecords() {
        std::lock_guard lock(mutex_);
        calls_.clear();
        targets_.clear();
        reads_ = 0;
        resets_ = 0;
    }

  private:
    void setManual(std::int64_t fanID) {
        for (FanLimits& each : fans_) {
            if (each.fanID == fanID) {
                each.supportsManual = true;
            }
        }
    }
    void enter() {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook = everyCallHook_;
        }
        if (hook) {
            hook();
        }
    }

    struct ScriptedRead {
        std::vector<FanLimits> fans;
        std::optional<std::string> failure;
    };

    std::mutex mutex_;
    std::vector<FanLimits> fans_;
    std::deque<ScriptedRead> readScript_;
    std::deque<std::function<void()>> readHooks_;
    std::map<std::int64_t, std::function<void()>> targetHooks_;
    std::function<void()> everyCallHook_;
    std::optional<std::string> readFailure_;
    std::optional<std::string> writeFailure_;
    LateFanReplies late_;
    bool replyOwed_ = false;
    int resetFailuresLeft_ = 0;
    std::string resetFailureText_;
    int reads_ = 0;
    int resets_ = 0;
    std::vector<std::string> calls_;
    std::vector<std::pair<std::int64_t, double>> targets_;
};

// Remembers every write.
class RecordingStore final : public PersistentStore {
  public:
    struct SampleRow {
        Date timestamp;
        ControlMode mode;
        ControlAuthorityState authority;
    };
    struct ControlEventRow {
        ControlDecision decision;
        std::optional<std::int64_t> runID;
        std::vector<ControlEventFlag> flags;
        ControlAuthorityState authority;
    };

    std::vector<SampleRow> samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    std::vector<ControlEventRow> controlEvents() {
        std::lock_guard lock(mutex_);
        return controlEvents_;
    }
    std::vector<std::string> runtimeEventMessages() {
        std::lock_guard lock(mutex_);
        return runtimeEvents_;
    }
    std::size_t writes() {
        std::lock_guard lock(mutex_);
        return samples_.size() + controlEvents_.size() + runtimeEvents_.size();
    }

  protected:
    void storeSample(const TelemetrySample& sample, ControlMode mode,
                     ControlAuthorityState authority) noexcept override {
        std::lock_guard lock(mutex_);
        samples_.push_back({sample.timestamp, mode, authority});
    }
    void storeControlEvent(const ControlDecision& decision, std::optional<std::int64_t> runID,
                           const std::vector<ControlEventFlag>& flags,
                           const std::optional<DecisionAttribution>&,
                           ControlAuthorityState authority) noexcept override {
        std::lock_guard lock(mutex_);
        controlEvents_.push_back({decision, runID, flags, authority});
    }
    void storeRuntimeEvent(const RuntimeEvent& event) noexcept override {
        std::lock_guard lock(mutex_);
        runtimeEvents_.push_back(event.message);
    }

  private:
    std::mutex mutex_;
    std::vector<SampleRow> samples_;
    std::vector<ControlEventRow> controlEvents_;
    std::vector<std::string> runtimeEvents_;
};

// One tick's delivery to a subscriber.
struct Notification {
    TelemetrySample sample;
    std::optional<ControlDecision> decision;
    ThrottleAssessment assessment;
};

// A calm machine at `at`: warm, lightly loaded, no limits. Its fan lists are
// left empty, so a tick's work sample shows where its fans came from.
inline TelemetrySample calmMachineSample(Date at) {
    TelemetrySample s;
    s.timestamp = at;
    s.cpuTempC = 58;
    s.cpuPeakTempC = 60;
    s.gpuTempC = 52;
    s.socTempC = 55;
    s.cpuUtilPct = 35;
    s.gpuUtilPct = 20;
    s.cpuPowerW = 8;
    s.gpuPowerW = 3;
    s.totalPowerW = 14;
    s.eFreqMHz = 2000;
    s.pFreqMHz = 3200;
    s.gpuFreqMHz = 800;
    s.gpuMaxFreqMHz = 1398;
    s.systemThermalWarning = SystemThermalWarningLevel::normal;
    return s;
}

// A loop over fakes on a manual clock, with one subscriber that records.
class LoopHarness {
    // Before the loop, so that they outlive its task.
    std::mutex mutex_;
    std::vector<Notification> notifications_;

  public:
    explicit LoopHarness(std::shared_ptr<HardwareCapabilityTracker> tracker = nullptr)
        : loop(provider, fans, store, events, std::move(tracker), ControlLoop::Environment{clock}) {
        loop.subscribe([this](const TelemetrySample& sample,
                              const std::optional<ControlDecision>& decision,
                              const ThrottleAssessment& assessment) {
            std::lock_guard lock(mutex_);
            notifications_.push_back({sample, decision, assessment});
        });
    }

    // A calm machine now.
    TelemetrySample sample() const { return calmMachineSample(clock->now()); }

    // One tick on `s`, then a quarter second passes.
    void tick(const TelemetrySample& s) {
        loop.tickNow(s);
        clock->advance(Seconds(0.25));
    }
    void tick() { tick(sample()); }
    void ticks(int count) {
        for (int i = 0; i < count; ++i) {
            tick();
        }
    }

    std::vector<Notification> notifications() {
        std::lock_guard lock(mutex_);
        return notifications_;
    }
    Notification lastNotification() {
        std::lock_guard lock(mutex_);
        return notifications_.back();
    }
    std::vector<std::string> eventMessages() {
        std::vector<std::string> messages;
        for (const RuntimeEvent& event : events->snapshot()) {
            messages.push_back(event.message);
        }
        return messages;
    }
    std::vector<RuntimeEvent> eventsContaining(const std::string& text) {
        std::vector<RuntimeEvent> found;
        for (const RuntimeEvent& event : events->snapshot()) {
            if (event.message.find(text) != std::string::npos) {
                found.push_back(event);
            }
        }
        return found;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeTelemetryProvider> provider = std::make_shared<FakeTelemetryProvider>();
    std::shared_ptr<FakeFanController> fans = std::make_shared<FakeFanController>();
    std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
    std::shared_ptr<EventRing> events = std::make_shared<EventRing>(1000, 3600, clock);
    ControlLoop loop;
};

// Runs `command` on its own thread and returns once it waits for the loop's
// tick in progress (or has already finished, which is the fault such tests look for).
inline std::future<void> issueFromAnotherThread(LoopHarness& h, std::function<void()> command) {
    auto running = std::async(std::launch::async, std::move(command));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!h.loop.commandWaiting() &&
           running.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    return running;
}

// A warm, busy machine at `at`: every mode the loop drives writes both fans.
inline TelemetrySample busyMachineSample(Date at) {
    TelemetrySample s;
    s.timestamp = at;
    s.cpuTempC = 78;
    s.cpuPeakTempC = 82;
    s.gpuTempC = 70;
    s.socTempC = 74;
    s.cpuUtilPct = 85;
    s.gpuUtilPct = 60;
    s.cpuPowerW = 28;
    s.gpuPowerW = 12;
    s.totalPowerW = 44;
    s.eFreqMHz = 2000;
    s.pFreqMHz = 3200;
    s.gpuFreqMHz = 1200;
    s.gpuMaxFreqMHz = 1398;
    s.systemThermalWarning = SystemThermalWarningLevel::normal;
    return s;
}

}  // namespace ordax::test
