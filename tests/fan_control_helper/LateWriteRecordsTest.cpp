// The helper's records of the fan writes the link gave up on, on their own: which fans a landing or
// a tick hands back, as writes are kept, land, are handed back and run out of their watch.
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fan_control_helper/LateWriteRecords.hpp"

namespace ordax {
namespace {

using Fans = std::set<std::int64_t>;
using Writes = std::vector<SMCWriteID>;

constexpr Seconds kWatch{60.0};

Instant at(double seconds) {
    return Instant(Seconds(seconds));
}

LateWriteFans changing(Fans fans) {
    return LateWriteFans{std::move(fans), {}};
}

struct RecordsCase {
    const char* name;
    std::function<void(LateWriteRecords&)> steps;
    // What a tick hands back afterwards, and how many records are kept.
    Fans tickFans;
    Writes tickWrites;
    std::size_t kept;
};

void PrintTo(const RecordsCase& c, std::ostream* out) {
    *out << c.name;
}

class LateWriteRecordsTest : public testing::TestWithParam<RecordsCase> {};

TEST_P(LateWriteRecordsTest, ATickHandsBackTheWatchedAndTheLanded) {
    LateWriteRecords records(kWatch);
    GetParam().steps(records);
    const LateWriteRecords::Due due = records.dueAtTick();
    EXPECT_EQ(due.fans(), GetParam().tickFans);
    EXPECT_EQ(due.writes(), GetParam().tickWrites);
    EXPECT_EQ(records.anyToLookAt(), !GetParam().tickWrites.empty());
    EXPECT_EQ(records.size(), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(
    Transitions, LateWriteRecordsTest,
    testing::Values(RecordsCase{"NothingKept", [](LateWriteRecords&) {}, {}, {}, 0},
                    RecordsCase{"AKeptWriteIsWatched",
                                [](LateWriteRecords& r) {
                                    r.kept(1, changing({1}), at(0));
                                    r.ranOut(at(59.9));
                                },
                                {1},
                                {1},
                                1},
                    RecordsCase{"ItsWatchEndsWithALastLookAtItsFans",
                                [](LateWriteRecords& r) {
                                    r.kept(1, LateWriteFans{{1}, {0}}, at(0));
                                    r.ranOut(at(60));
                                },
                                {0, 1},
                                {1},
                                1},
                    // The tick could not read the fans: the next one looks.
                    RecordsCase{"ItsLastLookIsOwedUntilItIsMade",
                                [](LateWriteRecords& r) {
                                    r.kept(1, changing({1}), at(0));
                                    r.ranOut(at(60));
                                    r.ranOut(at(62));
                                },
                                {1},
                                {1},
                                1},
                    RecordsCase{"AfterItsLastLookItStaysKeptForItsLanding",
                                [](LateWriteRecords& r) {
                                    r.kept(1, changing({1}), at(0));
                                    r.ranOut(at(60));
                                    r.handedBack(r.dueAtTick(), {1});
                                    r.ranOut(at(62));
                                },
                                {},
                                {},
                                1},
                    RecordsCase{"ALandingAfterTheWatchRanOutIsOwedUntilHandedBack",
                                [](LateWriteRecords& r) {
                                    r.kept(1, changing({1}), at(0));
                                    r.ranOut(at(120));
                                    EXPECT_TRUE(r.landed(1));
                                    r.ranOut(at(180));
                                },
                                {1},
                                {1},
                                1},
                    RecordsCase{"AHandBackEndsTheLandedAndKeepsWatchingTheRest",
                                [](LateWriteRecords& r) {
                                    r.kept(1, changing({0}), at(0));
                                    r.kept(2, changing({1}), at(1));
                                    EXPECT_TRUE(r.landed(1));
                                    r.handedBack(r.dueAtTick(), {});
                                },
                                {1},
                                {2},
                                1},
                    RecordsCase{"ARecordThatRanOutIsNotHandedBackByAnothersWatch",
                                [](LateWriteRecords& r) {
                                    r.kept(1, changing({1}), at(0));
                                    r.ranOut(at(300));
                                    r.handedBack(r.dueAtTick(), {});
                                    r.kept(2, changing({}), at(300));
                                },
                                {},
                                {2},
                                2},
                    RecordsCase{"ALandingOfAWriteNotKeptOrLandedOwesNothing",
                                [](LateWriteRecords& r) {
                                    r.kept(1, changing({0}), at(0));
                                    EXPECT_TRUE(r.landed(1));
                                    r.handedBack(r.dueAtTick(), {});
                                    EXPECT_FALSE(r.landed(1));
                                    EXPECT_FALSE(r.landed(7));
                                },
                                {},
                                {},
                                0},
                    // The link could not keep it for its answer: watched all the same, and no
                    // landing of another write that lacks a number is taken for its.
                    RecordsCase{"AWriteWhoseLandingIsNeverToldIsWatchedUntilItsWatchEnds",
                                [](LateWriteRecords& r) {
                                    r.kept(0, changing({0}), at(0));
                                    EXPECT_FALSE(r.landed(0));
                                    r.handedBack(r.dueAtTick(), {});
                                },
                                {0},
                                {0},
                                1},
                    RecordsCase{"TheOldestOfTooManyRecordsThatRanOutIsForgotten",
                                [](LateWriteRecords& r) {
                                    for (SMCWriteID write = 1;
                                         write <= LateWriteRecords::kMaxRanOut + 1; ++write) {
                                        r.kept(write, changing({0}), at(0));
                                    }
                                    r.ranOut(at(60));
                                    r.handedBack(r.dueAtTick(), {});
                                    r.ranOut(at(62));
                                    EXPECT_FALSE(r.landed(1));
                                    EXPECT_TRUE(r.landed(2));
                                },
                                {0},
                                {2},
                                LateWriteRecords::kMaxRanOut}),
    [](const testing::TestParamInfo<RecordsCase>& info) { return info.param.name; });

TEST(LateWriteRecordsLandingTest, ALandingHandsBackItsOwnFansOnly) {
    LateWriteRecords records(kWatch);
    records.kept(1, changing({0}), at(0));
    records.kept(2, changing({1}), at(0));
    records.kept(3, changing({0, 1}), at(0));
    EXPECT_TRUE(records.dueAtLanding(2).empty()) << "nothing is due before it lands";
    ASSERT_TRUE(records.landed(2));
    EXPECT_EQ(records.dueAtLanding(2).fans(), Fans{1});
    EXPECT_EQ(records.dueAtLanding(2).writes(), Writes{2});
    records.handedBack(records.dueAtLanding(2), {});
    EXPECT_EQ(records.size(), 2u);
    EXPECT_TRUE(records.landed(3));
    EXPECT_EQ(records.dueAtLanding(3).fans(), (Fans{0, 1}));
}

struct WriteCase {
    const char* name;
    std::string key;
    std::string dataType;
    std::vector<std::uint8_t> bytes;
    // What the key read just before.
    std::optional<std::vector<std::uint8_t>> before;
    Fans changes;
    Fans carries;
};

void PrintTo(const WriteCase& c, std::ostream* out) {
    *out << c.name;
}

class FansLeftManualByTest : public testing::TestWithParam<WriteCase> {};

TEST_P(FansLeftManualByTest, AreWhatItsValueSetsToldFromWhatItCarries) {
    const LateWriteFans fans =
        fansLeftManualBy(GetParam().key, GetParam().dataType, GetParam().bytes, GetParam().before);
    EXPECT_EQ(fans.changes, GetParam().changes);
    EXPECT_EQ(fans.carries, GetParam().carries);
}

using Bytes = std::vector<std::uint8_t>;

INSTANTIATE_TEST_SUITE_P(
    Writes, FansLeftManualByTest,
    testing::Values(
        WriteCase{"AMaskSettingTwoBitsReadUnknown", "FS! ", "ui16", {0x00, 0x03}, {}, {0, 1}, {}},
        WriteCase{"AMaskTakingAFanBesideAnothers",
                  "FS! ",
                  "ui16",
                  {0x00, 0x03},
                  Bytes{0x00, 0x01},
                  {1},
                  {0}},
        WriteCase{"AMaskGivingAFanBackBesideAnothers",
                  "FS! ",
                  "ui16",
                  {0x00, 0x01},
                  Bytes{0x00, 0x03},
                  {},
                  {0}},
        WriteCase{"AMaskSettingTheHighestBit", "FS! ", "ui16", {0x80, 0x04}, {}, {2, 15}, {}},
        WriteCase{"AMaskSettingNone", "FS! ", "ui16", {0x00, 0x00}, Bytes{0x00, 0x03}, {}, {}},
        WriteCase{"AMaskThatIsNoNumber",
                  "FS! ",
                  "????",
                  {0x00, 0x00},
                  {},
                  {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                  {}},
        WriteCase{"AModeWriteTakingItsFan", "F1Md", "ui8 ", {0x01}, Bytes{0x00}, {1}, {}},
        WriteCase{"AModeWriteGivingItsFanBack", "F1Md", "ui8 ", {0x00}, Bytes{0x01}, {}, {}},
        WriteCase{"ATarget", "F0Tg", "flt ", {0x00, 0x00, 0x7a, 0x45}, {}, {}, {}}),
    [](const testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

FanLimits fan(std::int64_t id, bool manual) {
    return FanLimits{id, 1200, 6000, 2000, 2000, manual};
}

// A fan a kept mask write only carried: the watch hands it back only once it read automatic since,
// and once; the write's own landing hands it back all the same, since its program may have let go
// of it after that reset.
TEST(LateWriteRecordsCarriedTest, ACarriedFanIsTheWritesOnlyOnceItReadAutomaticAndThenOnce) {
    LateWriteRecords records(kWatch);
    records.kept(1, LateWriteFans{{1}, {0}}, at(0));
    records.read({fan(0, true), fan(1, false)});
    EXPECT_EQ(records.dueAtTick().fans(), Fans{1}) << "a fan its program kept is not the write's";
    records.read({fan(0, false), fan(1, false)});
    EXPECT_EQ(records.dueAtTick().fans(), (Fans{0, 1}));
    records.handedBack(records.dueAtTick(), {0});
    EXPECT_EQ(records.dueAtTick().fans(), Fans{1}) << "a carried fan reset twice for one write";
    ASSERT_TRUE(records.landed(1));
    EXPECT_EQ(records.dueAtLanding(1).fans(), (Fans{0, 1}))
        << "a told landing left out a fan it carried because the watch had reset it";
}

// A reset the helper makes leaves the fan automatic as surely as a reading that finds it so: a
// write that carried it may set it again from then on.
TEST(LateWriteRecordsCarriedTest, AResetOfTheHelpersCountsAsAReadingOfTheFanAutomatic) {
    // A hand-back of every fan, or the reset of the fan for another record (one that changes it).
    for (const bool everyFan : {true, false}) {
        LateWriteRecords records(kWatch);
        records.kept(0, changing({0}), at(0));
        records.kept(0, LateWriteFans{{}, {0}}, at(1));
        ASSERT_EQ(records.dueAtTick().parts.at(1).fans, Fans{});
        if (everyFan) {
            records.everyFanReset();
        } else {
            records.handedBack(records.dueAtTick(), {0});
        }
        EXPECT_EQ(records.dueAtTick().parts.at(1).fans, Fans{0}) << "every fan: " << everyFan;
    }
}

// A fan the write changes that reads manual is its landing or another program's take: the watch
// hands it back once, a write whose landing is never told too (its last look hands back a landing
// after that reset); a told landing owes its hand-back however often the watch reset the fan.
TEST(LateWriteRecordsChangedTest, TheWatchResetsAFanTheWriteChangesOnceThenItsEndLooksOnce) {
    for (const SMCWriteID write : {SMCWriteID{7}, SMCWriteID{0}}) {
        LateWriteRecords records(kWatch);
        records.kept(write, changing({1}), at(0));
        EXPECT_EQ(records.dueAtTick().fans(), Fans{1}) << "write " << write;
        records.handedBack(records.dueAtTick(), {1});
        EXPECT_TRUE(records.dueAtTick().fans().empty()) << "write " << write;
        EXPECT_TRUE(records.anyToLookAt());
        records.ranOut(at(60));
        EXPECT_EQ(records.dueAtTick().fans(), Fans{1}) << "no last look, write " << write;
        records.handedBack(records.dueAtTick(), {1});
        records.ranOut(at(62));
        EXPECT_FALSE(records.anyToLookAt()) << "a second last look, write " << write;
        if (write != 0) {
            ASSERT_TRUE(records.landed(write));
            EXPECT_EQ(records.dueAtLanding(write).fans(), Fans{1});
        }
    }
}

// Two records name the same fan: one reset is the early reset of one of them, the oldest, so that
// the other's landing is still handed back; records of writes without a number (all write 0) are
// told apart as the records they are.
TEST(LateWriteRecordsCountingTest, AResetCountsAgainstTheOldestRecordDueForItsFanOnly) {
    for (const SMCWriteID second : {SMCWriteID{8}, SMCWriteID{0}}) {
        LateWriteRecords records(kWatch);
        records.kept(second == 0 ? 0 : 7, changing({1}), at(0));
        records.kept(second, LateWriteFans{{1}, {0}}, at(1));
        records.read({fan(0, false), fan(1, false)});
        ASSERT_EQ(records.dueAtTick().fans(), (Fans{0, 1}));
        records.handedBack(records.dueAtTick(), {0, 1});
        EXPECT_EQ(records.dueAtTick().fans(), Fans{1})
            << "one reset of fan 1 spent both records' early resets, second write " << second;
        records.handedBack(records.dueAtTick(), {1});
        EXPECT_TRUE(records.dueAtTick().fans().empty())
            << "a reset counted against the wrong record, second write " << second;
    }
}

// The last look of every record but the landed `landed`, which found nothing manual.
void lookLastAtAllBut(LateWriteRecords& records, SMCWriteID landed) {
    LateWriteRecords::Due due = records.dueAtTick();
    std::erase_if(due.parts, [&](const auto& part) { return part.write == landed; });
    records.handedBack(due, {});
}

// The bound on records that ran out counts only those still waiting for their landing: one that
// landed and still owes its hand-back is neither forgotten nor counted, nor is one whose last look
// is owed.
TEST(LateWriteRecordsBoundTest, ALandedRecordOwedItsHandBackIsNeitherForgottenNorCounted) {
    LateWriteRecords records(kWatch);
    records.kept(100, changing({1}), at(0));
    ASSERT_TRUE(records.landed(100));
    for (SMCWriteID write = 1; write <= LateWriteRecords::kMaxRanOut; ++write) {
        records.kept(write, changing({0}), at(0));
    }
    records.ranOut(at(60));
    lookLastAtAllBut(records, 100);
    records.ranOut(at(62));
    EXPECT_EQ(records.dueAtTick().writes(), Writes{100});
    EXPECT_EQ(records.size(), LateWriteRecords::kMaxRanOut + 1)
        << "a waiting record was dropped for a landed one";
    records.kept(200, changing({0}), at(60));
    records.ranOut(at(120));
    EXPECT_EQ(records.size(), LateWriteRecords::kMaxRanOut + 2)
        << "a record was forgotten before its last look";
    lookLastAtAllBut(records, 100);
    records.ranOut(at(122));
    EXPECT_EQ(records.size(), LateWriteRecords::kMaxRanOut + 1);
    EXPECT_EQ(records.dueAtTick().writes(), Writes{100})
        << "a record owed its hand-back was dropped";
    EXPECT_FALSE(records.landed(1)) << "the oldest waiting record was kept";
}

}  // namespace
}  // namespace ordax
