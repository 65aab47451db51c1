#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "fan_control_helper/LateWriteRecords.hpp"
#include "fan_control_helper/UnansweredWriteLog.hpp"
#include "shared/Clock.hpp"
#include "shared/FanLimits.hpp"
#include "shared/HeartbeatWatchdogState.hpp"
#include "telemetry_bridge/SMCFanService.hpp"

namespace ordax {

// The helper's fans through the SMC, with what its writes the SMC gave no answer to may still do:
// each such write is kept (LateWriteRecords), and what it may leave manual is handed back as it
// lands, and by the watchdog's ticks while it is watched and once as its watch ends, when it reads
// manual and no client holds it. Not serialised: its user calls it with the fans' turn taken, and
// calls keepUnanswered() after every operation of the fan service.
class LateWriteHandBack {
  public:
    LateWriteHandBack(std::shared_ptr<SMCKeyValueAccess> smc, Seconds watch);

    SMCFanService& fans() { return fanService_; }
    // Keeps every write the SMC gave no answer to since the last call. `held`: the fans clients
    // hold as it is kept; a bit a mask write carries for one of them is the write's own.
    void keepUnanswered(const HeartbeatWatchdogState& held, Instant now);
    // A read of the fans served to a client: what the records carry may have read automatic.
    void fansRead(const std::vector<FanLimits>& fans) { records_.read(fans); }
    // The helper wrote every fan automatic: a fan a write carried may be set by it again.
    void everyFanHandedBack() { records_.everyFanReset(); }
    // A watchdog tick's part: the watched and the landed writes, and the last look of each whose
    // watch ended. `held`: the fans clients hold.
    void atTick(const HeartbeatWatchdogState& held, Instant now);
    // The SMC told that `write` landed: its own fans.
    void atLanding(SMCWriteID write, const HeartbeatWatchdogState& held, Instant now);
    // Writes kept, watched or not.
    std::size_t kept() const { return records_.size(); }

  private:
    // Hands back the fans `due` names, as `reading` found them (read now when absent), and ends
    // the records of its landed writes once that is done; a failure is logged after
    // `failureText`, and the records stay for the next tick.
    void handBack(const LateWriteRecords::Due& due, std::optional<std::vector<FanLimits>> reading,
                  const HeartbeatWatchdogState& held, Instant now, const char* failureText);
    // The fans written automatic; empty when the fans could not be looked at (while a failed
    // hand-back leaves every fan counted as held: the watchdog hands them all back then); throws
    // when they could not be read or written.
    std::optional<std::set<std::int64_t>> handBackFans(const std::set<std::int64_t>& fans,
                                                       const std::vector<FanLimits>& reading,
                                                       const HeartbeatWatchdogState& held);

    const std::shared_ptr<UnansweredWriteLog> writes_;
    SMCFanService fanService_;
    LateWriteRecords records_;
};

}  // namespace ordax
