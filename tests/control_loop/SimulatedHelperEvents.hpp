#pragma once

// What the helper's world does during a stretch of a fault schedule, beside
// its faults: the helper killed inside a write that lands all the same (its
// reply lost), a stop (SIGTERM) with requests in flight, and another client of
// the helper that takes a fan, gives it back or quits (its connection's end
// hands every fan back, Ordax's too). Drawn from a stream of their own, so
// that the rest of a seed's schedule stays as it was.

#include <cstdint>
#include <random>
#include <string>

#include "control_loop/SimulatedHelperProcess.hpp"

namespace ordax::test {

struct HelperEvent {
    enum class Kind { none, killedInsideAWrite, stopped, otherTakes, otherReleases, otherLeaves };

    Kind kind = Kind::none;
    std::int64_t fan = 0;
    // The stretch's tick it comes before.
    int atTick = 0;

    static HelperEvent draw(std::mt19937_64& random, int ticks) {
        HelperEvent event;
        switch (std::discrete_distribution<int>({58, 8, 8, 14, 6, 6})(random)) {
            case 1:
                event.kind = Kind::killedInsideAWrite;
                break;
            case 2:
                event.kind = Kind::stopped;
                break;
            case 3:
                event.kind = Kind::otherTakes;
                break;
            case 4:
                event.kind = Kind::otherReleases;
                break;
            case 5:
                event.kind = Kind::otherLeaves;
                break;
            default:
                break;
        }
        event.fan = std::uniform_int_distribution<std::int64_t>(0, 1)(random);
        event.atTick = std::uniform_int_distribution<int>(0, std::max(0, ticks - 1))(random);
        // A kill or a stop comes once the write or the requests it cuts short are under way.
        if (event.kind == Kind::killedInsideAWrite || event.kind == Kind::stopped) {
            event.atTick = std::min(ticks - 1, 8);
        }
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
            case Kind::otherTakes:
                return "; another client takes fan " + std::to_string(fan) + at;
            case Kind::otherReleases:
                return "; another client gives fan " + std::to_string(fan) + " back" + at;
            case Kind::otherLeaves:
                return "; another client quits" + at;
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
            case Kind::otherTakes:
                helper.otherClientTakes(fan);
                return;
            case Kind::otherReleases:
                helper.otherClientReleases(fan);
                return;
            case Kind::otherLeaves:
                helper.otherClientLeaves();
                return;
        }
    }
};

}  // namespace ordax::test
