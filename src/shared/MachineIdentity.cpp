/*
 * Looks up named system values through the given reader and converts the machine's identity to and
 * from a JSON object with one key. Failed reads come back as nullopt, which modelIdentifier turns
 * into a fixed text.
 */
#include "shared/MachineIdentity.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "shared/TextTrimming.hpp"

namespace ordax {

namespace MachineIdentity {

std::optional<std::string> sysctlString(std::string_view name,
                                        const platform::SysctlReader& reader) {
    // A string_view need not end in a zero byte, which the reader's C string needs.
    const std::string key(name);
    std::size_t size = 0;
    // With a null buffer the call asks only for the size to allocate.
    if (reader.read(key.c_str(), nullptr, &size) != 0 || size < 1) {
        return std::nullopt;
    }
    std::vector<char> buffer(size, 0);
    if (reader.read(key.c_str(), buffer.data(), &size) != 0) {
        return std::nullopt;
    }
    // A 4-byte value holding "abc" and a zero byte yields three characters.
    const auto end = std::find(buffer.begin(), buffer.end(), '\0');
    return repairedUTF8(
        std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.begin())));
}

std::optional<std::int64_t> sysctlInt(std::string_view name, const platform::SysctlReader& reader) {
    const std::string key(name);
    std::int64_t wide = 0;
    std::size_t size = sizeof wide;
    if (reader.read(key.c_str(), &wide, &size) == 0) {
        return wide;
    }
    std::int32_t narrow = 0;
    // Set again, since the failed 8-byte read may have changed it.
    size = sizeof narrow;
    if (reader.read(key.c_str(), &narrow, &size) == 0) {
        return narrow;
    }
    return std::nullopt;
}

std::string modelIdentifier(const platform::SysctlReader& reader) {
    const auto model = sysctlString("hw.model", reader);
    if (!model) {
        return "unknown";
    }
    return trimmingWhitespaceAndNewlines(*model);
}

}  // namespace MachineIdentity

void to_json(Json& json, const MachineCapabilityIdentity& identity) {
    json = JsonWriter().text("modelIdentifier", identity.modelIdentifier).take();
}

void from_json(const Json& json, MachineCapabilityIdentity& identity) {
    JsonReader r(json, "MachineCapabilityIdentity");
    identity.modelIdentifier = r.text("modelIdentifier");
}

}  // namespace ordax
