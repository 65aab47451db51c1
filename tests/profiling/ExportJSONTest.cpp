/*
 * Pins the exact text that ExportJSON::encode produces for small hand-built values: key order,
 * indentation, escaping, number format and the error for numbers JSON can't hold. Whole strings
 * are compared, so a change in spacing alone fails here.
 */
#include <gtest/gtest.h>

#include <limits>

#include "profiling/ExportJSON.hpp"

namespace ordax {
namespace {

// Byte order puts capitals first: "Zeta" comes before "empty", and "perFan" before
// "performanceRampUpRPMPerSec" because 'F' (0x46) is below 'f' (0x66).
TEST(ExportJSONTest, KeysSortByBytesWithTwoSpaceIndentation) {
    Json value = Json::object();
    value["performanceRampUpRPMPerSec"] = 700.0;
    value["perFan"] = Json::array({Json{{"minRPM", 1200.5}, {"fanID", 0}}});
    value["Zeta"] = true;
    value["empty"] = Json::array();
    value["none"] = Json::object();
    EXPECT_EQ(ExportJSON::encode(value),
              "{\n"
              "  \"Zeta\": true,\n"
              "  \"empty\": [],\n"
              "  \"none\": {},\n"
              "  \"perFan\": [\n"
              "    {\n"
              "      \"fanID\": 0,\n"
              "      \"minRPM\": 1200.5\n"
              "    }\n"
              "  ],\n"
              "  \"performanceRampUpRPMPerSec\": 700\n"
              "}");
}

TEST(ExportJSONTest, SlashesAreEscapedAndOtherTextKeptAsJSONText) {
    EXPECT_EQ(ExportJSON::encode(Json{{"path/key", "a/b \"q\" \n"}}),
              "{\n  \"path\\/key\": \"a\\/b \\\"q\\\" \\n\"\n}");
    // The byte 0xFF can't occur in UTF-8, so it's replaced by U+FFFD (EF BF BD) and the write
    // still succeeds.
    EXPECT_EQ(ExportJSON::encode(Json("bad\xff")), "\"bad\xEF\xBF\xBD\"");
}

TEST(ExportJSONTest, NumbersKeepTheirValue) {
    EXPECT_EQ(ExportJSON::encode(Json::array({350.0, -0.25, 1e-05, 3, -7, 1e300})),
              "[\n  350,\n  -0.25,\n  1e-05,\n  3,\n  -7,\n  1e+300\n]");
    // The sum is 0.30000000000000004, so rounding to fewer digits would read back as another
    // double.
    EXPECT_EQ(parseJSON(ExportJSON::encode(Json(0.1 + 0.2))).get<double>(), 0.1 + 0.2);
}

TEST(ExportJSONTest, NonFiniteNumbersFailTheWrite) {
    for (double bad :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(ExportJSON::encode(Json{{"deep", Json::array({1.0, bad})}}),
                     JSONEncodingError);
    }
}

}  // namespace
}  // namespace ordax
