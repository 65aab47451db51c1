#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "DamagedTexts.hpp"
#include "StoredTextReadings.hpp"
#include "shared/Json.hpp"
#include "store/TextListDecoder.hpp"

// The one-pass reader of a control event's stored flags must agree with a JSON document read of
// the same text, or an export would count different control flags.

namespace ordax {
namespace {

using Texts = std::optional<std::vector<std::string>>;

using test::documentTexts;

const std::string kStored = R"(["startup_hold_guard","quiet_cap","thermal_guard"])";

TEST(TextListDecoderTest, ReadsWhatADocumentReadOfTheTextReads) {
    const std::string cases[] = {
        kStored,
        R"([])",
        R"([""])",
        R"(["a\"b","\u00e9","caf\u00e9"])",
        "[\"caf\xc3\xa9\"]",
        "[\"\xff\"]",
        R"(["a",1])",
        R"(["a",null])",
        R"(["a",["b"]])",
        R"(["a",{"b":"c"}])",
        R"({"a":"b"})",
        R"("a")",
        R"(null)",
        "",
        R"(["a")",
        R"(["a"],)",
        R"(["a"] ["b"])",
        " [ \"a\" ,\n\"b\" ] ",
    };
    for (const std::string& text : cases) {
        EXPECT_EQ(TextListDecoder::decode(text), documentTexts(text)) << text;
    }
    const std::string pieces[] = {"null", "1", "\"t\"", "[]", "{}", ",", "]", "[", "\\", "\xc3"};
    for (const std::string& text : test::damagedTexts(kStored, pieces, 2000)) {
        ASSERT_EQ(TextListDecoder::decode(text), documentTexts(text)) << text;
    }
}

}  // namespace
}  // namespace ordax
