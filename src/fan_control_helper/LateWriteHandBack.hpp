#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "fan_control_helper/LateWriteRecords.hpp"
#include "fan_control_helper/UnansweredWriteLog.hpp"
#include "shared/Clock.hpp"
#include "shared/HeartbeatWatchdogState.hpp"
#include "telemetry_bridge/SMCFanService.hpp"

namespace ordax {

// The helper's fans through the SMC, with what its writes the SMC gave no answer to may still do:
// each such write is kept (LateWriteRecords), and what it may leave manual is handed back as it
// lands, and by the watchdog's ticks, when it reads manual and no client holds it. Not serialised:
// its user calls it with the fans' turn taken, and calls keepUnanswered() after every operation of
// the fan service.
class LateWriteHandBack {
  public:
    LateWriteHandBack(std::shared_ptr<SMCKeyValueAccess> smc, Seconds watch);

    SMCFanService& fans() { return fanService_; }
    // Keeps every write the SMC gave no answer to since the last call.
    void keepUnanswered(Instant now);
    // A watchdog tick's part: the watched and the landed writes. `held`: the fans clients hold.
    void atTick(const HeartbeatWatchdogState& held, Instant now);
    // The SMC told that `write` landed: its own fans.
    void atLanding(SMCWriteID write, const HeartbeatWatchdogState& held, Instant now);

  private:
    // Hands back the fans `due` names, and ends the records of its landed writes once that is
    // done; a failure is logged after `failureText`, and the records stay for the next tick.
    void handBack(const LateWriteRecords::Due& due, const HeartbeatWatchdogState& held, Instant now,
                  const char* failureText);
    // Whether the fans could be looked at (not while a failed hand-back leaves every fan counted
    // as held: the watchdog hands them all back then); throws when they could not be read or
    // written.
    bool handBackFans(const std::set<std::int64_t>& fans, const HeartbeatWatchdogState& held);

    const std::shared_ptr<UnansweredWriteLog> writes_;
    SMCFanService fanService_;
    LateWriteRecords records_;
};

}  // namespace ordax
