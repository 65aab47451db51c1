/*
 * Checks the payloads that ask for a mode or a cooldown change, both reading and building them.
 * The readers answer nullopt for a payload they cannot use, which keeps "no request" apart from a
 * request for false. Mode text must match exactly, whereas the cooldown flag is read leniently
 * from booleans, numbers and text.
 */
#include <gtest/gtest.h>

#include "shared/ExternalControl.hpp"

namespace ordax {
namespace {

using namespace ExternalControl;

TEST(ExternalControl, NamesAndKeys) {
    EXPECT_EQ(setModeNotificationName, "io.ordax.velquist.set-mode");
    EXPECT_EQ(setCooldownNotificationName, "io.ordax.velquist.set-cooldown");
    EXPECT_EQ(modeUserInfoKey, "mode");
    EXPECT_EQ(cooldownEnabledUserInfoKey, "enabled");
}

TEST(ExternalControl, ModeMustMatchARawValueExactly) {
    // Case is not folded and spaces are not trimmed. A wrong type, a null or a payload that is no
    // object gives nullopt instead of throwing, and an unrelated key does not disturb the mode.
    const std::vector<std::pair<Json, std::optional<ControlMode>>> cases = {
        {Json{{"mode", "quietHybrid"}}, ControlMode::quietHybrid},
        {Json{{"mode", "systemAuto"}}, ControlMode::systemAuto},
        {Json{{"mode", "performance"}, {"enabled", false}}, ControlMode::performance},
        {Json{{"mode", "QuietHybrid"}}, std::nullopt},
        {Json{{"mode", "quietHybrid "}}, std::nullopt},
        {Json{{"mode", " quiet"}}, std::nullopt},
        {Json{{"mode", 2}}, std::nullopt},
        {Json{{"mode", nullptr}}, std::nullopt},
        {Json{{"mode", Json::array({"quiet"})}}, std::nullopt},
        {Json{{"enabled", true}}, std::nullopt},
        {Json::object(), std::nullopt},
        {Json(), std::nullopt},
        {Json("quiet"), std::nullopt},
    };
    for (const auto& [payload, expected] : cases) {
        EXPECT_EQ(requestedMode(payload), expected) << payload.dump();
    }
}

TEST(ExternalControl, CooldownFlagFromBooleanNumberOrText) {
    // Nonzero numbers are true, even 0.25, so the value is not cut to an integer first. The text
    // rows fit a prefix rule: skip blanks, one sign and zeros, then look for y, t or a nonzero
    // digit. "  007" reaches 7 and is true, while "+-1" stops at the second sign and is false.
    // Text that does not match means false, not nullopt.
    const std::vector<std::pair<Json, std::optional<bool>>> cases = {
        {true, true},
        {false, false},
        {1, true},
        {5, true},
        {-3, true},
        {0, false},
        {0.0, false},
        {0.25, true},
        {"Yes", true},
        {"true", true},
        {"t", true},
        {"TRUE", true},
        {"  007", true},
        {"-1", true},
        {"+0009", true},
        {"\t\n y", true},
        {"1", true},
        {"no", false},
        {"false", false},
        {"0", false},
        {"", false},
        {"   ", false},
        {"000", false},
        {"+-1", false},
        {"on", false},
        {" x1", false},
        {Json::array({true}), std::nullopt},
        {Json::object({{"a", 1}}), std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(requestedCooldownEnabled(Json{{"enabled", value}}), expected) << value.dump();
    }
    EXPECT_EQ(requestedCooldownEnabled(Json{{"mode", "quiet"}}), std::nullopt);
    EXPECT_EQ(requestedCooldownEnabled(Json()), std::nullopt);
}

TEST(ExternalControl, BuiltPayloadsReadBack) {
    for (ControlMode mode : allCases<ControlMode>()) {
        EXPECT_EQ(requestedMode(setModeUserInfo(mode)), mode);
        EXPECT_EQ(setModeUserInfo(mode).size(), 1u);
    }
    for (bool enabled : {true, false}) {
        const Json payload = setCooldownUserInfo(enabled);
        // The builder writes a real boolean, although the reader would also accept numbers and
        // text.
        EXPECT_TRUE(payload.at("enabled").is_boolean());
        EXPECT_EQ(requestedCooldownEnabled(payload), enabled);
    }
    // Both keys in one payload are read independently.
    Json both = setModeUserInfo(ControlMode::quiet);
    // update merges the cooldown key into the mode payload and leaves the mode key in place.
    both.update(setCooldownUserInfo(true));
    EXPECT_EQ(requestedMode(both), ControlMode::quiet);
    EXPECT_EQ(requestedCooldownEnabled(both), true);
}

}  // namespace
}  // namespace ordax
