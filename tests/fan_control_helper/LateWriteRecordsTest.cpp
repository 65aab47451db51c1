// The helper's records of the fan writes the link gave up on, on their own: which fans a landing or
// a tick hands back, as writes are kept, land, are handed back and run out of their watch.
#include <cstdint>
#include <functional>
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
    EXPECT_EQ(due.fans, GetParam().tickFans);
    EXPECT_EQ(due.writes, GetParam().tickWrites);
    EXPECT_EQ(records.anyDue(), !GetParam().tickWrites.empty());
    EXPECT_EQ(records.size(), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(
    Transitions, LateWriteRecordsTest,
    testing::Values(RecordsCase{"NothingKept", [](LateWriteRecords&) {}, {}, {}, 0},
                    RecordsCase{"AKeptWriteIsWatched",
                                [](LateWriteRecords& r) {
                                    r.kept(1, {1}, at(0));
                                    r.ranOut(at(59.9));
                                },
                                {1},
                                {1},
                                1},
                    RecordsCase{"ItsWatchRunsOutButItStaysKeptForItsLanding",
                                [](LateWriteRecords& r) {
                                    r.kept(1, {1}, at(0));
                                    r.ranOut(at(60));
                                },
                                {},
                                {},
                                1},
                    RecordsCase{"ALandingAfterTheWatchRanOutIsOwedUntilHandedBack",
                                [](LateWriteRecords& r) {
                                    r.kept(1, {1}, at(0));
                                    r.ranOut(at(120));
                                    EXPECT_TRUE(r.landed(1));
                                    r.ranOut(at(180));
                                },
                                {1},
                                {1},
                                1},
                    RecordsCase{"AHandBackEndsTheLandedAndKeepsWatchingTheRest",
                                [](LateWriteRecords& r) {
                                    r.kept(1, {0}, at(0));
                                    r.kept(2, {1}, at(1));
                                    EXPECT_TRUE(r.landed(1));
                                    r.handedBack(r.dueAtTick().writes);
                                },
                                {1},
                                {2},
                                1},
                    RecordsCase{"ARecordThatRanOutIsNotHandedBackByAnothersWatch",
                                [](LateWriteRecords& r) {
                                    r.kept(1, {1}, at(0));
                                    r.ranOut(at(300));
                                    r.kept(2, {}, at(300));
                                },
                                {},
                                {2},
                                2},
                    RecordsCase{"ALandingOfAWriteNotKeptOrLandedOwesNothing",
                                [](LateWriteRecords& r) {
                                    r.kept(1, {0}, at(0));
                                    EXPECT_TRUE(r.landed(1));
                                    r.handedBack({1});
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
                                    r.kept(0, {0}, at(0));
                                    EXPECT_FALSE(r.landed(0));
                                    r.handedBack({0});
                                },
                                {0},
                                {0},
                                1},
                    RecordsCase{"TheOldestOfTooManyRecordsThatRanOutIsForgotten",
                                [](LateWriteRecords& r) {
                                    for (SMCWriteID write = 1;
                                         write <= LateWriteRecords::kMaxRanOut + 1; ++write) {
                                        r.kept(write, {0}, at(0));
                                    }
                                    r.ranOut(at(60));
                                    EXPECT_FALSE(r.landed(1));
                                    EXPECT_TRUE(r.landed(2));
                                },
                                {0},
                                {2},
                                LateWriteRecords::kMaxRanOut}),
    [](const testing::TestParamInfo<RecordsCase>& info) { return info.param.name; });

TEST(LateWriteRecordsLandingTest, ALandingHandsBackItsOwnFansOnly) {
    LateWriteRecords records(kWatch);
    records.kept(1, {0}, at(0));
    records.kept(2, {1}, at(0));
    records.kept(3, {0, 1}, at(0));
    EXPECT_TRUE(records.dueAtLanding(2).empty()) << "nothing is due before it lands";
    ASSERT_TRUE(records.landed(2));
    EXPECT_EQ(records.dueAtLanding(2).fans, Fans{1});
    EXPECT_EQ(records.dueAtLanding(2).writes, Writes{2});
    records.handedBack(records.dueAtLanding(2).writes);
    EXPECT_EQ(records.size(), 2u);
    EXPECT_TRUE(records.landed(3));
    EXPECT_EQ(records.dueAtLanding(3).fans, (Fans{0, 1}));
}

struct WriteCase {
    const char* name;
    std::string key;
    std::string dataType;
    std::vector<std::uint8_t> bytes;
    Fans fans;
};

void PrintTo(const WriteCase& c, std::ostream* out) {
    *out << c.name;
}

class FansLeftManualByTest : public testing::TestWithParam<WriteCase> {};

TEST_P(FansLeftManualByTest, AreTheFansItsValueSets) {
    EXPECT_EQ(fansLeftManualBy(GetParam().key, GetParam().dataType, GetParam().bytes),
              GetParam().fans);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, FansLeftManualByTest,
    testing::Values(WriteCase{"AMaskSettingTwoBits", "FS! ", "ui16", {0x00, 0x03}, {0, 1}},
                    WriteCase{"AMaskSettingTheHighestBit", "FS! ", "ui16", {0x80, 0x04}, {2, 15}},
                    WriteCase{"AMaskSettingNone", "FS! ", "ui16", {0x00, 0x00}, {}},
                    WriteCase{"AMaskThatIsNoNumber",
                              "FS! ",
                              "????",
                              {0x00, 0x00},
                              {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
                    WriteCase{"AModeWriteTakingItsFan", "F1Md", "ui8 ", {0x01}, {1}},
                    WriteCase{"AModeWriteGivingItsFanBack", "F1Md", "ui8 ", {0x00}, {}},
                    WriteCase{"ATarget", "F0Tg", "flt ", {0x00, 0x00, 0x7a, 0x45}, {}}),
    [](const testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ordax
