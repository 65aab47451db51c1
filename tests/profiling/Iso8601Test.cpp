/*
 * Pins the UTC text of times: whole seconds round down, milliseconds fill three digits, and times
 * beyond the years 0000 to 9999 take the nearest end.
 */
#include <gtest/gtest.h>

#include "profiling/Iso8601.hpp"

namespace ordax {
namespace {

TEST(Iso8601Test, WholeSecondsDropTheFraction) {
    EXPECT_EQ(Iso8601::wholeSeconds(1774405473.0), "2026-03-25T02:24:33Z");
    EXPECT_EQ(Iso8601::wholeSeconds(1774405473.9), "2026-03-25T02:24:33Z");
    EXPECT_EQ(Iso8601::wholeSeconds(0.0), "1970-01-01T00:00:00Z");
    // Rounding goes down, not towards zero: -0.5 belongs to second -1, the last one of 1969.
    EXPECT_EQ(Iso8601::wholeSeconds(-0.5), "1969-12-31T23:59:59Z");
    EXPECT_EQ(Iso8601::wholeSeconds(951782400.0), "2000-02-29T00:00:00Z");
}

TEST(Iso8601Test, MillisecondsArePrintedWithThreeDigits) {
    EXPECT_EQ(Iso8601::withMilliseconds(dateFromUnixSeconds(1774405473.512)),
              "2026-03-25T02:24:33.512Z");
    EXPECT_EQ(Iso8601::withMilliseconds(dateFromUnixSeconds(1774405473.0)),
              "2026-03-25T02:24:33.000Z");
    EXPECT_EQ(Iso8601::withMilliseconds(dateFromReferenceSeconds(0)), "2001-01-01T00:00:00.000Z");
}

TEST(Iso8601Test, TimesOutsideFourDigitYearsPrintAtTheNearestEnd) {
    EXPECT_EQ(Iso8601::wholeSeconds(1e300), "9999-12-31T23:59:59Z");
    EXPECT_EQ(Iso8601::wholeSeconds(-1e300), "0000-01-01T00:00:00Z");
    // NaN has no nearest end, so just the length of the usual form is required.
    EXPECT_EQ(Iso8601::wholeSeconds(std::numeric_limits<double>::quiet_NaN()).size(), 20u);
}

}  // namespace
}  // namespace ordax
