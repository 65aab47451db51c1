// The writes of Ordax's whose fate went unseen, each kept as itself: what ends one says nothing of
// another. Each case is a script of what the client saw, on a manual clock, with whether something
// of ours may still land after each step and how many writes are still kept.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control_loop/FanAuthority.hpp"
#include "fan_control_client/UnseenWriteDoubts.hpp"

namespace ordax {
namespace {

const Seconds kWindow{60.0};

struct World {
    ManualClock clock;
    UnseenWriteDoubts doubts{kWindow};
    // The connection in use, named as the doubts know it.
    std::optional<UnseenWriteDoubts::Watcher> current;
};
using Event = std::function<void(World&)>;

Event doubt(std::int64_t fan, std::optional<UnseenWriteDoubts::Watcher> watchedBy = {}) {
    return [=](World& w) { w.doubts.doubted(w.clock.monotonicNow(), fan, watchedBy); };
}
Event keep(std::int64_t fan) {
    return [=](World& w) { w.doubts.kept(fan); };
}
// Two fans; those listed read manual.
Event read(std::vector<std::int64_t> manual) {
    return [=](World& w) {
        std::vector<FanLimits> fans;
        for (std::int64_t fan : {0, 1}) {
            const bool isManual = std::find(manual.begin(), manual.end(), fan) != manual.end();
            fans.push_back({fan, 1200, 6000, 2400, 2400, isManual});
        }
        // As the client does: the windows that ended are known before the reading.
        w.doubts.ranOut(w.clock.monotonicNow(), w.current);
        w.doubts.landed(fans, w.current);
    };
}
Event handBack() {
    return [](World& w) { w.doubts.handedBack(); };
}
Event after(double seconds) {
    return [=](World& w) { w.clock.advance(Seconds(seconds)); };
}
Event connection(std::optional<UnseenWriteDoubts::Watcher> watcher) {
    return [=](World& w) { w.current = watcher; };
}
Event handBackMadeElsewhere() {
    return [](World& w) { w.doubts.handBackMadeElsewhere(w.clock.monotonicNow()); };
}
Event handBackTold() {
    return [](World& w) { w.doubts.handBackTold(); };
}

struct Step {
    const char* what;
    Event event;
    bool mayLand;
    std::size_t writesKept;
};
struct Case {
    const char* name;
    std::vector<Step> steps;
};

void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.what);
            step.event(w);
            // As the client does before it answers.
            w.doubts.ranOut(w.clock.monotonicNow(), w.current);
            EXPECT_EQ(w.doubts.mayStillLand(w.current), step.mayLand);
            EXPECT_EQ(w.doubts.writes().size(), step.writesKept);
        }
    }
}

// Each step's `mayLand` after a read is whether that reading is Ordax's to hand back.
TEST(UnseenWriteDoubts, EachWriteEndsOnItsOwnEvidence) {
    runCases({
        {"writes taking two fans land at different times",
         {{"fan 0's write goes unseen", doubt(0), true, 1},
          {"so does fan 1's", doubt(1), true, 2},
          {"handed back", handBack(), true, 2},
          {"fan 0 reads manual: the first write's early reset", read({0}), true, 2},
          {"handed back", handBack(), true, 2},
          {"10 s on, every fan automatic", [](World& w) { after(10)(w), read({})(w); }, true, 2},
          {"fan 1 reads manual: the second write's", read({1}), true, 2},
          {"handed back", handBack(), true, 2},
          {"fan 0 reads manual: the first spent its own", read({0}), false, 2},
          {"fan 1 reads manual: so did the second", read({1}), false, 2},
          {"both windows end", after(50), false, 2},
          {"fan 1 reads manual: both writes' last look", read({1}), true, 2},
          {"handed back: both are over", handBack(), false, 0}}},
        {"both fans read manual at once",
         {{"fan 0's write goes unseen", doubt(0), true, 1},
          {"so does fan 1's", doubt(1), true, 2},
          {"handed back", handBack(), true, 2},
          {"both read manual: each write's early reset", read({0, 1}), true, 2},
          {"handed back", handBack(), true, 2},
          {"both read manual again", read({0, 1}), false, 2},
          {"the windows end: their last look",
           [](World& w) {
               after(60)(w), read({0, 1})(w);
           },
           true, 2},
          {"handed back", handBack(), false, 0}}},
        {"a reading of one write's fan spends nothing of another's",
         {{"fan 0's write goes unseen", doubt(0), true, 1},
          {"so does fan 1's", doubt(1), true, 2},
          {"handed back", handBack(), true, 2},
          {"fan 1 reads manual: the second write's early reset", read({1}), true, 2},
          {"handed back", handBack(), true, 2},
          {"fan 0 reads manual: the first write's", read({0}), true, 2},
          {"handed back", handBack(), true, 2}}},
        {"a manual fan before any hand-back spends nothing",
         {{"fan 0's write goes unseen", doubt(0), true, 1},
          {"fan 1 reads manual: not its own fan", read({1}), false, 1},
          {"fan 0 reads manual", read({0}), true, 1},
          {"handed back", handBack(), true, 1},
          {"fan 0 reads manual: its early reset", read({0}), true, 1},
          {"handed back", handBack(), true, 1},
          {"fan 0 reads manual: spent", read({0}), false, 1},
          {"its last look", [](World& w) { after(60)(w), read({0})(w); }, true, 1},
          {"handed back", handBack(), false, 0}}},
        {"a write that takes the fan again makes its manual reading say nothing",
         {{"fan 0's write goes unseen", doubt(0), true, 1},
          {"handed back", handBack(), true, 1},
          {"fan 0 taken again", keep(0), true, 1},
          {"fan 0 reads manual", read({0}), true, 1},
          {"handed back", handBack(), true, 1},
          {"fan 0 reads manual: its early reset", read({0}), true, 1},
          {"handed back", handBack(), true, 1},
          {"fan 0 reads manual", read({0}), false, 1}}},
        {"a write that takes another fan leaves the write's evidence alone",
         {{"fan 0's write goes unseen", doubt(0), true, 1},
          {"handed back", handBack(), true, 1},
          {"fan 1 taken", keep(1), true, 1},
          {"fan 0 reads manual: its early reset", read({0}), true, 1},
          {"handed back", handBack(), true, 1},
          {"fan 1 reads manual: not its fan", read({1}), false, 1}}},
        {"each ends by its own window, after its last look",
         {{"fan 0's write goes unseen", doubt(0), true, 1},
          {"30 s on, fan 1's", [](World& w) { after(30)(w), doubt(1)(w); }, true, 2},
          {"the first window ends: it waits for its last look", after(30), true, 2},
          {"just before the second's end", after(29.9), true, 2},
          {"the second window ends", after(0.1), false, 2},
          {"every fan automatic: nothing to look at", read({}), false, 0}}},
        {"a hand-back once the window has ended is the last look",
         {{"fan 0's write goes unseen", doubt(0), true, 1},
          {"handed back", handBack(), true, 1},
          {"its window ends", after(60), false, 1},
          {"handed back", handBack(), false, 0},
          {"fan 0 reads manual", read({0}), false, 0}}},
        {"a hand-back made elsewhere, until the helper is told",
         {{"made", handBackMadeElsewhere(), true, 0},
          {"told", handBackTold(), false, 0},
          {"made again", handBackMadeElsewhere(), true, 0},
          {"a hand-back answered", handBack(), false, 0},
          {"made again", handBackMadeElsewhere(), true, 0},
          {"a write takes a fan: out of date", keep(1), false, 0},
          {"made again", handBackMadeElsewhere(), true, 0},
          {"59.9 s on", after(59.9), true, 0},
          {"its window ends", after(0.1), false, 0}}},
    });
}

// Ordax's write of fan 0 went unseen, nobody watches it, and the user's hand-back was answered.
// Another program then uses up what one reading after another may cost it, and lets go; the write
// lands inside its window. However the program went about it, the landing is handed back by the
// end of the window, and the program's fan was reset at most twice for the write.
TEST(UnseenWriteDoubts, ALandingAfterAnotherProgramLetGoIsHandedBackAtTheLastLook) {
    const auto lostLanding = [](const char* name, std::vector<Step> takes) {
        std::vector<Step> steps{{"fan 0's write goes unseen", doubt(0), true, 1},
                                {"the user's hand-back answered", handBack(), true, 1}};
        steps.insert(steps.end(), takes.begin(), takes.end());
        steps.insert(steps.end(), {{"the program lets go", read({}), true, 1},
                                   {"30 s on, the write lands",
                                    [](World& w) { after(30)(w), read({0})(w); }, false, 1},
                                   {"the window ends", after(30), false, 1},
                                   {"fan 0 still manual: the last look", read({0}), true, 1},
                                   {"handed back: the write is over", handBack(), false, 0},
                                   {"every fan automatic", read({}), false, 0}});
        return Case{name, steps};
    };
    runCases({
        lostLanding("another program takes both fans at once",
                    {{"both read manual: one take", read({0, 1}), true, 1},
                     {"handed back", handBack(), true, 1},
                     {"both taken again", read({0, 1}), false, 1}}),
        lostLanding("another program takes fan 0 twice",
                    {{"fan 0 reads manual", read({0}), true, 1},
                     {"handed back", handBack(), true, 1},
                     {"fan 0 reads manual again", read({0}), false, 1}}),
        lostLanding("another program takes fan 1, then fan 0",
                    {{"fan 1 reads manual: no landing of fan 0's write", read({1}), false, 1},
                     {"and fan 0 with it", read({0, 1}), true, 1},
                     {"handed back", handBack(), true, 1},
                     {"fan 1 taken again", read({1}), false, 1}}),
    });
}

// Two writes of fan 0: the machine carries them out in order, so a manual reading is the oldest
// one's to account for, and the later one keeps what it may cost for after the first is over.
TEST(UnseenWriteDoubts, AManualFanIsTheOldestWritesToAccountFor) {
    runCases({
        {"the oldest write's early reset goes first",
         {{"a write of fan 0 goes unseen", doubt(0), true, 1},
          {"another, 30 s later", [](World& w) { after(30)(w), doubt(0)(w); }, true, 2},
          {"handed back", handBack(), true, 2},
          {"fan 0 reads manual: one write's early reset", read({0}), true, 2},
          {"and again before the hand-back", read({0}), true, 2},
          {"handed back", handBack(), true, 2},
          {"every fan automatic", read({}), true, 2},
          {"the first window ends, every fan automatic: over",
           [](World& w) { after(30)(w), read({})(w); }, true, 1},
          {"10 s on, fan 0 reads manual: the later write's early reset",
           [](World& w) { after(10)(w), read({0})(w); }, true, 1},
          {"handed back", handBack(), true, 1},
          {"fan 0 reads manual", read({0}), false, 1},
          {"its last look", [](World& w) { after(20)(w), read({0})(w); }, true, 1},
          {"handed back", handBack(), false, 0}}},
        {"a last look accounts for what it finds before any early reset does",
         {{"a write of fan 0 goes unseen", doubt(0), true, 1},
          {"another, 30 s later", [](World& w) { after(30)(w), doubt(0)(w); }, true, 2},
          {"handed back", handBack(), true, 2},
          {"the first window ends: fan 0 read manual at its last look",
           [](World& w) { after(30)(w), read({0})(w); }, true, 2},
          {"handed back: the first is over", handBack(), true, 1},
          {"fan 0 reads manual: the later write's early reset", read({0}), true, 1},
          {"handed back", handBack(), true, 1}}},
    });
}

// Whether a helper watches a write on the connection in use decides who resets for it.
TEST(UnseenWriteDoubts, AWatchedWriteIsItsHelpersToReset) {
    runCases({
        {"a write the helper watches on the connection in use",
         {{"connected", connection(7), false, 0},
          {"fan 0's write left unanswered, watched", doubt(0, 7), false, 1},
          {"the connection ends", connection(std::nullopt), true, 1},
          {"another connection", connection(8), true, 1}}},
        {"a take read while the helper watched spends the early reset its helper made",
         {{"connected", connection(7), false, 0},
          {"fan 0's write left unanswered, watched", doubt(0, 7), false, 1},
          {"handed back", handBack(), false, 1},
          {"fan 0 reads manual: the helper resets it", read({0}), false, 1},
          {"and again", read({0}), false, 1},
          {"the helper restarts", connection(8), false, 1},
          {"fan 0 reads manual: only the last look is left", read({0}), false, 1},
          {"the window ends", after(60), false, 1},
          {"fan 0 reads manual: the last look", read({0}), true, 1},
          {"handed back", handBack(), false, 0}}},
        {"a helper lost before any reading found the fan manual may have reset it already",
         {{"connected", connection(7), false, 0},
          {"fan 0's write left unanswered, watched", doubt(0, 7), false, 1},
          {"handed back", handBack(), false, 1},
          {"every fan automatic: the helper's tick came first", read({}), false, 1},
          {"the helper restarts: the write may land", connection(8), true, 1},
          {"fan 0 reads manual: only the last look is left", read({0}), false, 1},
          {"handed back by the user", handBack(), true, 1},
          {"fan 0 reads manual again", read({0}), false, 1},
          {"the window ends", after(60), false, 1},
          {"fan 0 reads manual: the last look", read({0}), true, 1},
          {"handed back", handBack(), false, 0}}},
        {"a write whose window ends while it is watched is over: its helper looks last",
         {{"connected", connection(7), false, 0},
          {"fan 0's write left unanswered, watched", doubt(0, 7), false, 1},
          {"handed back", handBack(), false, 1},
          {"the window ends", after(60), false, 0},
          {"fan 0 reads manual", read({0}), false, 0}}},
        {"a watched write beside one nobody watches",
         {{"connected", connection(7), false, 0},
          {"fan 0's write left unanswered, watched", doubt(0, 7), false, 1},
          {"fan 1's write goes unseen", doubt(1), true, 2},
          {"handed back", handBack(), true, 2},
          {"fan 1 reads manual: the unwatched write's early reset", read({1}), true, 2},
          {"handed back", handBack(), true, 2},
          {"fan 0 reads manual: the watched write's, its helper's", read({0}), false, 2},
          {"fan 1 reads manual too: spent", read({0, 1}), false, 2},
          {"the connection ends: what its helper reset stays its own", connection(std::nullopt),
           false, 2}}},
        {"a write of the fan the helper watches takes it again for an earlier one",
         {{"connected", connection(7), false, 0},
          {"fan 0's write goes unseen", doubt(0), true, 1},
          {"handed back", handBack(), true, 1},
          {"another write of fan 0 left unanswered, watched", doubt(0, 7), true, 2},
          {"fan 0 reads manual: the first may be landing under it", read({0}), true, 2},
          {"handed back", handBack(), true, 2},
          {"fan 0 reads manual: the first write's early reset", read({0}), true, 2}}},
    });
}
// Random schedules of what the doubts are told, judged by the control loop's own rule while the
// system holds the fans (FanAuthority, a hand-back owed made at once and answered, the machine then
// putting every fan back to automatic). Ordax drives twice, and some of its writes that take a fan
// go unseen, some watched by the helper on the connection in use, before the user's hand-back.
// Each unseen write may land at any time inside its window. Another program takes and keeps fans
// (one, the other, or both at once) and lets them go, for good before the end; the helper may
// restart (its start-up hand-back puts every fan back, and it forgets what it watched); a helper
// that still watches a write resets a fan it may have set once early and once when its watch ends.
// Whatever the order:
//  - once every window has ended and the other program has let go, every fan is automatic;
//  - the client hands back at most twice for each write it did not see land.
TEST(UnseenWriteDoubts, EveryLandingIsHandedBackAndTheClientHandsBackAtMostTwicePerWrite) {
    constexpr int kSeeds = 300;
    constexpr double kStep = 2.0;
    int landings = 0;
    int handBacks = 0;
    for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 random(seed);
        const auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
        const auto pick = [&](int from, int to) {
            return std::uniform_int_distribution<int>(from, to)(random);
        };

        ManualClock clock;
        UnseenWriteDoubts doubts{kWindow};
        FanAuthority authority;
        std::array<bool, 2> manual{};
        std::set<std::int64_t> held;
        UnseenWriteDoubts::Watcher current = 1;
        struct Landing {
            double at;
            std::int64_t fan;
        };
        std::vector<Landing> pending;
        // What the helper watches on its connection: the write's fan, the end of its watch, and
        // whether its early reset was made.
        struct Watched {
            std::int64_t fan;
            double endsAt;
            UnseenWriteDoubts::Watcher on;
            bool earlyMade = false;
        };
        std::vector<Watched> watched;
        int unseenWrites = 0;
        int clientHandBacks = 0;
        const double letGoAt = pick(0, 100) * kStep;
        const double drivesAgainAt = pick(20, 60) * kStep;
        const Instant start = clock.monotonicNow();
        const auto now = [&] { return (clock.monotonicNow() - start).count(); };
        const auto everyFanAutomatic = [&] { manual = {false, false}; };

        const auto drive = [&] {
            for (int write = pick(1, 3); write > 0; --write) {
                const std::int64_t fan = pick(0, 1);
                const int fate = pick(0, 2);
                if (fate == 0) {
                    doubts.kept(fan);
                    manual[static_cast<std::size_t>(fan)] = true;
                    continue;
                }
                const bool isWatched = fate == 2;
                doubts.doubted(clock.monotonicNow(), fan,
                               isWatched ? std::optional(current) : std::nullopt);
                ++unseenWrites;
                if (isWatched) {
                    watched.push_back({fan, now() + kWindow.count(), current});
                }
                if (chance(0.8)) {
                    pending.push_back(
                        {now() + std::uniform_real_distribution<double>(0.0, 59.9)(random), fan});
                }
            }
            // The user's own hand-back: outside the count.
            doubts.handedBack();
            everyFanAutomatic();
            authority.handBackAnswered();
        };

        drive();
        bool droveAgain = false;
        for (; now() < 260.0; clock.advance(Seconds(kStep))) {
            if (!droveAgain && now() >= drivesAgainAt) {
                droveAgain = true;
                drive();
            }
            for (auto landing = pending.begin(); landing != pending.end();) {
                if (landing->at <= now()) {
                    manual[static_cast<std::size_t>(landing->fan)] = true;
                    ++landings;
                    landing = pending.erase(landing);
                } else {
                    ++landing;
                }
            }
            // The other program changes what it holds now and then, letting go of the rest.
            if (now() >= letGoAt || chance(0.15)) {
                const int which = now() >= letGoAt ? 0 : pick(0, 3);
                std::set<std::int64_t> next;
                if (which & 1)
                    next.insert(0);
                if (which & 2)
                    next.insert(1);
                for (std::int64_t fan : held) {
                    if (!next.contains(fan)) {
                        manual[static_cast<std::size_t>(fan)] = false;
                    }
                }
                held = next;
            }
            for (std::int64_t fan : held) {
                manual[static_cast<std::size_t>(fan)] = true;
            }
            if (chance(0.03)) {
                ++current;
                everyFanAutomatic();
            }
            // The helper that watches a write, while it is reached on its connection.
            for (Watched& w : watched) {
                if (w.on != current || w.endsAt < 0) {
                    continue;
                }
                if (now() >= w.endsAt) {
                    everyFanAutomatic();
                    w.endsAt = -1;
                } else if (!w.earlyMade && manual[static_cast<std::size_t>(w.fan)]) {
                    manual[static_cast<std::size_t>(w.fan)] = false;
                    w.earlyMade = true;
                }
            }

            std::vector<FanLimits> fans;
            for (std::int64_t fan : {0, 1}) {
                fans.push_back(
                    {fan, 1200, 6000, 2400, 2400, manual[static_cast<std::size_t>(fan)]});
            }
            doubts.ranOut(clock.monotonicNow(), current);
            doubts.landed(fans, current);
            authority.fansRead(fans, false, doubts.mayStillLand(current));
            if (authority.handBackOwed()) {
                ++clientHandBacks;
                doubts.handedBack();
                everyFanAutomatic();
                authority.handBackAnswered();
            }
        }
        EXPECT_FALSE(manual[0] || manual[1])
            << "a fan left manual: fan 0 " << manual[0] << ", fan 1 " << manual[1];
        EXPECT_LE(clientHandBacks, 2 * unseenWrites);
        EXPECT_TRUE(doubts.writes().empty());

        handBacks += clientHandBacks;
    }
    // What the schedules covered, so that a change that makes them trivial shows.
    std::cout << kSeeds << " schedules: " << landings << " landings, " << handBacks
              << " hand-backs for writes in doubt\n";
    EXPECT_GT(landings, kSeeds);
    EXPECT_GT(handBacks, kSeeds);
}

}  // namespace
}  // namespace ordax
