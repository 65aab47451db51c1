#include "WriteHold.hpp"

#include <cstring>

#include "telemetry_bridge/SMCBridge.hpp"

namespace ordax::hwsim {

namespace {

// The SMC's structure method and the parameter block's fields a write is told by: the key's code
// (in the block in this machine's byte order) and the command.
constexpr std::uint32_t kSMCSelector = 2;
constexpr std::size_t kParameterBlockBytes = 80;
constexpr std::size_t kCommandByte = 42;
constexpr std::uint8_t kWriteCommand = 6;

}  // namespace

bool WriteHold::arm(const std::string& key) {
    if (state_ != State::none || key.size() != 4) {
        return false;
    }
    key_ = key;
    state_ = State::armed;
    return true;
}

bool WriteHold::takes(std::uint32_t selector, std::span<const std::uint8_t> block,
                      bool privileged) {
    if (state_ != State::armed || selector != kSMCSelector ||
        block.size() != kParameterBlockBytes || block[kCommandByte] != kWriteCommand) {
        return false;
    }
    std::uint32_t keyCode = 0;
    std::memcpy(&keyCode, block.data(), sizeof keyCode);
    if (keyCode != SMCBridge::typeCode(key_)) {
        return false;
    }
    held_ = {selector, {block.begin(), block.end()}, privileged};
    state_ = State::holding;
    return true;
}

std::optional<WriteHold::Call> WriteHold::release() {
    const bool holding = state_ == State::holding;
    state_ = State::none;
    if (!holding) {
        return std::nullopt;
    }
    return std::move(held_);
}

}  // namespace ordax::hwsim
