#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "DamagedTexts.hpp"
#include "StoredTextReadings.hpp"
#include "store/FanTextDecoder.hpp"

// The one-pass reader must agree with the fan records' own JSON decoding on every fans_json text
// a capture can hold: a difference would pick the legacy fan columns where the document decoder
// reads the stored fans, or the other way round.

namespace ordax {
namespace {

using Fans = std::optional<std::vector<PersistedFanSample>>;

// What the parsed document says: the reference the reader is held to.
using test::documentFans;

const std::string kStored =
    R"([{"fanID":1,"actualRPM":2400.5,"targetRPM":2500,"maxRPM":6000},{"fanID":0,"maxRPM":5200}])";

TEST(FanTextDecoderTest, ReadsWhatTheDocumentDecoderReadsOnAwkwardTexts) {
    const std::string cases[] = {
        kStored,
        R"([{"fanID":0}])",
        R"([{"fanID":3.0,"actualRPM":null,"targetRPM":-1,"maxRPM":1e-7}])",
        R"([{"fanID":3.5}])",
        R"([{"fanID":null}])",
        R"([{"fanID":"0"}])",
        R"([{"fanID":18446744073709551615}])",
        R"([{"fanID":-9223372036854775808}])",
        R"([{"actualRPM":2400}])",
        R"([{"fanID":0,"actualRPM":"2400"}])",
        R"([{"fanID":0,"actualRPM":true}])",
        R"([{"fanID":0,"actualRPM":[]}])",
        R"([{"fanID":0,"actualRPM":{}}])",
        R"([{"fanID":0,"future":{"a":[1,{"b":2}]},"note":"x"}])",
        // A key given twice counts with its last value.
        R"([{"fanID":[],"fanID":1}])",
        R"([{"fanID":1,"fanID":null}])",
        R"([{"fanID":0,"actualRPM":"x","actualRPM":5}])",
        R"([{"fanID":0,"actualRPM":5,"actualRPM":{}}])",
        R"([{"fanID":0,"maxRPM":5,"maxRPM":null}])",
        // Escaped keys and text beyond ASCII go the library's way and still agree.
        R"([{"fan\u0049D":2,"actualRPM":1}])",
        "[{\"fanID\":2,\"n\xc3\xa9\":1}]",
        "[{\"fanID\":2,\"\xff\":1}]",
        // Not a list of records.
        R"([])",
        R"([{"fanID":0},1])",
        R"([{"fanID":0},[]])",
        R"([{"fanID":0},null])",
        R"({"fanID":0})",
        R"(0)",
        R"(null)",
        "",
        R"([{"fanID":0})",
        R"([{"fanID":0}] [])",
        " [ { \"fanID\" : 0 , \"actualRPM\" : 1E3 } ] ",
    };
    for (const std::string& text : cases) {
        EXPECT_EQ(FanTextDecoder::decode(text), documentFans(text)) << text;
    }
}

TEST(FanTextDecoderTest, ReadsWhatTheDocumentDecoderReadsOnRandomlyDamagedTexts) {
    const std::string pieces[] = {
        "null", "true",       "\"t\"",       "1.5", "-2", "3.0", "{}", "[]",
        ",",    "\"fanID\":", "\"maxRPM\":", "}",   "{",  "]",   "[",  "18446744073709551615",
        "\xc3", "\\u0041",
    };
    for (const std::string& text : test::damagedTexts(kStored, pieces, 3000)) {
        ASSERT_EQ(FanTextDecoder::decode(text), documentFans(text)) << text;
    }
}

TEST(FanTextDecoderTest, DecimalsReadToTheSameDoubleAsTheLibraryReadsThem) {
    // Short and long digit runs, few and many digits after the point, around 2^53 and past 22
    // fractional digits: where a shortcut to the double could round differently.
    std::mt19937_64 random(20260325);
    const std::string fixed[] = {"9007199254740993.5",
                                 "0.9007199254740993",
                                 "9007199254740992.0",
                                 "0.1",
                                 "0.3",
                                 "2.675",
                                 "1.0000000000000002220446",
                                 "-0.0",
                                 "0.00000000000000000000001",
                                 "123456789012345678.9"};
    std::vector<std::string> numbers(std::begin(fixed), std::end(fixed));
    for (int i = 0; i < 20000; ++i) {
        std::string digits = std::to_string(random() >> (random() % 64));
        const std::size_t point = 1 + random() % (digits.size() + 23);
        if (point < digits.size()) {
            digits.insert(digits.size() - point, ".");
        } else {
            digits = "0." + std::string(point - digits.size(), '0') + digits;
        }
        numbers.push_back((random() % 2 ? "-" : "") + digits);
    }
    for (const std::string& number : numbers) {
        const std::string text = R"([{"fanID":0,"actualRPM":)" + number + "}]";
        const Fans read = FanTextDecoder::decode(text);
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*read->front().actualRPM),
                  std::bit_cast<std::uint64_t>(*documentFans(text)->front().actualRPM))
            << number;
    }
}

TEST(FanTextDecoderTest, StoredTextReadsAsItsRecordsInStoredOrder) {
    EXPECT_EQ(FanTextDecoder::decode(kStored),
              (std::vector<PersistedFanSample>{{1, 2400.5, 2500.0, 6000.0},
                                               {0, std::nullopt, std::nullopt, 5200.0}}));
}

}  // namespace
}  // namespace ordax
