/*
 * Turns key texts, byte vectors and numbers into the native layer's raw calls and back, and throws
 * an SMCBridgeError when such a call answers a non-zero status. Operations check their arguments
 * first and then hold the bridge's lock for the native call. News of late writes goes round that
 * lock, through a small state shared with the native handler that can outlive the bridge. The
 * value codec and the type-code conversions are static and touch no connection.
 */
#include "telemetry_bridge/SMCBridge.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/iokit/IOKit.hpp"
#include "shared/FanKeyCodec.hpp"
#include "shared/TextTrimming.hpp"
#include "telemetry_bridge/NativeSMC.hpp"

namespace ordax {

namespace {

constexpr std::size_t kValueBytes = 32;

void requireKey(const std::string& key) {
    // Counts bytes, not characters. The native layer uses just the first four bytes, so a longer
    // text would otherwise silently name another key.
    if (key.size() != 4) {
        throw SMCBridgeError::invalidKey(key);
    }
}

// The caller must have checked that `count` bytes are there. Example: {0x01, 0x90} with count 2
// gives 0x0190, which is 400.
std::uint32_t bigEndian(const std::vector<std::uint8_t>& bytes, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// Fills from the last byte backwards, lowest bits first: 400 in two bytes gives {0x01, 0x90}. Bits
// that do not fit are dropped, so callers limit the value beforehand.
std::vector<std::uint8_t> bigEndianBytes(std::uint32_t value, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[count - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return bytes;
}

// Limited to [0, top] (not a number: 0), then truncated toward zero.
std::uint32_t limitedInteger(double value, double top) {
    // Not a number would pass through both std::min and std::max, and converting it to an integer
    // is undefined.
    if (std::isnan(value)) {
        return 0;
    }
    return static_cast<std::uint32_t>(std::max(std::min(value, top), 0.0));
}

// Length in bytes of the UTF-8 sequence that starts with this byte (1 for a
// stray continuation byte, so that counting characters always moves on).
std::size_t sequenceLength(std::uint8_t lead) {
    if (lead >= 0xF0) {
        return 4;
    }
    if (lead >= 0xE0) {
        return 3;
    }
    if (lead >= 0xC0) {
        return 2;
    }
    return 1;
}

}  // namespace

SMCBridgeError SMCBridgeError::invalidKey(const std::string& key) {
    return SMCBridgeError(Kind::invalidKey, key, 0, "Invalid SMC key: " + key);
}

SMCBridgeError SMCBridgeError::kernelFailure(const std::string& operation, std::int32_t code) {
    return SMCBridgeError(Kind::kernelFailure, operation, code,
                          "SMC " + operation + " failed with IOReturn " + std::to_string(code));
}

// Goes through kernelFailure so that the text and the "write(" subject are those which
// writeUnanswered and describesUnansweredWrite look for.
SMCBridgeError SMCBridgeError::unansweredWrite(const std::string& key, SMCWriteID write) {
    SMCBridgeError error = kernelFailure("write(" + key + ")", platform::kIOReturnNotResponding);
    error.write_ = write;
    return error;
}

// The subject has to be tested as well, since a read can fail with the same code.
bool SMCBridgeError::writeUnanswered() const {
    return kind_ == Kind::kernelFailure && subject_.starts_with("write(") &&
           code_ == platform::kIOReturnNotResponding;
}

// Only the text survives the trip between processes, so both fixed ends are matched and the key
// between them is left unchecked. A change to the wording in kernelFailure must be repeated here.
bool SMCBridgeError::describesUnansweredWrite(std::string_view text) {
    static const std::string kEnding =
        ") failed with IOReturn " + std::to_string(platform::kIOReturnNotResponding);
    return text.starts_with("SMC write(") && text.ends_with(kEnding);
}

SMCBridgeError SMCBridgeError::invalidData(const std::string& text) {
    return SMCBridgeError(Kind::invalidData, text, 0, text);
}

SMCBridge::~SMCBridge() {
    {
        // Emptied before the connection closes: the native layer still holds its handler, and a
        // late answer arriving from now on finds nobody to tell.
        std::lock_guard guard(lateWrites_->lock);
        lateWrites_->handler = nullptr;
    }
    ordax_smc_close();
}

void SMCBridge::setLateWriteHandler(LateWriteHandler handler) {
    {
        // Stored before the native handler is installed, so that news arriving at once already
        // finds it.
        std::lock_guard guard(lateWrites_->lock);
        lateWrites_->handler = std::move(handler);
    }
    // The lambda owns a share of the late-write state instead of pointing at the bridge, which may
    // be destroyed before it is called.
    ordax_smc_set_late_write_handler(
        [late = lateWrites_](const char*, std::uint64_t write, ordax_io_return_t status) {
            if (status != platform::kIOReturnSuccess) {
                return;
            }
            LateWriteHandler told;
            {
                // Copied under the lock but called outside it, so the handler may set another
                // handler without locking the same mutex twice.
                std::lock_guard guard(late->lock);
                told = late->handler;
            }
            if (told) {
                told(write);
            }
        });
}

void SMCBridge::ensureOpen() {
    std::lock_guard guard(lock_);
    if (auto status = ordax_smc_ensure_open(); status != 0) {
        throw SMCBridgeError::kernelFailure("open", status);
    }
}

SMCKeyValue SMCBridge::readKey(const std::string& key) {
    requireKey(key);
    std::lock_guard guard(lock_);
    std::uint8_t bytes[kValueBytes] = {};
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    if (auto status = ordax_smc_read_key(key.c_str(), &type, &size, bytes); status != 0) {
        throw SMCBridgeError::kernelFailure("read(" + key + ")", status);
    }
    // The reported size is passed on unchanged, but no more than the buffer holds is copied: a
    // size of 40 gives dataSize 40 with 32 bytes.
    std::size_t kept = std::min<std::size_t>(size, kValueBytes);
    return SMCKeyValue{key, typeText(type), static_cast<std::int64_t>(size),
                       std::vector<std::uint8_t>(bytes, bytes + kept)};
}

void SMCBridge::writeKey(const std::string& key, const std::string& dataType,
                         const std::vector<std::uint8_t>& bytes) {
    requireKey(key);
    if (bytes.size() > kValueBytes) {
        throw SMCBridgeError::invalidData("SMC payload for " + key + " exceeds 32 bytes");
    }
    // The native call gets a full zero-filled block; the true length travels separately as the
    // size.
    std::uint8_t padded[kValueBytes] = {};
    std::copy(bytes.begin(), bytes.end(), padded);
    // A type that was read as code 0 is a text of four zero bytes and turns back into 0 here,
    // which the native layer takes as the key's own type. An empty text becomes four blanks
    // instead.
    std::uint32_t code = typeCode(dataType);
    std::lock_guard guard(lock_);
    SMCWriteID unanswered = 0;
    if (auto status = ordax_smc_write_key(
            key.c_str(), code, static_cast<std::uint32_t>(bytes.size()), padded, &unanswered);
        status != 0) {
        // Kept apart from other failures so that the caller receives the number by which a late
        // landing will be told.
        if (status == platform::kIOReturnNotResponding) {
            throw SMCBridgeError::unansweredWrite(key, unanswered);
        }
        throw SMCBridgeError::kernelFailure("write(" + key + ")", status);
    }
}

std::int64_t SMCBridge::keyCount() {
    std::lock_guard guard(lock_);
    std::uint32_t count = 0;
    if (auto status = ordax_smc_get_key_count(&count); status != 0) {
        throw SMCBridgeError::kernelFailure("keyCount", status);
    }
    return count;
}

std::string SMCBridge::key(std::int64_t index) {
    if (index < 0) {
        throw SMCBridgeError::invalidData("SMC key index must be >= 0");
    }
    std::lock_guard guard(lock_);
    char buffer[5] = {};
    // Indices come from keyCount(), a 32-bit count; a larger one is taken modulo 2^32.
    if (auto status = ordax_smc_get_key_at_index(static_cast<std::uint32_t>(index), buffer);
        status != 0) {
        throw SMCBridgeError::kernelFailure("keyAtIndex(" + std::to_string(index) + ")", status);
    }
    // Takes the bytes before the first zero, four at most.
    return repairedUTF8(std::string_view(buffer, ::strnlen(buffer, 4)));
}

std::optional<double> SMCBridge::decodeDouble(const SMCKeyValue& value) {
    const std::string type = trimmingWhitespaceAndNewlines(value.dataType);
    const auto& bytes = value.bytes;
    // The float and fixed-point forms are those of the fan keys: one codec
    // converts them wherever an SMC value is read or written.
    if (type == "flt" || type == "fpe2") {
        const bool single = type == "flt";
        // Too few bytes for the type means no value, so the codec is not called on a short block.
        if (bytes.size() < (single ? 4u : 2u)) {
            return std::nullopt;
        }
        return FanKeyCodec::decodeRPM(single ? FanKeyDataType::flt : FanKeyDataType::fpe2, bytes);
    }
    if (type == "sp78") {
        if (bytes.size() < 2) {
            return std::nullopt;
        }
        // The cast to a signed 16-bit number supplies the sign, and the factor is 1/256. Example:
        // 0x19 0x80 is 6528, giving 25.5; 0xFF 0x80 is -128, giving -0.5.
        return static_cast<std::int16_t>(bigEndian(bytes, 2)) * 0.00390625;
    }
    if (type == "ui8" || type == "ui16" || type == "ui32") {
        std::size_t needed = type == "ui8" ? 1 : type == "ui16" ? 2 : 4;
        if (bytes.size() < needed) {
            return std::nullopt;
        }
        return static_cast<double>(bigEndian(bytes, needed));
    }
    return std::nullopt;
}

// Integer types limit instead of failing: for "ui8", 300.7 becomes 255, 1.9 becomes 1 and -5
// becomes 0. A type without an encoder, "sp78" among them, gives none, and callers must check for
// that.
std::optional<std::vector<std::uint8_t>> SMCBridge::encodeDouble(double value,
                                                                 const std::string& dataType) {
    const std::string type = trimmingWhitespaceAndNewlines(dataType);
    if (type == "flt") {
        return FanKeyCodec::encodeRPM(value, FanKeyDataType::flt);
    }
    if (type == "fpe2") {
        return FanKeyCodec::encodeRPM(value, FanKeyDataType::fpe2);
    }
    if (type == "ui8") {
        return bigEndianBytes(limitedInteger(value, 255.0), 1);
    }
    if (type == "ui16") {
        return bigEndianBytes(limitedInteger(value, 65535.0), 2);
    }
    if (type == "ui32") {
        return bigEndianBytes(limitedInteger(value, 4294967295.0), 4);
    }
    return std::nullopt;
}

std::uint32_t SMCBridge::typeCode(const std::string& dataType) {
    // The first four characters, blank-padded to four, then the first four bytes.
    std::string text;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < dataType.size() && characters < 4; ++characters) {
        // A sequence cut short by the end of the text is taken only as far as the text goes.
        std::size_t length =
            std::min(sequenceLength(static_cast<std::uint8_t>(dataType[i])), dataType.size() - i);
        text.append(dataType, i, length);
        i += length;
    }
    for (; characters < 4; ++characters) {
        text.push_back(' ');
    }
    std::uint32_t code = 0;
    // Four bytes are sure to be there, since each character or blank added at least one. Example:
    // "flt" is padded to "flt " and gives 0x666C7420.
    for (std::size_t i = 0; i < 4; ++i) {
        code = (code << 8) | static_cast<std::uint8_t>(text[i]);
    }
    return code;
}

std::string SMCBridge::typeText(std::uint32_t code) {
    std::string text;
    // Starts at the most significant byte, the order typeCode reads. A byte of 0xE9 becomes the
    // two bytes 0xC3 0xA9.
    for (int shift = 24; shift >= 0; shift -= 8) {
        auto byte = static_cast<std::uint8_t>(code >> shift);
        // Each byte is the character of that code point, in UTF-8.
        if (byte < 0x80) {
            text.push_back(static_cast<char>(byte));
        } else {
            text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return text;
}

}  // namespace ordax
