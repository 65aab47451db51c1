/*
 * Plays the part of a fan controller without commanding any fan: modes and targets are kept in
 * memory and laid over live readings. Commands change two maps keyed by fan ID and, for a fan
 * already known, the last reported list. A read fetches live values, merges the maps into them and
 * stores the result as the new list. The maps outlive a read, and one lock guards all three.
 */
#include "fan_control_client/SimulatedFanController.hpp"

#include <algorithm>

#include "telemetry_bridge/SMCBridge.hpp"
#include "telemetry_bridge/SMCFanService.hpp"

namespace ordax {

namespace {

// Live readings from the SMC; its own lock serialises its reads.
class SMCFanTelemetryReader final : public FanTelemetryReading {
  public:
    explicit SMCFanTelemetryReader(std::shared_ptr<SMCFanService> service)
        : service_(std::move(service)) {}

    std::vector<FanLimits> readFans() override {
        std::lock_guard guard(lock_);
        return service_->readFans();
    }

  private:
    std::mutex lock_;
    std::shared_ptr<SMCFanService> service_;
};

// Raised to the minimum when not above it, then lowered to the maximum when
// that is below: a fan whose minimum exceeds its maximum gets its maximum.
double clampedToFan(double rpm, const FanLimits& fan) {
    // A NaN compares false here and so becomes the minimum.
    double value = rpm > fan.minRPM ? rpm : fan.minRPM;
    return fan.maxRPM < value ? fan.maxRPM : value;
}

}  // namespace

SimulatedFanController::SimulatedFanController()
    : SimulatedFanController(std::make_shared<SMCFanTelemetryReader>(
          std::make_shared<SMCFanService>(std::make_shared<SMCBridge>()))) {}

SimulatedFanController::SimulatedFanController(std::shared_ptr<FanTelemetryReading> liveReader)
    : liveReader_(std::move(liveReader)) {}

// Reads the two maps without locking, so the caller must already hold the lock.
std::vector<FanLimits> SimulatedFanController::mergeLiveTelemetry(
    const std::vector<FanLimits>& live) const {
    std::vector<FanLimits> merged;
    merged.reserve(live.size());
    for (const auto& fan : live) {
        auto manual = manualModeByFanID_.find(fan.fanID);
        bool simulatedManual = manual != manualModeByFanID_.end() && manual->second;
        FanLimits entry = fan;
        auto target = simulatedTargetByFanID_.find(fan.fanID);
        // A stored target shows only while the fan is in simulated manual mode; otherwise the live
        // target stays.
        if (simulatedManual && target != simulatedTargetByFanID_.end()) {
            // Clamped here even if it was clamped before: a target set for a fan not yet known was
            // stored as given, and the live limits may have changed.
            entry.targetRPM = clampedToFan(target->second, fan);
        }
        // Replaces the live value with the simulated mode, so a fan never switched to manual
        // reports false.
        entry.supportsManual = simulatedManual;
        merged.push_back(entry);
    }
    return merged;
}

std::vector<FanLimits> SimulatedFanController::readFans() {
    std::lock_guard guard(lock_);
    std::vector<FanLimits> live;
    try {
        live = liveReader_->readFans();
    } catch (const Error&) {
        // A failed live read returns the last list, which is empty if none has succeeded, and
        // leaves it unchanged.
        return fans_;
    }
    // An empty live read empties the list but not the maps, so modes and targets apply again once
    // the fans return.
    fans_ = live.empty() ? std::vector<FanLimits>{} : mergeLiveTelemetry(live);
    return fans_;
}

void SimulatedFanController::setManualMode(std::int64_t fanID, bool enabled) {
    std::lock_guard guard(lock_);
    // Remembered even for a fan not in the list, so that the next merge can apply it.
    manualModeByFanID_[fanID] = enabled;
    if (!enabled) {
        // Forgetting the target keeps a later return to manual from reviving it.
        simulatedTargetByFanID_.erase(fanID);
    }
    auto fan = std::find_if(fans_.begin(), fans_.end(),
                            [&](const FanLimits& entry) { return entry.fanID == fanID; });
    if (fan == fans_.end()) {
        return;
    }
    fan->supportsManual = enabled;
    if (!enabled) {
        fan->targetRPM = fan->minRPM;
    }
}

void SimulatedFanController::setTargetRPM(std::int64_t fanID, double rpm) {
    std::lock_guard guard(lock_);
    auto fan = std::find_if(fans_.begin(), fans_.end(),
                            [&](const FanLimits& entry) { return entry.fanID == fanID; });
    if (fan == fans_.end()) {
        // Without a list entry there are no limits to clamp to, so the value is kept raw until the
        // merge.
        simulatedTargetByFanID_[fanID] = rpm;
        return;
    }
    double clamped = clampedToFan(rpm, *fan);
    simulatedTargetByFanID_[fanID] = clamped;
    fan->targetRPM = clamped;
}

void SimulatedFanController::resetAuto() {
    std::lock_guard guard(lock_);
    manualModeByFanID_.clear();
    simulatedTargetByFanID_.clear();
    // Reported as manual-capable on purpose: only the next live read corrects it.
    for (auto& fan : fans_) {
        fan.targetRPM = fan.minRPM;
        fan.supportsManual = true;
    }
}

}  // namespace ordax
