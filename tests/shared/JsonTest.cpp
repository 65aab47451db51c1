/*
 * Puts both JSON encoders through the same inputs: they must write the same text for a one-key
 * record, and raise JSONEncodingError for bytes that are not UTF-8 and for numbers that JSON
 * cannot express.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "shared/Json.hpp"

namespace ordax {
namespace {

using Encoder = std::function<std::string(const Json&)>;

struct NamedEncoder {
    const char* name;
    Encoder encode;
};

// An encoder added here goes through both tests below without a change to them.
const NamedEncoder kEncoders[] = {
    {"declaration order", [](const Json& value) { return encodeJSON(value); }},
    {"sorted keys", [](const Json& value) { return encodeJSONSortedKeys(value); }},
};

// The library's own exception once slipped through for bad text, past every
// caller that catches the typed encoding error to drop just one column.
TEST(JsonEncoding, TextThatIsNotUTF8FailsWithTheTypedEncodingError) {
    // The bad bytes differ in kind: FF never occurs in UTF-8, C0 AF is an overlong form, E2 82
    // lacks its third byte and ED A0 80 encodes a surrogate. They sit in a value, a key, an array
    // and a nested record, so checking top-level values alone would not pass.
    const struct {
        const char* where;
        Json value;
    } cases[] = {
        {"a text value", Json{{"name", "fan\xFF"}}},
        {"an object key", Json{{"key\xC0\xAF", 1}}},
        {"a truncated sequence in an array", Json::array({"ok", "\xE2\x82"})},
        {"a nested record", Json{{"outer", Json{{"inner", "\xED\xA0\x80"}}}}},
    };
    for (const auto& encoder : kEncoders) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(encoder.name) + ", " + c.where);
            // Handlers are tried in order, so the typed one has to stand before the general one.
            try {
                (void)encoder.encode(c.value);
                ADD_FAILURE() << "encoded text that is not UTF-8";
            } catch (const JSONEncodingError& error) {
                EXPECT_STREQ(error.what(), "Cannot encode text that is not valid UTF-8");
            } catch (const std::exception& other) {
                ADD_FAILURE() << "untyped failure: " << other.what();
            }
        }
    }
}

TEST(JsonEncoding, ValidTextAndNonFiniteNumbersKeepTheirOutcome) {
    const Json text = Json{{"name", "Lüfter ✓"}};
    const Json notFinite = Json{{"ratio", std::numeric_limits<double>::quiet_NaN()}};
    for (const auto& encoder : kEncoders) {
        SCOPED_TRACE(encoder.name);
        // Characters beyond ASCII are written as they are, not as escapes.
        EXPECT_EQ(encoder.encode(text), "{\"name\":\"Lüfter ✓\"}");
        EXPECT_THROW((void)encoder.encode(notFinite), JSONEncodingError);
    }
}

}  // namespace
}  // namespace ordax
