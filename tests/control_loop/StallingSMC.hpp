#pragma once

// An SMC for the real helper serving real connections on real threads: two
// fans in memory (SimulatedSMC over SimulatedFans, each write landing as it is
// made) that can hold an access inside the machine until the test lets it go,
// as a machine busy with a write does. The helper's fan lock keeps every other
// access waiting behind the held one. A held write may end as the link gives
// up on it (the failure the real link throws), the machine keeping it until
// the test has it carried out; the store then tells its owner's late-write
// handler, on the test's thread. Notes the writes that take a fan, in the order
// they reach the fans.

#include <condition_variable>
#include <functional>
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
        std::function<void()> cut;
        {
            std::unique_lock lock(mutex_);
            const auto number = SMCBridge::decodeDouble(
                SMCKeyValue{key, dataType, static_cast<std::int64_t>(bytes.size()), bytes});
            const std::string suffix = key.size() == 4 ? key.substr(2) : "";
            const bool takes = (suffix == "Md" && number && *number > 0) || suffix == "Tg";
            if (holdIfArmed(takes ? StallIn::write : StallIn::reset, lock)) {
                smc_.giveUpOnNextWrite();
            }
            smc_.writeKey(key, dataType, bytes);
            smc_.land(std::nullopt, Writer::helper, 0);
            if (takes) {
                takingWrites_.push_back("fan " + key.substr(1, 1) +
                                        (suffix == "Md" ? " manual" : " target"));
                cut = std::exchange(cutAfterTakingWrite_, nullptr);
            }
        }
        // The helper's process ends as it carried the write out: its connections with it.
        if (cut) {
            cut();
        }
    }

    std::int64_t keyCount() override { return 0; }
    std::string key(std::int64_t) override { throw Error("SMC key index out of range"); }

    void setLateWriteHandler(LateWriteHandler handler) override {
        std::lock_guard lock(mutex_);
        lateWriteHandler_ = std::move(handler);
    }

    // The next access of this kind is held inside the machine until release(); with `givesUp`,
    // a held write then fails as the link gives up on it, and the machine keeps it.
    void stallNext(StallIn in, bool givesUp = false) {
        std::lock_guard lock(mutex_);
        armed_ = in;
        armedGivesUp_ = givesUp;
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
    void refuseHandBacks(bool refuse) {
        std::lock_guard lock(mutex_);
        smc_.faults.refusesHandBacks = refuse;
    }
    // The link gives up at once on every write that takes a fan; the machine keeps it.
    void giveUpOnTakingWrites(bool giveUp) {
        std::lock_guard lock(mutex_);
        smc_.faults.givesUpOnTakingWrites = giveUp;
    }
    // The machine carries out the oldest write it kept; the store's owner is told, here.
    void carryOutKept() {
        LateWriteHandler tell;
        std::string key;
        {
            std::lock_guard lock(mutex_);
            bool changed = false;
            const std::optional<SimulatedSMC::Kept> kept = smc_.carryOut(0, 0, changed);
            if (!kept) {
                return;
            }
            if (kept->manual.value_or(false) || kept->target) {
                takingWrites_.push_back("fan " + std::to_string(kept->fan) +
                                        (kept->manual ? " manual" : " target"));
            }
            tell = lateWriteHandler_;
            key = kept->key;
        }
        if (tell) {
            tell(key);
        }
    }
    // The next write that takes a fan is carried out, then `cut` runs on the helper's thread
    // before the helper answers it.
    void cutAfterNextTakingWrite(std::function<void()> cut) {
        std::lock_guard lock(mutex_);
        cutAfterTakingWrite_ = std::move(cut);
    }
    std::vector<std::string> takingWrites() const {
        std::lock_guard lock(mutex_);
        return takingWrites_;
    }

  private:
    // Whether the held access is to end as the link gives up.
    bool holdIfArmed(StallIn kind, std::unique_lock<std::mutex>& lock) {
        if (!armed_ || (*armed_ != StallIn::anyAccess && *armed_ != kind)) {
            return false;
        }
        armed_.reset();
        const bool givesUp = armedGivesUp_;
        armedGivesUp_ = false;
        held_ = true;
        changed_.wait(lock, [&] { return !held_; });
        return givesUp;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    SimulatedFans fans_;
    SimulatedSMC smc_{fans_};
    std::optional<StallIn> armed_;
    bool armedGivesUp_ = false;
    bool held_ = false;
    std::vector<std::string> takingWrites_;
    LateWriteHandler lateWriteHandler_;
    std::function<void()> cutAfterTakingWrite_;
};

}  // namespace ordax::test
