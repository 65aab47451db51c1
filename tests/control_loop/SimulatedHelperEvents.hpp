#pragma once

// What the helper's world does during a stretch of a fault schedule, beside
// its faults: the helper killed inside a write that lands all the same (its
// reply lost), or a stop (SIGTERM) with requests in flight. (Another client of
// the helper is one of the schedule's other writers.) Drawn from a stream of
// their own, so that the rest of a seed's schedule stays as it was.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "control_loop/SimulatedHelperProcess.hpp"

namespace ordax::test {

struct HelperEvent {
    enum class Kind { none, killedInsideAWrite, stopped };

    Kind kind = Kind::none;
    // The stretch's tick it comes before.
    int atTick = 0;

    static HelperEvent draw(std::mt19937_64& random, int ticks) {
        HelperEvent event;
        switch (std::discrete_distribution<int>({84, 8, 8})(random)) {
            case 1:
                event.kind = Kind::killedInsideAWrite;
                break;
            case 2:
                event.kind = Kind::stopped;
                break;
            default:
                break;
        }
        // It comes once the write or the requests it cuts short are under way.
        event.atTick = std::max(0, std::min(ticks - 1, 8));
        return event;
    }

    std::string text(double tick) const {
        const std::string at = " at +" + std::to_string(atTick * tick).substr(0, 5) + " s";
        switch (kind) {
            case Kind::none:
                return "";
            case Kind::killedInsideAWrite:
                return "; the helper killed inside a write that lands" + at;
            case Kind::stopped:
                return "; the helper stopped with requests in flight" + at;
        }
        return "";
    }

    // As its stretch begins: what is to be in flight when it comes.
    void arm(SimulatedHelperProcess& helper) const {
        if (kind == Kind::killedInsideAWrite) {
            helper.stallNext(StallIn::write, 30);
        } else if (kind == Kind::stopped) {
            helper.stallNext(StallIn::anyAccess, 4);
        }
    }

    void happen(SimulatedHelperProcess& helper) const {
        switch (kind) {
            case Kind::none:
                return;
            case Kind::killedInsideAWrite:
                helper.restart(true);
                return;
            case Kind::stopped:
                helper.stop();
                return;
        }
    }
};

}  // namespace ordax::test
