/*
 * Checks how system values are read through a SysctlReader and turned into text, integers and a
 * model identifier. A SysctlTable supplies stored bytes in place of the real system, and
 * ExactSizeSysctl wraps it to refuse buffers of another size, which forces the integer read into
 * its narrower second try. An unknown name gives an empty optional, except that the model
 * identifier falls back to "unknown". The JSON form of the identity record is covered last.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sysctl/Sysctl.hpp"
#include "shared/MachineIdentity.hpp"

namespace ordax {
namespace {

using platform::SysctlTable;

// The view's length decides what is copied. A plain literal ends at its first zero, so cases with
// a stored zero give the length themselves: "Mac14,6" plus its zero is 8.
std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

// Some system values refuse any buffer that is not exactly their own size.
class ExactSizeSysctl final : public platform::SysctlReader {
  public:
    explicit ExactSizeSysctl(const SysctlTable& table) : table_(table) {}
    int read(const char* name, void* buffer, std::size_t* size) const override {
        // A null buffer only asks for the size and passes straight through. With a buffer, the
        // size on entry is its capacity and must equal the stored size, or the read fails with -1.
        if (buffer != nullptr) {
            std::size_t actual = 0;
            if (table_.read(name, nullptr, &actual) != 0 || actual != *size) {
                return -1;
            }
        }
        return table_.read(name, buffer, size);
    }

  private:
    // Held by reference, so the table must outlive this reader.
    const SysctlTable& table_;
};

struct ModelCase {
    const char* label;
    std::vector<std::uint8_t> stored;  // empty: no "hw.model" at all
    // Tells a value that exists with size zero from a name that does not exist; the stored bytes
    // are empty in both cases.
    bool present;
    std::string expected;
};

// Text ends at the first zero byte and is then trimmed, including blanks beyond ASCII. A value
// that is readable but blank stays an empty string; "unknown" is kept for a zero-sized or absent
// value.
TEST(MachineIdentity, ModelIdentifierFromStoredBytes) {
    const std::vector<ModelCase> cases{
        {"plain value", bytesOf(std::string_view("Mac14,6\0", 8)), true, "Mac14,6"},
        {"trailing line break", bytesOf(std::string_view("Mac14,6\n\0", 9)), true, "Mac14,6"},
        {"surrounding blanks", bytesOf(std::string_view(" \tMac15,3 \r\n\0", 13)), true, "Mac15,3"},
        {"non-breaking and ideographic spaces", bytesOf("\u00A0Mac15,3\u3000"), true, "Mac15,3"},
        {"no terminating zero", bytesOf("Mac16,1"), true, "Mac16,1"},
        {"stops at the first zero", bytesOf(std::string_view("Mac\0junk", 8)), true, "Mac"},
        {"readable but empty", {0}, true, ""},
        {"only blanks", bytesOf(std::string_view("  \n\0", 4)), true, ""},
        {"zero-sized value", {}, true, "unknown"},
        {"no such value", {}, false, "unknown"},
    };
    for (const auto& c : cases) {
        // A new table for each case, so the absent value cannot find bytes left by an earlier one.
        SysctlTable table;
        if (c.present) {
            table.setBytes("hw.model", c.stored);
        }
        EXPECT_EQ(MachineIdentity::modelIdentifier(table), c.expected) << c.label;
    }
}

// The number of replacements depends on how far a valid start reaches. E2 82 could still become a
// character, so it is replaced as one; A0 may never follow ED, so ED, A0 and 80 are each replaced
// singly.
TEST(MachineIdentity, StringRepairsInvalidUTF8) {
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases{
        {{'A', 0xFF, 'B'}, "A\uFFFDB"},
        // A truncated three-byte character is one replacement; the letter after it survives.
        {{0xE2, 0x82, 'x'}, "\uFFFDx"},
        {{0xC3, 0xA9, 0}, "\u00E9"},
        {{0xF0, 0x9F, 0x98, 0x80}, "\U0001F600"},
        // Overlong form and encoded surrogate are not characters.
        {{0xC0, 0xAF}, "\uFFFD\uFFFD"},
        {{0xED, 0xA0, 0x80}, "\uFFFD\uFFFD\uFFFD"},
        {{'M', 0xC3}, "M\uFFFD"},
    };
    for (const auto& [stored, expected] : cases) {
        SysctlTable table;
        table.setBytes("x", stored);
        EXPECT_EQ(MachineIdentity::sysctlString("x", table), expected);
    }
}

TEST(MachineIdentity, UnknownNamesGiveNothing) {
    SysctlTable table;
    table.setString("hw.model", "Mac14,6");
    EXPECT_FALSE(MachineIdentity::sysctlString("hw.nosuch", table).has_value());
    EXPECT_FALSE(MachineIdentity::sysctlInt("hw.nosuch", table).has_value());
}

TEST(MachineIdentity, IntegerReadsEightBytesThenFour) {
    SysctlTable table;
    table.setInt64("wide", -5);
    // Needs more than 32 bits: cut to four bytes it would read as 2.
    table.setInt64("large", 0x1'0000'0002);
    table.setInt32("narrow", -1);
    table.setInt32("positive", 12);
    // Two bytes fill the low end of the eight-byte result and the rest stays zero, which gives
    // 0x1234 with the low byte first.
    table.setBytes("short", {0x34, 0x12});
    // Sixteen bytes fit neither the eight-byte nor the four-byte read, so there is no result.
    table.setBytes("oversized", std::vector<std::uint8_t>(16, 0xAB));

    EXPECT_EQ(MachineIdentity::sysctlInt("wide", table), -5);
    EXPECT_EQ(MachineIdentity::sysctlInt("large", table), 0x1'0000'0002);
    // A four-byte -1 fits the eight-byte buffer and fills only its low half.
    EXPECT_EQ(MachineIdentity::sysctlInt("narrow", table), 4294967295);
    EXPECT_EQ(MachineIdentity::sysctlInt("positive", table), 12);
    EXPECT_EQ(MachineIdentity::sysctlInt("short", table), 0x1234);
    EXPECT_FALSE(MachineIdentity::sysctlInt("oversized", table).has_value());

    // Where the eight-byte read is refused, the four-byte read keeps the sign.
    const ExactSizeSysctl exact(table);
    EXPECT_EQ(MachineIdentity::sysctlInt("narrow", exact), -1);
    EXPECT_EQ(MachineIdentity::sysctlInt("wide", exact), -5);
    // Two bytes match neither exact size, so the value that was readable above is now absent.
    EXPECT_FALSE(MachineIdentity::sysctlInt("short", exact).has_value());
}

TEST(MachineCapabilityIdentityJSON, RoundTripAndRequiredKey) {
    const MachineCapabilityIdentity identity{"Mac14,6"};
    const Json json = identity;
    EXPECT_EQ(json, Json::parse(R"({"modelIdentifier": "Mac14,6"})"));
    EXPECT_EQ(decodeJSONText<MachineCapabilityIdentity>(encodeJSONText(identity)), identity);
    EXPECT_NE(identity, MachineCapabilityIdentity{"Mac14,7"});

    // The key is required and must hold text; a number is not turned into a string.
    EXPECT_THROW((void)parseJSON("{}").get<MachineCapabilityIdentity>(), JSONDecodingError);
    EXPECT_THROW((void)parseJSON(R"({"modelIdentifier": 3})").get<MachineCapabilityIdentity>(),
                 JSONDecodingError);
}

}  // namespace
}  // namespace ordax
