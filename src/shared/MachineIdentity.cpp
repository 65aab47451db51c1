#include "shared/MachineIdentity.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "shared/TextTrimming.hpp"

namespace ordax {

namespace {

constexpr std::string_view kReplacementCharacter = "\uFFFD";

// Bounds of the first continuation byte after a lead byte; the later ones are
// always 0x80...0xBF. These bounds leave out overlong forms, surrogates and
// code points above U+10FFFF.
struct LeadByte {
    int continuations;
    unsigned char firstLow;
    unsigned char firstHigh;
};

std::optional<LeadByte> leadByte(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) {
        return LeadByte{1, 0x80, 0xBF};
    }
    if (b == 0xE0) {
        return LeadByte{2, 0xA0, 0xBF};
    }
    if (b == 0xED) {
        return LeadByte{2, 0x80, 0x9F};
    }
    if (b >= 0xE1 && b <= 0xEF) {
        return LeadByte{2, 0x80, 0xBF};
    }
    if (b == 0xF0) {
        return LeadByte{3, 0x90, 0xBF};
    }
    if (b >= 0xF1 && b <= 0xF3) {
        return LeadByte{3, 0x80, 0xBF};
    }
    if (b == 0xF4) {
        return LeadByte{3, 0x80, 0x8F};
    }
    return std::nullopt;
}

// Replaces the longest broken start of a sequence with one U+FFFD, so that a
// truncated character costs one replacement and the next valid one survives.
std::string repairedUTF8(std::string_view bytes) {
    std::string result;
    result.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            result.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        const auto lead = leadByte(b);
        if (!lead) {
            result.append(kReplacementCharacter);
            ++i;
            continue;
        }
        std::size_t length = 1;
        for (int k = 0; k < lead->continuations && i + length < bytes.size(); ++k) {
            const auto c = static_cast<unsigned char>(bytes[i + length]);
            const unsigned char low = k == 0 ? lead->firstLow : 0x80;
            const unsigned char high = k == 0 ? lead->firstHigh : 0xBF;
            if (c < low || c > high) {
                break;
            }
            ++length;
        }
        if (length == static_cast<std::size_t>(lead->continuations) + 1) {
            result.append(bytes.substr(i, length));
        } else {
            result.append(kReplacementCharacter);
        }
        i += length;
    }
    return result;
}

}  // namespace

namespace MachineIdentity {

std::optional<std::string> sysctlString(std::string_view name,
                                        const platform::SysctlReader& reader) {
    const std::string key(name);
    std::size_t size = 0;
    if (reader.read(key.c_str(), nullptr, &size) != 0 || size < 1) {
        return std::nullopt;
    }
    std::vector<char> buffer(size, 0);
    if (reader.read(key.c_str(), buffer.data(), &size) != 0) {
        return std::nullopt;
    }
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
