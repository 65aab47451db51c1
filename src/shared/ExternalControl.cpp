/*
 * Reads and builds the user-info payloads of the two control notifications. Both request readers
 * look their key up through one helper and answer nothing when the payload does not hold a usable
 * value, so malformed input does not throw here. The two builders write the same keys in the form
 * the readers take most directly, which lets a built payload be read back.
 */
#include "shared/ExternalControl.hpp"

#include <string>

namespace ordax::ExternalControl {

namespace {

// Gives null for a payload that is not an object and for a missing key. A key holding JSON null
// still yields a pointer, and the callers' type checks turn it away. The pointer leads into the
// payload, so it lasts only as long as that does.
const Json* entry(const Json& payload, std::string_view key) {
    if (!payload.is_object()) {
        return nullptr;
    }
    const auto found = payload.find(std::string(key));
    return found == payload.end() ? nullptr : &*found;
}

// A fixed set of characters, independent of the locale that std::isspace would consult.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::optional<ControlMode> requestedMode(const Json& payload) {
    const Json* value = entry(payload, modeUserInfoKey);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return fromString<ControlMode>(value->get_ref<const std::string&>());
}

std::optional<bool> requestedCooldownEnabled(const Json& payload) {
    const Json* value = entry(payload, cooldownEnabledUserInfoKey);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->is_boolean()) {
        return value->get<bool>();
    }
    // Integers are tested before numbers in general because is_number() holds for them too; this
    // way a large integer is compared without passing through a double.
    if (value->is_number_integer()) {
        // Covers the unsigned form too: any non-zero bit pattern is true.
        return value->get<std::int64_t>() != 0;
    }
    if (value->is_number()) {
        return value->get<double>() != 0.0;
    }
    // Text always yields an answer: "maybe" gives false, not nothing.
    if (value->is_string()) {
        return textBooleanValue(value->get_ref<const std::string&>());
    }
    return std::nullopt;
}

// The steps run in a fixed order, each at most once. "-05" passes the sign and the zero and stops
// at 5, giving true; "0.5" stops at the point, giving false, and "--1" stops at the second sign,
// also false.
bool textBooleanValue(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) {
        ++i;
    }
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    while (i < text.size() && text[i] == '0') {
        ++i;
    }
    // Nothing but blanks, a sign or zeros was there, as in "" or "-00"; the check also keeps the
    // next read inside the text.
    if (i == text.size()) {
        return false;
    }
    const char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

Json setModeUserInfo(ControlMode mode) {
    Json payload = Json::object();
    payload[std::string(modeUserInfoKey)] = std::string(toString(mode));
    return payload;
}

Json setCooldownUserInfo(bool enabled) {
    Json payload = Json::object();
    payload[std::string(cooldownEnabledUserInfoKey)] = enabled;
    return payload;
}

}  // namespace ordax::ExternalControl
