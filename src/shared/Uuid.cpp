/*
 * Makes, reads and prints identities through libuuid, passing the 16 raw bytes straight to its C
 * functions.
 */
#include "shared/Uuid.hpp"

#include <uuid/uuid.h>

namespace ordax {

Uuid Uuid::random() {
    Bytes bytes{};
    uuid_generate_random(bytes.data());
    return Uuid(bytes);
}

std::optional<Uuid> Uuid::fromString(std::string_view text) {
    // uuid_parse wants exactly 36 characters followed by a terminator.
    constexpr std::size_t kTextLength = 36;
    if (text.size() != kTextLength) {
        return std::nullopt;
    }
    // A string_view need not end in a terminator, so the C parser gets a copy that does.
    const std::string terminated(text);
    Bytes bytes{};
    if (uuid_parse(terminated.c_str(), bytes.data()) != 0) {
        return std::nullopt;
    }
    return Uuid(bytes);
}

std::string Uuid::text() const {
    // 32 digits, 4 hyphens and the terminator make 37.
    char buffer[37];
    uuid_unparse_upper(bytes_.data(), buffer);
    return std::string(buffer);
}

}  // namespace ordax
