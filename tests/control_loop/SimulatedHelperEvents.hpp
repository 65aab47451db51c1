#pragma once

// What the helper's world does during a stretch of a fault schedule, beside
// its faults: the helper killed inside a write that lands all the same (its
// reply lost), before the next helper starts or after its start-up hand-back,
// or a stop (SIGTERM) with requests in flight. (Another client of the helper is
// one of the schedule's other writers.) Drawn from streams of their own, so
// that the rest of a seed's schedule stays as it was.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "control_loop/SimulatedHelperProcess.hpp"

namespace ordax::test {

struct HelperEvent {
    enum class Kind { none, killedInsideAWrite, stopped };

    Kind kind = Kind::none;
    // The stretch's tick it comes before.
    int atTick = 0;
    // For a kill: the write lands this long after the next helper's start-up hand-back, not
    // before the next helper starts.
    std::optional<double> landsAfterStartUpBy;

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
    // Where a killed helper's write lands, from a stream of its own.
    void drawLanding(std::mt19937_64& random) {
        constexpr double kAfter[] = {0, 0.5, 2, 8};
        if (kind == Kind::killedInsideAWrite && std::bernoulli_distribution(0.5)(random)) {
            landsAfterStartUpBy = kAfter[std::uniform_int_distribution<int>(0, 3)(random)];
        }
    }

    std::string text(double tick) const {
        const std::string at = " at +" + std::to_string(atTick * tick).substr(0, 5) + " s";
        switch (kind) {
            case Kind::none:
                return "";
            case Kind::killedInsideAWrite:
                if (landsAfterStartUpBy) {
                    std::ostringstream after;
                    after << *landsAfterStartUpBy;
                    return "; the helper killed inside a write that lands " + after.str() +
                           " s after the next helper's start-up hand-back" + at;
                }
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
                helper.restart(true, landsAfterStartUpBy);
                return;
            case Kind::stopped:
                helper.stop();
                return;
        }
    }
};

}  // namespace ordax::test
