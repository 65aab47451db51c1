#include "fan_control_helper/LateWriteHandBack.hpp"

#include <exception>
#include <string>
#include <utility>

#include "platform/system_log/SystemLog.hpp"

namespace ordax {

LateWriteHandBack::LateWriteHandBack(std::shared_ptr<SMCKeyValueAccess> smc, Seconds watch)
    : writes_(std::make_shared<UnansweredWriteLog>(std::move(smc))),
      fanService_(writes_),
      records_(watch) {}

void LateWriteHandBack::keepUnanswered(const HeartbeatWatchdogState& held, Instant now) {
    for (const UnansweredWriteLog::Write& write : writes_->take()) {
        LateWriteFans fans = fansLeftManualBy(write.key, write.dataType, write.bytes, write.before);
        // A fan a client held when the mask was read is ours: the write set it for us, and should
        // it land after that client let go, nobody holds it.
        std::erase_if(fans.carries, [&](std::int64_t fan) {
            if (!held.allFansManual && !held.manualFans.contains(fan)) {
                return false;
            }
            fans.changes.insert(fan);
            return true;
        });
        records_.kept(write.write, std::move(fans), now);
    }
}

void LateWriteHandBack::atTick(const HeartbeatWatchdogState& held, Instant now) {
    records_.ranOut(now);
    if (!records_.anyToLookAt()) {
        return;
    }
    std::vector<FanLimits> reading;
    try {
        reading = fanService_.readFans();
    } catch (const std::exception& error) {
        // A last look still owed stays owed: the next tick looks again.
        platform::logNotice("helper reset after a late fan write failed: " +
                            std::string(error.what()));
        return;
    }
    // Looked at before what is due is worked out: a carried fan found automatic now is one the
    // write may set again from here on.
    records_.read(reading);
    if (const LateWriteRecords::Due due = records_.dueAtTick(); !due.empty()) {
        handBack(due, std::move(reading), held, now,
                 "helper reset after a late fan write failed: ");
    }
}

void LateWriteHandBack::atLanding(SMCWriteID write, const HeartbeatWatchdogState& held,
                                  Instant now) {
    if (records_.landed(write)) {
        handBack(records_.dueAtLanding(write), std::nullopt, held, now,
                 "helper reset after a late fan write landed failed: ");
    }
}

void LateWriteHandBack::handBack(const LateWriteRecords::Due& due,
                                 std::optional<std::vector<FanLimits>> reading,
                                 const HeartbeatWatchdogState& held, Instant now,
                                 const char* failureText) {
    const std::set<std::int64_t> fans = due.fans();
    try {
        if (fans.empty()) {
            // Nothing it may leave manual: done, whatever else is owed to the fans.
            records_.handedBack(due, {});
        } else {
            if (!reading) {
                reading = fanService_.readFans();
            }
            if (auto reset = handBackFans(fans, *reading, held)) {
                records_.handedBack(due, *reset);
            }
        }
    } catch (const std::exception& error) {
        platform::logNotice(failureText + std::string(error.what()));
    }
    // The hand-back's own writes may land late too.
    keepUnanswered(held, now);
}

std::optional<std::set<std::int64_t>> LateWriteHandBack::handBackFans(
    const std::set<std::int64_t>& fans, const std::vector<FanLimits>& reading,
    const HeartbeatWatchdogState& held) {
    if (held.allFansManual) {
        return std::nullopt;
    }
    std::set<std::int64_t> reset;
    for (const FanLimits& fan : reading) {
        if (fan.supportsManual && fans.contains(fan.fanID) &&
            !held.manualFans.contains(fan.fanID)) {
            fanService_.setManualMode(fan.fanID, false);
            reset.insert(fan.fanID);
        }
    }
    if (!reset.empty()) {
        platform::logNotice("helper reset fan control to auto after a late fan write of its own");
    }
    return reset;
}

}  // namespace ordax
