#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DamagedTexts.hpp"
#include "StoredTextReadings.hpp"
#include "store/ProbeTextDecoder.hpp"

// The one-pass reader must agree with the record's own JSON decoding on every text a capture
// can hold, written by this program or not: any difference would change an export's bytes or
// drop a probe reading the document decoder keeps.

namespace ordax {
namespace {

// What the parsed document says is the reference the reader is held to.
using test::documentProbeKeysReading;
using test::documentProbeReading;
using test::onePassProbeKeysReading;
using test::onePassProbeReading;

ExperimentalTelemetryProbes sampleProbes() {
    ExperimentalTelemetryProbes p;
    p.dramPowerW = 1.5;
    p.gpuBoostRequestedDominantLevel = 5;
    p.gpuLostPerformanceReason = "CLTM";
    p.gpuThrottleCounterTotal = -42;
    p.rawPowerChannelsW = {{"GPU", 4.5}, {"DRAM", 0.25}};
    p.rawSMCTemperaturesC = {{"Tg0j", 61}};
    return p;
}

std::string sampleText() {
    return encodeJSONText(sampleProbes());
}

// Inserts members right after the opening brace or right before the closing one.
std::string withLeading(const std::string& members) {
    std::string text = sampleText();
    return text.insert(1, members + ",");
}
std::string withTrailing(const std::string& members) {
    std::string text = sampleText();
    return text.insert(text.size() - 1, "," + members);
}

TEST(ProbeTextDecoderTest, ReadsWhatTheDocumentDecoderReadsOnAwkwardTexts) {
    const std::string cases[] = {
        sampleText(),
        encodeJSONText(ExperimentalTelemetryProbes{}),
        // Integers spelled as whole floats are integers; anything else is not.
        withTrailing(R"("gpuCLTMLevel":3.0)"),
        withTrailing(R"("gpuCLTMLevel":3.5)"),
        withTrailing(R"("gpuCLTMLevel":9223372036854775807)"),
        withTrailing(R"("gpuCLTMLevel":9223372036854775808)"),
        withTrailing(R"("gpuCLTMLevel":-9223372036854775808)"),
        withTrailing(R"("gpuCLTMLevel":9.3e18)"),
        withTrailing(R"("dramPowerW":18446744073709551615)"),
        withTrailing(R"("dramPowerW":-7)"),
        withTrailing(R"("dramPowerW":1e400)"),
        withTrailing(R"("dramPowerW":1e-400)"),
        withTrailing(R"("dramPowerW":4.9e-324)"),
        withTrailing(R"("dramPowerW":-0)"),
        withTrailing(R"("dramPowerW":-0.0)"),
        withTrailing(R"("dramPowerW":0.1E+2)"),
        withTrailing(R"("gpuCLTMLevel":-9223372036854775809)"),
        withTrailing(R"("gpuCLTMLevel":1e2)"),
        withTrailing(R"("dramPowerW":01)"),
        withTrailing(R"("dramPowerW":1.)"),
        withTrailing(R"("dramPowerW":.5)"),
        withTrailing(R"("dramPowerW":-)"),
        withTrailing(R"("dramPowerW":2e)"),
        withTrailing(R"("dramPowerW":+1)"),
        withTrailing(R"("dramPowerW":tru)"),
        withTrailing(R"("dramPowerW":nul)"),
        // Wrong types and nulls for each kind of field.
        withTrailing(R"("dramPowerW":null)"),
        withTrailing(R"("dramPowerW":"1.5")"),
        withTrailing(R"("dramPowerW":true)"),
        withTrailing(R"("gpuPowerZone":7)"),
        withTrailing(R"("gpuPowerZone":null)"),
        withTrailing(R"("gpuPowerZone":{"a":"b"})"),
        withTrailing(R"("rawPowerChannelsW":[1,2])"),
        withTrailing(R"("rawPowerChannelsW":3)"),
        withTrailing(R"("rawPowerChannelsW":{"A":"x"})"),
        withTrailing(R"("rawPowerChannelsW":{"A":{"deep":1}})"),
        withTrailing(R"("rawPowerChannelsW":{})"),
        withTrailing(R"("dramPowerW":[{"a":[1,{"b":2}]}])"),
        // A key given twice counts with its last value, in the record and in its maps.
        withLeading(R"("dramPowerW":"first")"),
        withTrailing(R"("dramPowerW":"last")"),
        withLeading(R"("rawPowerChannelsW":{"A":"x"})"),
        withTrailing(R"("rawPowerChannelsW":{"A":"x","A":2})"),
        withTrailing(R"("rawPowerChannelsW":{"A":2,"A":"x"})"),
        withTrailing(R"("rawPowerChannelsW":{"A":[],"A":2,"B":{},"B":3})"),
        withTrailing(R"("rawSMCTemperaturesC":{"T":1},"rawSMCTemperaturesC":{"U":2})"),
        // Keys nobody reads, whatever they hold, and keys in another order.
        withLeading(R"("future":{"rawPowerChannelsW":{"x":"y"},"list":[[[]]]},"other":null)"),
        withTrailing(R"("\u00e9t\u00e9":1,"tab\there":[true,false])"),
        R"({"gpuUVWarnInstances":1,"dramPowerW":2})",
        // Space wherever JSON allows it, and nesting deeper than stored texts go.
        " \t\r\n{ \"dramPowerW\" :\n1 , \"x\" : [ ] , \"y\" : { } }\n ",
        withTrailing(R"("deep":[[[[[[[[[[[[{"a":[1]}]]]]]]]]]]]])"),
        withTrailing(R"("rawPowerChannelsW":{"deep":[[[[[[[[[[1]]]]]]]]]]})"),
        // Escapes and text that is not UTF-8.
        withTrailing(R"("gpuPowerZone":"a\"b\\c\/d\u0000e")"),
        withTrailing("\"gpuPowerZone\":\"\xff\""),
        // The bytes either side of the printable range, in a value and in a key.
        withTrailing("\"gpuPowerZone\":\" ~\""),
        withTrailing("\"gpuPowerZone\":\"a\x1f\""),
        withTrailing("\"gpuPowerZone\":\"\x7f\""),
        withTrailing("\"a\x01\":1"),
        // Not an object, not JSON, or JSON with something after it.
        R"([])",
        R"(["dramPowerW",1])",
        R"(null)",
        R"(12)",
        R"("text")",
        "",
        "   ",
        R"({)",
        R"({"dramPowerW":1,})",
        R"({"dramPowerW":1} {})",
        R"({"dramPowerW":1}x)",
        sampleText() + " ",
        sampleText().substr(0, sampleText().size() / 2),
    };
    RawProbeMapKeys mapKeys;
    for (const std::string& text : cases) {
        EXPECT_EQ(onePassProbeReading(text), documentProbeReading(text)) << text;
        EXPECT_EQ(onePassProbeKeysReading(text, mapKeys), documentProbeKeysReading(text)) << text;
    }
}

TEST(ProbeTextDecoderTest, ReadsWhatTheDocumentDecoderReadsOnRandomlyDamagedTexts) {
    const std::string pieces[] = {
        "null",
        "true",
        "\"t\"",
        "1.5",
        "-2",
        "3.0",
        "{}",
        "[]",
        "{\"a\":1}",
        "[1,{}]",
        "1e400",
        ",",
        "\"dramPowerW\":",
        "\"zz\":",
        "}",
        "{",
        "\"rawPowerChannelsW\":{\"a\":",
        "18446744073709551615",
        "\xc3",
        "\\u00e9",
    };
    RawProbeMapKeys mapKeys;
    for (const std::string& text : test::damagedTexts(sampleText(), pieces, 3000)) {
        ASSERT_EQ(onePassProbeReading(text), documentProbeReading(text)) << text;
        ASSERT_EQ(onePassProbeKeysReading(text, mapKeys), documentProbeKeysReading(text)) << text;
    }
}

TEST(ProbeTextDecoderTest, KeysOfAnObjectThatIsNoRecordStillCount) {
    const ProbeTextDecoder decoded =
        ProbeTextDecoder::decode(R"({"gpuCLTMLevel":"high","zeta":[1,2],"zeta":3})");
    EXPECT_FALSE(decoded.probes);
    EXPECT_EQ(decoded.topLevelKeys(), (std::vector<std::string>{"gpuCLTMLevel", "zeta", "zeta"}));
    EXPECT_EQ(ProbeTextDecoder::decode(sampleText()).probes, sampleProbes());
}

// A run's decoding compares each text's key lists with the text before: they must be in the
// text's own order and hold only the last object given for a map.
TEST(ProbeTextDecoderTest, KeysOnlyListsEachMapsKeysInTextOrder) {
    RawProbeMapKeys mapKeys;
    mapKeys.add(RawProbeMapKeys::kIOReportTemperatures, "left by an earlier text");
    const ProbeTextDecoder decoded = ProbeTextDecoder::decode(
        withTrailing(R"("rawPowerChannelsW":{"Z":1,"A":[],"A":2},)"
                     R"("rawSMCTemperaturesC":{"T":1},"rawSMCTemperaturesC":{"V":2,"U":3})"),
        mapKeys);
    ASSERT_TRUE(decoded.probes);
    EXPECT_TRUE(decoded.probes->rawPowerChannelsW.empty());
    EXPECT_TRUE(decoded.probes->rawSMCTemperaturesC.empty());
    const auto keys = [&](std::size_t map) {
        return std::vector<std::string>(mapKeys.keys(map).begin(), mapKeys.keys(map).end());
    };
    EXPECT_EQ(keys(RawProbeMapKeys::kPowerChannels), (std::vector<std::string>{"Z", "A"}));
    EXPECT_TRUE(keys(RawProbeMapKeys::kIOReportTemperatures).empty());
    EXPECT_EQ(keys(RawProbeMapKeys::kSMCTemperatures), (std::vector<std::string>{"V", "U"}));
}

}  // namespace
}  // namespace ordax
