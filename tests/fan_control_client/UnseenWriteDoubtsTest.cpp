// The writes of Ordax's whose fate went unseen, each kept as itself: what ends one says nothing of
// another. Each case is a script of what the client saw, on a manual clock, with whether something
// of ours may still land after each step and how many writes are still kept.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
        w.doubts.landed(fans);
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

// Each step's `mayLand` after a read is whether that reading is Ordax's to hand back.
TEST(UnseenWriteDoubts, EachWriteEndsOnItsOwnEvidence) {
    const std::vector<Case> cases{
        {"writes taking two fans land at different times",
         {{"fan 0's write goes unseen", doubt(0), true, 1},
          {"so does fan 1's", doubt(1), true, 2},
          {"handed back", handBack(), true, 2},
          {"fan 0 reads manual", read({0}), true, 2},
          {"handed back: fan 0's landing is over", handBack(), true, 2},
          {"10 s on, every fan automatic", [](World& w) { after(10)(w), read({})(w); }, true, 2},
          {"fan 1 reads manual", read({1}), true, 2},
          {"handed back: fan 1's landing is over", handBack(), true, 2},
          {"fan 0 reads manual: another program's take", read({0}), true, 2},
          {"handed back: the first write is over", handBack(), true, 1},
          {"fan 1 reads manual: another take", read({1}), true, 1},
          {"handed back", handBack(), false, 0}}},
        {"both fans read manual at once",
         {{"fan 0's write goes unseen", doubt(0), true, 1},
          {"so does fan 1's", doubt(1), true, 2},
          {"handed back", handBack(), true, 2},
          {"both read manual: both land", read({0, 1}), true, 2},
          {"handed back", handBack(), true, 2},
          {"both read manual: a take for each", read({0, 1}), true, 2},
          {"handed back", handBack(), false, 0}}},
        {"one write, its landing and a take in one reading",
         {{"fan 0's write goes unseen", doubt(0), true, 1},
          {"handed back", handBack(), true, 1},
          {"both read manual", read({0, 1}), true, 1},
          {"handed back", handBack(), false, 0}}},
        {"two writes of one fan: one manual reading is one landing, the oldest",
         {{"a write of fan 0 goes unseen", doubt(0), true, 1},
          {"another, 1 s later", [](World& w) { after(1)(w), doubt(0)(w); }, true, 2},
          {"handed back", handBack(), true, 2},
          {"fan 0 reads manual", read({0}), true, 2},
          {"and again", read({0}), true, 2},
          {"handed back", handBack(), true, 2},
          {"every fan automatic", read({}), true, 2},
          {"fan 0 reads manual: the later write", read({0}), true, 2},
          {"handed back", handBack(), true, 2},
          {"fan 0 reads manual: the older's take", read({0}), true, 2},
          {"handed back", handBack(), true, 1},
          {"fan 0 reads manual: the later's take", read({0}), true, 1},
          {"handed back", handBack(), false, 0}}},
        {"a fan's landing is its oldest write's, whose window ends first",
         {{"a write of fan 0 goes unseen", doubt(0), true, 1},
          {"another, 30 s later", [](World& w) { after(30)(w), doubt(0)(w); }, true, 2},
          {"handed back", handBack(), true, 2},
          {"fan 0 reads manual", read({0}), true, 2},
          {"handed back", handBack(), true, 2},
          {"the older's window ends", after(30), true, 1},
          {"fan 0 reads manual: the later's landing", read({0}), true, 1},
          {"handed back", handBack(), true, 1},
          {"fan 0 reads manual: its take", read({0}), true, 1},
          {"handed back", handBack(), false, 0}}},
        {"a manual fan before any hand-back uses neither landing nor take",
         {{"fan 0's write goes unseen", doubt(0), true, 1},
          {"fan 1 reads manual: not its own fan", read({1}), false, 1},
          {"fan 0 reads manual", read({0}), true, 1},
          {"handed back", handBack(), true, 1},
          {"fan 0 reads manual", read({0}), true, 1},
          {"handed back", handBack(), true, 1},
          {"fan 0 reads manual", read({0}), true, 1},
          {"handed back", handBack(), false, 0}}},
        {"another program takes the write's fan, then the write lands",
         {{"fan 0's write goes unseen", doubt(0), true, 1},
          {"handed back", handBack(), true, 1},
          {"fan 0 reads manual: another program's", read({0}), true, 1},
          {"handed back", handBack(), true, 1},
          {"10 s on, fan 0 reads manual: the write's", [](World& w) { after(10)(w), read({0})(w); },
           true, 1},
          {"handed back", handBack(), false, 0},
          {"another program takes it again", read({0}), false, 0}}},
        {"another program keeps another fan manual",
         {{"fan 0's write goes unseen", doubt(0), true, 1},
          {"handed back", handBack(), true, 1},
          {"fan 1 reads manual: the take", read({1}), true, 1},
          {"and again", read({1}), true, 1},
          {"handed back", handBack(), true, 1},
          {"fan 1 reads manual again: nothing left to account for it", read({1}), false, 1},
          {"and again", read({1}), false, 1},
          {"every fan automatic", read({}), true, 1},
          {"fan 1 reads manual again", read({1}), false, 1},
          {"the write lands beside it", read({0, 1}), true, 1},
          {"handed back", handBack(), false, 0}}},
        {"a write that takes the fan again makes its manual reading say nothing",
         {{"fan 0's write goes unseen", doubt(0), true, 1},
          {"handed back", handBack(), true, 1},
          {"fan 0 taken again", keep(0), true, 1},
          {"fan 0 reads manual", read({0}), true, 1},
          {"handed back", handBack(), true, 1},
          {"fan 0 reads manual", read({0}), true, 1},
          {"handed back", handBack(), true, 1},
          {"fan 0 reads manual", read({0}), true, 1},
          {"handed back", handBack(), false, 0}}},
        {"a write that takes another fan leaves the write's evidence alone",
         {{"fan 0's write goes unseen", doubt(0), true, 1},
          {"handed back", handBack(), true, 1},
          {"fan 1 taken", keep(1), true, 1},
          {"fan 0 reads manual", read({0}), true, 1},
          {"handed back", handBack(), true, 1},
          {"fan 1 reads manual", read({1}), true, 1},
          {"handed back", handBack(), false, 0}}},
        {"a later unseen write of the fan: its manual reading may be either",
         {{"fan 0's write goes unseen", doubt(0), true, 1},
          {"handed back", handBack(), true, 1},
          {"another write of fan 0 goes unseen", doubt(0), true, 2},
          {"fan 0 reads manual", read({0}), true, 2},
          {"handed back", handBack(), true, 2},
          {"fan 0 reads manual", read({0}), true, 2},
          {"handed back", handBack(), true, 2},
          {"fan 0 reads manual", read({0}), true, 2},
          {"handed back", handBack(), true, 2},
          {"fan 0 reads manual", read({0}), true, 2},
          {"handed back", handBack(), true, 1},
          {"fan 0 reads manual", read({0}), true, 1},
          {"handed back", handBack(), false, 0}}},
        {"each ends by its own window",
         {{"fan 0's write goes unseen", doubt(0), true, 1},
          {"30 s on, fan 1's", [](World& w) { after(30)(w), doubt(1)(w); }, true, 2},
          {"the first window ends", after(30), true, 1},
          {"just before the second's end", after(29.9), true, 1},
          {"the second window ends", after(0.1), false, 0}}},
        {"a write that ran out is not seen to land",
         {{"fan 0's write goes unseen", doubt(0), true, 1},
          {"handed back", handBack(), true, 1},
          {"its window ends", after(60), false, 0},
          {"fan 0 reads manual", read({0}), false, 0}}},
        {"a write the helper watches on the connection in use",
         {{"connected", connection(7), false, 0},
          {"fan 0's write left unanswered, watched", doubt(0, 7), false, 1},
          {"the connection ends", connection(std::nullopt), true, 1},
          {"another connection", connection(8), true, 1}}},
        {"a watched write beside one nobody watches",
         {{"connected", connection(7), false, 0},
          {"fan 0's write left unanswered, watched", doubt(0, 7), false, 1},
          {"fan 1's write goes unseen", doubt(1), true, 2},
          {"handed back", handBack(), true, 2},
          {"fan 1 reads manual", read({1}), true, 2},
          {"handed back", handBack(), true, 2},
          {"fan 0 reads manual: the watched write, its helper's", read({0}), false, 2},
          {"fan 1 reads manual too: a take, the unwatched write's", read({0, 1}), true, 2},
          {"handed back", handBack(), false, 1},
          {"the connection ends", connection(std::nullopt), true, 1}}},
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.what);
            step.event(w);
            // As the client does before it answers.
            w.doubts.ranOut(w.clock.monotonicNow());
            EXPECT_EQ(w.doubts.mayStillLand(w.current), step.mayLand);
            EXPECT_EQ(w.doubts.writes().size(), step.writesKept);
        }
    }
}

}  // namespace
}  // namespace ordax
