/*
 * Checks the conversion of seconds since 1970 into calendar fields under different time zones, and
 * the readable form of a type's name.
 */
#include "platform/local_time/LocalTime.hpp"

#include <time.h>

#include <gtest/gtest.h>

#include "platform/type_name/TypeName.hpp"
#include "support/ScopedEnvironmentValue.hpp"

namespace ordax {
namespace {

struct SomeKindOfThing {};

// The chart's time labels and the build stamp show the user's own clock; the fields come from
// the zone the user set, on either side of 1970.
TEST(LocalTimeTest, TheFieldsFollowTheUsersTimeZone) {
    // One instant is given in two zones: 22:13:20 UTC on 14 November is 11:13:20 on the 15th in
    // Auckland, 13 hours ahead in its summer time. The value -1 is the last second of 1969.
    const struct {
        const char* zone;
        std::int64_t seconds;
        platform::LocalTimeFields expected;
    } cases[] = {
        {"UTC", 1'700'000'000, {2023, 11, 14, 22, 13, 20}},
        {"Pacific/Auckland", 1'700'000'000, {2023, 11, 15, 11, 13, 20}},
        {"UTC", -1, {1969, 12, 31, 23, 59, 59}},
    };
    for (const auto& c : cases) {
        // The C library takes up a changed TZ at tzset, so each pass calls it after setting the
        // zone, and once more follows the loop.
        const test::ScopedEnvironmentValue zone("TZ", c.zone);
        ::tzset();
        const std::optional<platform::LocalTimeFields> fields =
            platform::localTimeFields(c.seconds);
        ASSERT_TRUE(fields) << c.zone;
        EXPECT_EQ(fields->year, c.expected.year) << c.zone;
        EXPECT_EQ(fields->month, c.expected.month) << c.zone;
        EXPECT_EQ(fields->day, c.expected.day) << c.zone;
        EXPECT_EQ(fields->hour, c.expected.hour) << c.zone;
        EXPECT_EQ(fields->minute, c.expected.minute) << c.zone;
        EXPECT_EQ(fields->second, c.expected.second) << c.zone;
    }
    ::tzset();
}

TEST(TypeNameTest, ATypeIsNamedAsItsSourceWritesIt) {
    EXPECT_EQ(platform::readableTypeName(typeid(SomeKindOfThing)),
              "ordax::(anonymous namespace)::SomeKindOfThing");
    EXPECT_EQ(platform::readableTypeName(typeid(int)), "int");
}

}  // namespace
}  // namespace ordax
