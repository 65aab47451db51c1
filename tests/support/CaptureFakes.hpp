/*
 * Stands in for the collaborators of a capture, so that a test can steer them and read back what
 * was asked of them. Most operations first write a line to the shared call log, then throw if the
 * test has named them in `failures`, and only then change state or hand back a prepared result. A
 * call that fails is therefore still in the log but leaves the fake's own state as it was. The
 * export and bundle operations also stop at a gate between the log line and the failure check,
 * which lets a test act while the work is under way.
 */
#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "profiling/CaptureCollaborators.hpp"
#include "shared/Defaults.hpp"
#include "shared/Error.hpp"

// The control loop and the profiling service as a capture sees them, in
// memory, for the tests of the capture path with and without the application.
namespace ordax::test {

// What the fakes were asked, in order, shared by the loop and the service so a
// test can see how their calls interleave.
class CallLog {
  public:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Returns a copy made under the lock, so a test can walk it while other threads go on adding
    // calls.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t count(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& call : calls_) {
            // rfind with position 0 can match only at the start of the text. It compares
            // characters, not whole words: "service.endRun 1" also counts "service.endRun 12".
            n += call.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }
    // Position of the first call that begins with prefix; -1 when none.
    int indexOf(const std::string& prefix) const {
        // Comparing two positions shows which call came first. As -1 is lower than any real
        // position, a test must also check that the earlier call was found at all.
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < calls_.size(); ++i) {
            if (calls_[i].rfind(prefix, 0) == 0) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Holds a call on the queue thread until the test opens it.
class Gate {
  public:
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    // The flag changes under the lock, so a thread about to wait cannot miss it. The notice
    // follows after the lock is released, so a woken thread need not block on it again.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex_);
        // Set before the wait and under the same lock, so once someoneWaits() returns true the
        // caller has reached the gate. On an open gate the flag is set and cleared within one hold
        // of the lock, and no other thread sees it.
        waiting_ = true;
        changed_.notify_all();
        // The condition is read again after each wake, so neither a spurious wake nor the notice
        // sent just above lets a thread through a closed gate.
        changed_.wait(lock, [&] { return open_; });
        waiting_ = false;
    }
    bool someoneWaits() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Open from the start, so only a test that calls close() beforehand holds anything up.
    bool open_ = true;
    bool waiting_ = false;
};

// Shared by the fakes below, so that a test makes any collaborator fail the same way.
class FailsOnRequest {
  public:
    // Each call named here fails with the text given.
    std::map<std::string, std::string> failures;

  protected:
    // The map is read without a lock, so a test fills it before the calls start, or while the call
    // in question is held at a gate.
    void failIfAsked(const std::string& operation) const {
        if (const auto failure = failures.find(operation); failure != failures.end()) {
            throw Error(failure->second);
        }
    }
};

class FakeCaptureLoop final : public CaptureLoop, public FailsOnRequest {
  public:
    explicit FakeCaptureLoop(CallLog& log) : log_(log) {}

    LearnedModel model() override {
        failIfAsked("model");
        std::lock_guard lock(mutex_);
        return model_;
    }
    // Leaves no log entry, so a test can put a model in place without disturbing the order it
    // checks; updateModel logs first and then comes through here.
    void setModel(const LearnedModel& model) {
        std::lock_guard lock(mutex_);
        model_ = model;
    }
    void setMode(ControlMode mode) override {
        log_.add("loop.setMode " + std::string(toString(mode)));
        failIfAsked("setMode");
    }
    void setActiveProfilingRunID(std::optional<std::int64_t> runID) override {
        log_.add("loop.setActiveProfilingRunID " + (runID ? std::to_string(*runID) : "none"));
        failIfAsked("setActiveProfilingRunID");
        // Reached only when the call was not asked to fail, so activeRunID() keeps the last value
        // that was accepted.
        std::lock_guard lock(mutex_);
        activeRunID_ = runID;
    }
    void updateModel(const LearnedModel& model) override {
        log_.add("loop.updateModel");
        setModel(model);
    }
    void updateAdaptiveModel(const std::optional<AdaptiveLeadModel>& model) override {
        log_.add("loop.updateAdaptiveModel " + (model ? model->predictorName : "none"));
    }
    std::optional<HardwareCapabilityCalibration> hardwareCapabilityCalibrationSnapshot() override {
        return std::nullopt;
    }
    std::optional<std::vector<FanLimits>> currentFanInventorySnapshot() override {
        return std::nullopt;
    }
    std::optional<std::int64_t> activeRunID() const {
        std::lock_guard lock(mutex_);
        return activeRunID_;
    }

  private:
    // Held by reference, so the log must outlive the fake.
    CallLog& log_;
    mutable std::mutex mutex_;
    LearnedModel model_ = Defaults::defaultModel();
    std::optional<std::int64_t> activeRunID_;
};

// The synthetic load, in memory. Each operation fails with the text set under
// its name in `failures`.
class FakeCaptureWorkload final : public CaptureWorkload, public FailsOnRequest {
  public:
    explicit FakeCaptureWorkload(CallLog& log) : log_(log) {}

    void start(ProfilingScenario scenario) override {
        log_.add("workload.start " + std::string(toString(scenario)));
        failIfAsked("start");
    }
    void stop() override {
        log_.add("workload.stop");
        failIfAsked("stop");
    }

  private:
    CallLog& log_;
};

// One recorded throttle event.
struct RecordedThrottleEvent {
    std::string type;
    std::string severity;
    double cpuDrop = 0;
    double gpuDrop = 0;
};

// The profiling service, learning and packer in memory. Each operation fails
// with the text set under its name in `failures`.
class FakeCaptureService final : public CaptureService, public FailsOnRequest {
  public:
    explicit FakeCaptureService(CallLog& log) : log_(log) {}

    std::vector<ProfilingRunRecord> abandoned;
    std::optional<ProfilingRunRecord> completed;
    std::optional<ProfilingRunRecord> open;
    // Ended runs the database has not marked exported.
    std::vector<ProfilingRunRecord> unexported;
    // The first eight values all differ, so a test notices when one of them is reported in place
    // of another.
    ProfilingExportPruneResult pruneResult{1, 2, 3, 4, 5, 6, 7, 8, 1};
    AdaptiveModelRefreshResult refreshResult;
    LearnedModel derived = Defaults::defaultModel();
    Gate exportGate;
    Gate bundleGate;

    std::int64_t startRun(ProfilingScenario scenario, ControlMode mode, const std::string& modelID,
                          const std::string& modelSource, const std::string& notes) override {
        // The arguments are joined by "|" in a fixed order with the notes last, so a test can
        // match a prefix and leave the notes out.
        log_.add("service.startRun " + std::string(toString(scenario)) + "|" +
                 std::string(toString(mode)) + "|" + modelID + "|" + modelSource + "|" + notes);
        failIfAsked("startRun");
        std::lock_guard lock(mutex_);
        // Incremented before it is returned: the first run is 1, the next 2. A start that fails
        // uses up no number.
        return ++lastRunID_;
    }
    void endRun(std::int64_t runID) override {
        log_.add("service.endRun " + std::to_string(runID));
        failIfAsked("endRun");
    }
    void recordThrottleEvent(std::int64_t runID, const std::string& type,
                             const std::string& severity, const TelemetrySample&,
                             double cpuFreqDrop, double gpuFreqDrop) override {
        log_.add("service.recordThrottleEvent " + std::to_string(runID));
        failIfAsked("recordThrottleEvent");
        std::lock_guard lock(mutex_);
        events_.push_back({type, severity, cpuFreqDrop, gpuFreqDrop});
    }
    std::vector<ProfilingRunRecord> closeAbandonedRuns(Date) override {
        log_.add("service.closeAbandonedRuns");
        failIfAsked("closeAbandonedRuns");
        return abandoned;
    }
    std::optional<ProfilingRunRecord> latestCompletedRun() override {
        failIfAsked("latestCompletedRun");
        return completed;
    }
    std::optional<ProfilingRunRecord> findRun(std::int64_t runID) override {
        failIfAsked("findRun");
        std::lock_guard lock(mutex_);
        // Any id that was not forgotten is answered with an ended run, even one that startRun
        // never gave out.
        if (gone_.count(runID) != 0) {
            return std::nullopt;
        }
        ProfilingRunRecord run;
        run.id = runID;
        run.endedAt = Date{};
        return run;
    }
    // From here on the run is unknown, as after its prune.
    void forget(std::int64_t runID) {
        std::lock_guard lock(mutex_);
        gone_.insert(runID);
    }
    std::optional<ProfilingRunRecord> latestOpenRun() override {
        failIfAsked("latestOpenRun");
        return open;
    }
    LearnedModel deriveModel(std::int64_t runID) override {
        log_.add("service.deriveModel " + std::to_string(runID));
        failIfAsked("deriveModel");
        return derived;
    }
    ProfilingExportArtifacts exportArtifacts(std::int64_t runID,
                                             const std::filesystem::path& directory,
                                             const LearnedModel&, const MachineCapabilityIdentity&,
                                             const std::optional<HardwareCapabilityCalibration>&,
                                             const std::optional<std::vector<FanLimits>>&,
                                             const ExportPlacementNotice& beforePlacing) override {
        // Only the last part of the path is logged, so the entry does not depend on the temporary
        // folder: run 7 into "/tmp/x/run-7" gives "service.exportArtifacts 7 run-7".
        log_.add("service.exportArtifacts " + std::to_string(runID) + " " +
                 directory.filename().string());
        // While a thread is held here the call is already in the log but no folder has been made.
        // A failure set before the gate opens still takes effect, as it is looked up afterwards.
        exportGate.pass();
        failIfAsked("exportArtifacts");
        // The notice may be empty. It runs before the folder is created, so if it throws, this
        // call creates nothing.
        if (beforePlacing) {
            beforePlacing(directory, {});
        }
        // As the real export does: the finaliser syncs the folder before the prune trusts it.
        std::filesystem::create_directories(directory);
        ProfilingExportArtifacts artifacts;
        artifacts.directory = directory;
        return artifacts;
    }
    void markRunExported(std::int64_t runID) override {
        log_.add("service.markRunExported " + std::to_string(runID));
        failIfAsked("markRunExported");
    }
    std::vector<ProfilingRunRecord> unexportedRuns() override {
        failIfAsked("unexportedRuns");
        std::lock_guard lock(mutex_);
        return unexported;
    }
    std::filesystem::path createBundle(const std::filesystem::path& folder) override {
        log_.add("service.createBundle");
        bundleGate.pass();
        failIfAsked("createBundle");
        // Adds to the whole path, so "a/run-7" becomes "a/run-7.zip". Only the path is returned;
        // no archive is written.
        return folder.string() + ".zip";
    }
    ProfilingExportPruneResult pruneExportedRunData(std::int64_t runID) override {
        log_.add("service.pruneExportedRunData " + std::to_string(runID));
        failIfAsked("pruneExportedRunData");
        return pruneResult;
    }
    AdaptiveModelRefreshResult refreshAdaptiveModel(std::int64_t runID,
                                                    const LearnedModel&) override {
        log_.add("service.refreshAdaptiveModel " + std::to_string(runID));
        failIfAsked("refreshAdaptiveModel");
        return refreshResult;
    }

    std::vector<RecordedThrottleEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    CallLog& log_;
    mutable std::mutex mutex_;
    std::int64_t lastRunID_ = 0;
    std::vector<RecordedThrottleEvent> events_;
    // Filled by forget() alone; pruneExportedRunData does not add to it, so a test that wants a
    // pruned run to be unknown calls forget() itself.
    std::set<std::int64_t> gone_;
};

}  // namespace ordax::test
