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

void LateWriteHandBack::keepUnanswered(Instant now) {
    for (const UnansweredWriteLog::Write& write : writes_->take()) {
        records_.kept(write.write, fansLeftManualBy(write.key, write.dataType, write.bytes), now);
    }
}

void LateWriteHandBack::atTick(const HeartbeatWatchdogState& held, Instant now) {
    records_.ranOut(now);
    if (const LateWriteRecords::Due due = records_.dueAtTick(); !due.empty()) {
        handBack(due, held, now, "helper reset after a late fan write failed: ");
    }
}

void LateWriteHandBack::atLanding(SMCWriteID write, const HeartbeatWatchdogState& held,
                                  Instant now) {
    if (records_.landed(write)) {
        handBack(records_.dueAtLanding(write), held, now,
                 "helper reset after a late fan write landed failed: ");
    }
}

void LateWriteHandBack::handBack(const LateWriteRecords::Due& due,
                                 const HeartbeatWatchdogState& held, Instant now,
                                 const char* failureText) {
    try {
        if (handBackFans(due.fans, held)) {
            records_.handedBack(due.writes);
        }
    } catch (const std::exception& error) {
        platform::logNotice(failureText + std::string(error.what()));
    }
    // The hand-back's own writes may land late too.
    keepUnanswered(now);
}

bool LateWriteHandBack::handBackFans(const std::set<std::int64_t>& fans,
                                     const HeartbeatWatchdogState& held) {
    if (held.allFansManual) {
        return false;
    }
    if (fans.empty()) {
        return true;
    }
    bool handedBack = false;
    for (const FanLimits& fan : fanService_.readFans()) {
        if (fan.supportsManual && fans.contains(fan.fanID) &&
            !held.manualFans.contains(fan.fanID)) {
            fanService_.setManualMode(fan.fanID, false);
            handedBack = true;
        }
    }
    if (handedBack) {
        platform::logNotice("helper reset fan control to auto after a late fan write of its own");
    }
    return true;
}

}  // namespace ordax
