/*
 * Checks how the fan readings of a stored sample row are recovered. They come from the row's JSON
 * fan list or, when there is none, from its two legacy fan slots, and readings that are not
 * positive finite numbers are dropped. From the cleaned records the code under test derives the
 * fan ids of a run and the highest speed of a row.
 */
#include <gtest/gtest.h>

#include <limits>

#include "store/SampleRowFans.hpp"

namespace ordax {
namespace {

// Leaves the legacy slots at their defaults, so whatever is found must come from the JSON.
PersistedSampleRow rowWithFans(const std::string& fansJSON) {
    PersistedSampleRow row;
    row.fansJSON = fansJSON;
    return row;
}

TEST(SampleRowFansTest, UnusableValuesAreDroppedAndEmptyRecordsWithThem) {
    // Fan 0 has 0, -3 and -1, none usable, so its whole record goes. Fan 1 loses its -5 but keeps
    // the maximum 5200, and fan 2 loses only its target of 0.
    const auto fans = SampleRowFans::recordedFanSamples(rowWithFans(
        R"([{"fanID":0,"actualRPM":0,"targetRPM":-3,"maxRPM":-1},)"
        R"({"fanID":1,"actualRPM":-5,"maxRPM":5200},{"fanID":2,"actualRPM":1800,"targetRPM":0}])"));
    ASSERT_EQ(fans.size(), 2u);
    EXPECT_EQ(fans[0], (PersistedFanSample{1, std::nullopt, std::nullopt, 5200}));
    EXPECT_EQ(fans[1], (PersistedFanSample{2, 1800, std::nullopt, std::nullopt}));

    // The same rule on the legacy slots: infinity and -1 remove fan 0, while 4800 keeps fan 1
    // despite its NaN target.
    PersistedSampleRow legacy;
    legacy.fan0Target = std::numeric_limits<double>::infinity();
    legacy.fan0MaxRPM = -1;
    legacy.fan1Target = std::numeric_limits<double>::quiet_NaN();
    legacy.fan1MaxRPM = 4800;
    EXPECT_EQ(SampleRowFans::recordedFanSamples(legacy),
              (std::vector<PersistedFanSample>{{1, std::nullopt, std::nullopt, 4800}}));
}

TEST(SampleRowFansTest, RepeatedFanKeepsEveryRecordInStoredOrder) {
    // Stored as fans 1, 0, 1 and returned as 900, 1000, 3000: sorted by id, with equal ids left in
    // stored order. A sort that is not stable could swap the last two.
    const auto fans = SampleRowFans::recordedFanSamples(
        rowWithFans(R"([{"fanID":1,"actualRPM":1000},{"fanID":0,"actualRPM":900},)"
                    R"({"fanID":1,"actualRPM":3000}])"));
    ASSERT_EQ(fans.size(), 3u);
    EXPECT_EQ(fans[1].actualRPM, 1000) << "the first stored record of fan 1 comes first";
    EXPECT_EQ(fans[2].actualRPM, 3000);
}

TEST(SampleRowFansTest, LegacySlotsServeWhenThereIsNoFanList) {
    PersistedSampleRow row;
    row.fan0RPM = 1200;
    row.fan1MaxRPM = 6000;
    // Each slot needs just one usable value to count: fan 0 has a speed, fan 1 only a maximum.
    const auto fans = SampleRowFans::recordedFanSamples(row);
    ASSERT_EQ(fans.size(), 2u);
    EXPECT_EQ(fans[0], (PersistedFanSample{0, 1200, std::nullopt, std::nullopt}));
    EXPECT_EQ(fans[1], (PersistedFanSample{1, std::nullopt, std::nullopt, 6000}));
}

TEST(SampleRowFansTest, FanIDsOfARunAreDistinctAndAscending) {
    // Fan 3 appears twice but is listed once. Fan 1 has only a zero reading and is left out, while
    // a target alone is enough for fan 0.
    const std::vector<PersistedSampleRow> rows = {
        rowWithFans(R"([{"fanID":3,"maxRPM":4000},{"fanID":3,"actualRPM":1}])"),
        rowWithFans(R"([{"fanID":1,"actualRPM":0},{"fanID":0,"targetRPM":1500}])"),
    };
    EXPECT_EQ(SampleRowFans::recordedFanIDs(rows), (std::vector<std::int64_t>{0, 3}));
    EXPECT_TRUE(SampleRowFans::recordedFanIDs(std::vector<PersistedSampleRow>{}).empty());
}

TEST(SampleRowFansTest, PhysicalMaximumIsTheLargestUsableReading) {
    // Actual, target and maximum speeds all compete, across all fans of the row: here an actual
    // speed of 5200 wins, below a maximum of 6100 does. A row without readings gives 0.
    EXPECT_EQ(
        SampleRowFans::physicalMaxRPM(rowWithFans(
            R"([{"fanID":0,"actualRPM":1200,"targetRPM":1500},{"fanID":1,"actualRPM":5200}])")),
        5200);
    EXPECT_EQ(SampleRowFans::physicalMaxRPM(
                  rowWithFans(R"([{"fanID":0,"actualRPM":1200,"maxRPM":6100}])")),
              6100);
    EXPECT_EQ(SampleRowFans::physicalMaxRPM(PersistedSampleRow{}), 0);
}

}  // namespace
}  // namespace ordax
