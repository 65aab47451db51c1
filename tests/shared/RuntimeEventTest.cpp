/*
 * Checks the runtime event record: the texts of its enums, its Uuid, the factory that stamps it
 * from a clock, and its JSON form. A new event gets a random id and the clock's time. Decoding
 * fills an absent or null id, timestamp or type by itself, but insists on message and level and
 * refuses values it cannot read.
 */
#include <gtest/gtest.h>

#include <set>

#include "shared/Clock.hpp"
#include "shared/RuntimeEvent.hpp"

namespace ordax {
namespace {

TEST(RuntimeEventTypes, RawValuesAreSnakeCaseInDeclarationOrder) {
    const std::vector<std::string_view> expected = {
        "generic",
        "build_identity",
        "boundary_updated",
        "model_quarantined",
        "promotion_rejected_pinning",
        "startup_state_changed",
        "constant_fallback_used",
        "banding_detected",
        "model_reset_applied",
    };
    const auto types = allCases<RuntimeEventType>();
    // Stops the test on a mismatch, since the loop below would otherwise index past the expected
    // list. A newly added type fails here until its text is listed.
    ASSERT_EQ(types.size(), expected.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
        EXPECT_EQ(toString(types[i]), expected[i]);
    }
    EXPECT_EQ(toString(EventLevel::warning), "warning");
}

TEST(Uuid, TextRoundTripsAndRandomIdsDiffer) {
    const Uuid id = Uuid::random();
    const std::string text = id.text();
    // 32 hex digits and four hyphens.
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(Uuid::fromString(text), id);
    std::string lower = text;
    for (char& c : lower) {
        // The cast matters because tolower is undefined for negative values other than EOF, which
        // a plain char may hold.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(Uuid::fromString(lower), id);
    // Version 4, RFC variant.
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    // The variant is the top two bits, binary 10, hence 2 after the shift.
    EXPECT_EQ(id.bytes()[8] >> 6, 2);

    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        // The set drops duplicates, so its size reaches 100 only if all the ids differ.
        seen.insert(Uuid::random().text());
    }
    EXPECT_EQ(seen.size(), 100u);

    // Among these, one id is a digit short (35 characters), one is a digit long (37) and one has
    // the right length but starts with G, which is no hex digit.
    for (const char* bad :
         {"", "not-a-uuid", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
          "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F"}) {
        EXPECT_FALSE(Uuid::fromString(bad).has_value()) << bad;
    }
}

// A fixed id and time make the JSON comparable with literal values. The id text has to stay valid,
// because the optional is dereferenced without a check.
RuntimeEvent exampleEvent() {
    return RuntimeEvent{*Uuid::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"),
                        dateFromReferenceSeconds(700'000'000.5), "Fan write recovered",
                        EventLevel::warning, RuntimeEventType::constantFallbackUsed};
}

// An event stamped with the real time instead of the injected clock's would
// sort wrongly in the event ring and in stored runs whenever a test moves time.
TEST(MakeRuntimeEvent, StampsTheGivenClocksTimeAndAFreshIdEachTime) {
    ManualClock clock(dateFromReferenceSeconds(700'000'000.5));
    const RuntimeEvent first = makeRuntimeEvent(clock, "Fan write recovered", EventLevel::warning);
    // The clock is moved by hand, so the second stamp is exactly 700'000'000.5 + 2 =
    // 700'000'002.5.
    clock.advance(Seconds(2));
    const RuntimeEvent second = makeRuntimeEvent(clock, "Model reset", EventLevel::info,
                                                 RuntimeEventType::modelResetApplied);

    EXPECT_EQ(first.timestamp, dateFromReferenceSeconds(700'000'000.5));
    EXPECT_EQ(second.timestamp, dateFromReferenceSeconds(700'000'002.5));
    EXPECT_EQ(first.message, "Fan write recovered");
    EXPECT_EQ(first.level, EventLevel::warning);
    // No type was passed for the first event, so it gets the generic one.
    EXPECT_EQ(first.type, RuntimeEventType::generic);
    EXPECT_EQ(second.type, RuntimeEventType::modelResetApplied);
    // A default-constructed id would mean that none was generated.
    EXPECT_NE(first.id, Uuid());
    EXPECT_NE(first.id, second.id);
}

TEST(RuntimeEventJSON, WritesAllFiveKeysAndRoundTrips) {
    const RuntimeEvent event = exampleEvent();
    const Json json = event;
    EXPECT_EQ(json.at("id"), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_DOUBLE_EQ(json.at("timestamp").get<double>(), 700'000'000.5);
    EXPECT_EQ(json.at("message"), "Fan write recovered");
    EXPECT_EQ(json.at("level"), "warning");
    // The JSON holds the snake-case text, not the enumerator's name.
    EXPECT_EQ(json.at("type"), "constant_fallback_used");
    EXPECT_EQ(decodeJSONText<RuntimeEvent>(encodeJSONText(event)), event);
}

TEST(RuntimeEventJSON, OlderDataGetsFreshIdCurrentTimeAndGenericType) {
    // The decoder takes the real time and no clock can be passed in, so the stamp can only be
    // bracketed between a reading before and one after.
    const Date before = dateNow();
    // The first text leaves the keys out and the second sets them to null; both must be treated
    // alike.
    const auto first = decodeJSONText<RuntimeEvent>(R"({"message": "m", "level": "warning"})");
    const auto second = decodeJSONText<RuntimeEvent>(
        R"({"id": null, "timestamp": null, "type": null, "message": "m", "level": "info"})");
    const Date after = dateNow();

    EXPECT_EQ(first.type, RuntimeEventType::generic);
    EXPECT_EQ(first.level, EventLevel::warning);
    EXPECT_EQ(first.message, "m");
    EXPECT_GE(first.timestamp, before);
    EXPECT_LE(first.timestamp, after);
    EXPECT_EQ(second.type, RuntimeEventType::generic);
    // Each decode makes its own id, so reading the same old data twice gives events with different
    // ids.
    EXPECT_NE(first.id, second.id);
    EXPECT_NE(first.id, Uuid());
}

// Defaults apply only to an absent or null id, timestamp or type. A value that is present but
// unreadable is refused instead of replaced, and null is no substitute for level. "buildIdentity"
// fails because the stored text is "build_identity".
TEST(RuntimeEventJSON, RefusesWhatItCannotRead) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"missing message", R"({"level": "info"})"},
        {"missing level", R"({"message": "m"})"},
        {"null level", R"({"message": "m", "level": null})"},
        {"unknown level", R"({"message": "m", "level": "Info"})"},
        {"unknown type", R"({"message": "m", "level": "info", "type": "buildIdentity"})"},
        {"id not a uuid", R"({"message": "m", "level": "info", "id": "42"})"},
        {"timestamp not a number", R"({"message": "m", "level": "info", "timestamp": "now"})"},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_THROW((void)decodeJSONText<RuntimeEvent>(text), JSONDecodingError) << name;
    }
}

}  // namespace
}  // namespace ordax
