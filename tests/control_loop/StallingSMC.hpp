#pragma once

// An SMC for the real helper serving real connections on real threads: two
// fans in memory (SimulatedSMC over SimulatedFans, each write landing as it is
// made) that can hold an access inside the machine until the test lets it go,
// as a machine busy with a write does. The helper's fan lock keeps every other
// access waiting behind the held one. Notes the writes that take a fan, in the
// order they reach the fans.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "control_loop/SimulatedFans.hpp"
#include "control_loop/SimulatedHelperProcess.hpp"
#include "control_loop/SimulatedSMC.hpp"
#include "telemetry_bridge/SMCBridge.hpp"
#include "telemetry_bridge/SMCKeyValueAccess.hpp"

namespace ordax::test {

class StallingSMC final : public SMCKeyValueAccess {
  public:
    SMCKeyValue readKey(const std::string& key) override {
        std::unique_lock lock(mutex_);
        // Only a read of the fans reads a fan's minimum; a write reads the count and the target.
        holdIfArmed(key.size() == 4 && key.substr(2) == "Mn" ? StallIn::read : StallIn::anyAccess,
                    lock);
        return smc_.readKey(key);
    }

    void writeKey(const std::string& key, const std::string& dataType,
                  const std::vector<std::uint8_t>& bytes) override {
        std::unique_lock lock(mutex_);
        const auto number = SMCBridge::decodeDouble(
            SMCKeyValue{key, dataType, static_cast<std::int64_t>(bytes.size()), bytes});
        const std::string suffix = key.size() == 4 ? key.substr(2) : "";
        const bool takes = (suffix == "Md" && number && *number > 0) || suffix == "Tg";
        holdIfArmed(takes ? StallIn::write : StallIn::reset, lock);
        smc_.writeKey(key, dataType, bytes);
        smc_.land(std::nullopt, Writer::helper, 0);
        if (takes) {
            takingWrites_.push_back("fan " + key.substr(1, 1) +
                                    (suffix == "Md" ? " manual" : " target"));
        }
    }

    std::int64_t keyCount() override { return 0; }
    std::string key(std::int64_t) override { throw Error("SMC key index out of range"); }

    // The next access of this kind is held inside the machine until release().
    void stallNext(StallIn in) {
        std::lock_guard lock(mutex_);
        armed_ = in;
    }
    void release() {
        std::lock_guard lock(mutex_);
        armed_.reset();
        held_ = false;
        changed_.notify_all();
    }
    void refuseTakingFans(bool refuse) {
        std::lock_guard lock(mutex_);
        smc_.faults.refusesTakingFans = refuse;
    }
    std::vector<std::string> takingWrites() const {
        std::lock_guard lock(mutex_);
        return takingWrites_;
    }

  private:
    void holdIfArmed(StallIn kind, std::unique_lock<std::mutex>& lock) {
        if (!armed_ || (*armed_ != StallIn::anyAccess && *armed_ != kind)) {
            return;
        }
        armed_.reset();
        held_ = true;
        changed_.wait(lock, [&] { return !held_; });
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    SimulatedFans fans_;
    SimulatedSMC smc_{fans_};
    std::optional<StallIn> armed_;
    bool held_ = false;
    std::vector<std::string> takingWrites_;
};

}  // namespace ordax::test
