#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shared/TextTrimming.hpp"
#include "store/PersistedSampleRow.hpp"

namespace ordax {
namespace {

// The payload check skips trimming for texts that open with a visible character; every other
// text must still be judged exactly as trimming judges it, Unicode spaces included.
TEST(PersistedSampleRowTest, ProbePayloadIsAStoredTextThatTrimmingLeavesNonEmpty) {
    const std::string texts[] = {
        "",     " ",        " \t\r\n",   "{}",           "  {\"a\":1}",  "\n[]\n", "\x7f",
        "\x1f", "\xc2\xa0", "\xc2\xa0x", "\xe2\x80\xa8", "\xe3\x80\x80", "\xff",   "x"};
    for (const std::string& text : texts) {
        PersistedSampleRow row;
        row.experimentalProbesJSON = text;
        EXPECT_EQ(row.hasProbePayload(), !trimmingWhitespaceAndNewlines(text).empty()) << text;
    }
    EXPECT_FALSE(PersistedSampleRow{}.hasProbePayload()) << "no stored text";
    PersistedSampleRow stored;
    stored.experimentalProbesJSON = "{\"dramPowerW\":1}";
    EXPECT_TRUE(stored.hasProbePayload());
}

}  // namespace
}  // namespace ordax
