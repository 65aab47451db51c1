#pragma once

#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/SimulatedHardware.hpp"
#include "telemetry_bridge/SMCBridge.hpp"
#include "telemetry_bridge/SMCFanService.hpp"
#include "telemetry_bridge/SMCKeyValueAccess.hpp"

// Another program that writes a machine's fans itself, as the program tests play it: it puts a fan
// (fan 0 unless told otherwise) manual at 3000 rpm through the machine's SMC keys, and counts the
// writes it carried out, so that every other write the machine counts is someone else's.

namespace ordax::test {

using WriteCounts = std::map<std::string, std::int64_t>;

// What the other program sets, unless told another fan.
inline constexpr std::int64_t kHeldFan = 0;
inline constexpr double kHeldRPM = 3000;

inline std::int64_t total(const WriteCounts& counts) {
    std::int64_t sum = 0;
    for (const auto& [key, count] : counts) {
        sum += count;
    }
    return sum;
}

// later - earlier - own, by key, keeping only keys with writes left.
inline WriteCounts othersWrites(const WriteCounts& earlier, const WriteCounts& later,
                                const WriteCounts& own) {
    WriteCounts left;
    for (const auto& [key, count] : later) {
        const auto before = earlier.find(key);
        const auto mine = own.find(key);
        const std::int64_t rest = count - (before == earlier.end() ? 0 : before->second) -
                                  (mine == own.end() ? 0 : mine->second);
        if (rest != 0) {
            left[key] = rest;
        }
    }
    return left;
}

// "'key' count, …": writes by key, or rows by authority.
inline std::string text(const std::map<std::string, std::int64_t>& counts) {
    std::string text;
    for (const auto& [key, count] : counts) {
        text += (text.empty() ? "" : ", ") + ("'" + key + "' ") + std::to_string(count);
    }
    return text.empty() ? "none" : text;
}

// A store of SMC keys that counts the writes carried out through it, by key.
class CountedWrites final : public SMCKeyValueAccess {
  public:
    CountedWrites(std::shared_ptr<SMCKeyValueAccess> keys, WriteCounts& counts)
        : keys_(std::move(keys)), counts_(counts) {}

    SMCKeyValue readKey(const std::string& key) override { return keys_->readKey(key); }
    void writeKey(const std::string& key, const std::string& dataType,
                  const std::vector<std::uint8_t>& bytes) override {
        keys_->writeKey(key, dataType, bytes);
        counts_[key] += 1;
    }
    std::int64_t keyCount() override { return keys_->keyCount(); }
    std::string key(std::int64_t index) override { return keys_->key(index); }

  private:
    std::shared_ptr<SMCKeyValueAccess> keys_;
    WriteCounts& counts_;
};

// The held fan as one read showed it; absent when the fans cannot be read.
struct HeldFanReading {
    bool manual = false;
    double targetRPM = 0;

    bool asSet() const { return manual && std::abs(targetRPM - kHeldRPM) < 1; }
    std::string text() const {
        return std::string(manual ? "manual" : "automatic") + " at " +
               std::to_string(static_cast<long>(targetRPM)) + " rpm";
    }
};

// What makes the other program write its fan again: finding it otherwise than it set it (mode or
// speed), or only finding it automatic, as a program does that lets anyone else choose the speed
// of a fan it keeps manual.
enum class Keeping { asSet, manual };

// The other program: it writes the machine's keys itself, through this process, which is pointed
// at the machine for each look.
class OtherFanProgram {
  public:
    explicit OtherFanProgram(const test::SimulatedHardware& machine, std::int64_t fan = kHeldFan,
                             Keeping keeping = Keeping::asSet)
        : machine_(machine), fan_(fan), keeping_(keeping) {}

    std::int64_t fan() const { return fan_; }

    std::optional<HeldFanReading> read() {
        const test::ScopedHwsimSocket here(machine_.socketPath());
        try {
            SMCFanService fans(std::make_shared<SMCBridge>());
            for (const FanLimits& fan : fans.readFans()) {
                if (fan.fanID == fan_) {
                    return HeldFanReading{fan.supportsManual, fan.targetRPM};
                }
            }
        } catch (const std::exception&) {
        }
        return std::nullopt;
    }

    // Puts the fan manual at its speed when it finds it otherwise (or, keeping it manual only,
    // automatic); true when it wrote.
    bool holdTheFan() {
        const std::optional<HeldFanReading> now = read();
        if (now && (keeping_ == Keeping::manual ? now->manual : now->asSet())) {
            return false;
        }
        const test::ScopedHwsimSocket here(machine_.socketPath());
        try {
            SMCFanService fans(std::make_shared<CountedWrites>(std::make_shared<SMCBridge>(), own));
            fans.setTargetRPM(fan_, kHeldRPM);
            fans.setManualMode(fan_, true);
        } catch (const std::exception&) {
        }
        return true;
    }

    // Sets the fan automatic, as a program does that is done with it; true when the write went
    // through.
    bool letGo() {
        const test::ScopedHwsimSocket here(machine_.socketPath());
        try {
            SMCFanService fans(std::make_shared<CountedWrites>(std::make_shared<SMCBridge>(), own));
            fans.setManualMode(fan_, false);
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    // The writes this program carried out, by key.
    WriteCounts own;

  private:
    const test::SimulatedHardware& machine_;
    std::int64_t fan_;
    Keeping keeping_;
};

}  // namespace ordax::test
