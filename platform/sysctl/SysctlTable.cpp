/*
 * Stores named values as raw bytes and answers reads of them. The typed setters convert their
 * value and share one store, where a repeated name replaces the earlier value; a read finds the
 * name and leaves the buffer rules to a separate function.
 */
#include <cstring>

#include "platform/sysctl/Sysctl.hpp"

namespace ordax::platform {

void SysctlTable::setBytes(std::string name, std::vector<std::uint8_t> bytes) {
    values_[std::move(name)] = std::move(bytes);
}

void SysctlTable::setString(std::string name, std::string_view text) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    setBytes(std::move(name), std::move(bytes));
}

void SysctlTable::setInt32(std::string name, std::int32_t value) {
    // Integers keep the host's byte order and their full width, here 4 bytes.
    std::vector<std::uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    setBytes(std::move(name), std::move(bytes));
}

void SysctlTable::setInt64(std::string name, std::int64_t value) {
    std::vector<std::uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    setBytes(std::move(name), std::move(bytes));
}

int SysctlTable::read(const char* name, void* buffer, std::size_t* size) const {
    if (name == nullptr || size == nullptr) {
        return -1;
    }
    auto found = values_.find(std::string_view(name));
    if (found == values_.end()) {
        return -1;
    }
    return answerSysctlRead(found->second, buffer, size);
}

int answerSysctlRead(const std::vector<std::uint8_t>& value, void* buffer, std::size_t* size) {
    if (buffer == nullptr) {
        *size = value.size();
        return 0;
    }
    // With a 4-byte value, a *size of 8 copies 4 bytes and becomes 4, while a *size of 3 fails and
    // stays 3.
    if (*size < value.size()) {
        return -1;
    }
    std::memcpy(buffer, value.data(), value.size());
    *size = value.size();
    return 0;
}

}  // namespace ordax::platform
