/*
 * Reads, writes and enumerates SMC keys by exchanging fixed 80-byte blocks with a user client. The
 * exported functions that exchange blocks take one process-wide lock, open the connection on first
 * need and work through helpers that expect the lock to be held. A read asks for the key's size
 * and type and then for its value; a write does such a read first, to check the size before it
 * sends the new value. Answers to writes that arrive late go to a handler kept under a lock of its
 * own.
 */
#include "telemetry_bridge/NativeSMC.hpp"

#include <cstring>
#include <mutex>
#include <span>

#include "platform/iokit/IOKit.hpp"

namespace {

using namespace ordax::platform;

// The SMC parameter block exchanged with structure method 2, 80 bytes each way.
constexpr std::uint32_t kSMCStructMethod = 2;
constexpr std::size_t kBlockSize = 80;
constexpr std::size_t kKeyOffset = 0;
constexpr std::size_t kDataSizeOffset = 28;
constexpr std::size_t kDataTypeOffset = 32;
constexpr std::size_t kCommandOffset = 42;
constexpr std::size_t kData32Offset = 44;
constexpr std::size_t kBytesOffset = 48;
constexpr std::size_t kValueBytes = 32;

constexpr std::uint8_t kCommandReadValue = 5;
constexpr std::uint8_t kCommandWriteValue = 6;
constexpr std::uint8_t kCommandKeyAtIndex = 8;
constexpr std::uint8_t kCommandKeyInfo = 9;

struct Block {
    std::uint8_t bytes[kBlockSize];
};

// One connection and one lock for the whole process; every function below
// holds the lock for its whole exchange, so calls of different threads never
// interleave on the connection.
io_connect_t g_conn = 0;
// Not recursive: code that already holds it must call the _locked helpers, since an exported
// function would try to lock it a second time.
std::mutex g_lock;

// Who hears of late writes. Never destroyed: a late answer may come while the process exits.
struct LateWrites {
    std::mutex lock;
    ordax_smc_late_write_handler handler;
};

LateWrites& lateWrites() {
    static LateWrites* late = new LateWrites;
    return *late;
}

// What the user client reports of a call answered late: only a write is news here.
void reportLateWrite(std::uint64_t write, std::uint32_t selector,
                     std::span<const std::uint8_t> input, ordax_io_return_t status,
                     std::span<const std::uint8_t>) {
    if (selector != kSMCStructMethod || input.size() != kBlockSize ||
        input[kCommandOffset] != kCommandWriteValue) {
        return;
    }
    std::uint32_t code = 0;
    std::memcpy(&code, input.data() + kKeyOffset, sizeof code);  // native order
    // Undoes keyCode(): 0x234B4559 becomes the characters 0x23, 0x4B, 0x45 and 0x59, which is
    // "#KEY", plus a terminating zero.
    const char key[5] = {static_cast<char>(code >> 24), static_cast<char>(code >> 16),
                         static_cast<char>(code >> 8), static_cast<char>(code), 0};
    ordax_smc_late_write_handler told;
    {
        // The handler is copied out and called with the lock released, so it may set a new handler
        // without deadlock. One replaced in that moment can still get this last call.
        std::lock_guard guard(lateWrites().lock);
        told = lateWrites().handler;
    }
    if (told) {
        told(key, write, status);
    }
}

void putU32(Block& block, std::size_t offset, std::uint32_t value) {
    std::memcpy(block.bytes + offset, &value, sizeof value);  // native order
}

std::uint32_t getU32(const Block& block, std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, block.bytes + offset, sizeof value);
    return value;
}

// The key's four characters, first character most significant.
std::uint32_t keyCode(const char* key) {
    // The casts through uint8_t keep a character above 127 from being sign-extended over the
    // others. "#KEY" gives 0x234B4559.
    return (std::uint32_t{static_cast<std::uint8_t>(key[0])} << 24) |
           (std::uint32_t{static_cast<std::uint8_t>(key[1])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(key[2])} << 8) |
           std::uint32_t{static_cast<std::uint8_t>(key[3])};
}

// strnlen looks at four bytes at most, so a key needs no terminator. A longer text passes too, but
// keyCode() uses just its first four characters.
bool keyUsable(const char* key) {
    return key != nullptr && ::strnlen(key, 4) >= 4;
}

// The caller must hold g_lock. A g_conn of 0 means closed, so a repeated call returns at once
// while a connection exists.
ordax_io_return_t ordax_smc_open_locked() {
    if (g_conn != 0) {
        return kIOReturnSuccess;
    }
    mach_port_t mainPort = 0;
    if (IOReturn status = IOMainPort(0, &mainPort); status != kIOReturnSuccess) {
        return status;
    }
    MatchingDictionary* matching = IOServiceMatching("AppleSMC");
    if (matching == nullptr) {
        return kIOReturnNoResources;
    }
    io_iterator_t iterator = 0;
    if (IOReturn status = IOServiceGetMatchingServices(mainPort, matching, &iterator);
        status != kIOReturnSuccess) {
        return status;
    }
    io_service_t service = IOIteratorNext(iterator);
    IOObjectRelease(iterator);
    if (service == 0) {
        return kIOReturnNoDevice;
    }
    IOReturn status = IOServiceOpen(service, mach_task_self(), 0, &g_conn);
    IOObjectRelease(service);
    if (status != kIOReturnSuccess) {
        // Puts back the closed mark whatever the failed open wrote, so the next call tries again
        // instead of using a bad handle.
        g_conn = 0;
        return status;
    }
    IOConnectSetLateReplyHandler(g_conn, reportLateWrite);
    return status;
}

ordax_io_return_t callLocked(const Block& input, Block& output,
                             std::uint64_t* unanswered = nullptr) {
    std::size_t outputSize = kBlockSize;
    return IOConnectCallStructMethod(g_conn, kSMCStructMethod, input.bytes, kBlockSize,
                                     output.bytes, &outputSize, unanswered);
}

// Two exchanges: the first yields size and type, and the second sends that size along to fetch the
// value. The outputs are written only after both succeed, so on failure the caller's variables are
// untouched; a null output is skipped.
ordax_io_return_t ordax_smc_read_key_locked(const char* key, std::uint32_t* dataType,
                                            std::uint32_t* dataSize, std::uint8_t* bytes32) {
    if (!keyUsable(key)) {
        return kIOReturnBadArgument;
    }
    if (IOReturn status = ordax_smc_open_locked(); status != kIOReturnSuccess) {
        return status;
    }
    Block input{};
    Block info{};
    putU32(input, kKeyOffset, keyCode(key));
    input.bytes[kCommandOffset] = kCommandKeyInfo;
    if (IOReturn status = callLocked(input, info); status != kIOReturnSuccess) {
        return status;
    }
    std::uint32_t size = getU32(info, kDataSizeOffset);
    std::uint32_t type = getU32(info, kDataTypeOffset);

    input = Block{};
    Block value{};
    putU32(input, kKeyOffset, keyCode(key));
    putU32(input, kDataSizeOffset, size);
    input.bytes[kCommandOffset] = kCommandReadValue;
    if (IOReturn status = callLocked(input, value); status != kIOReturnSuccess) {
        return status;
    }
    if (dataType != nullptr) {
        *dataType = type;
    }
    if (dataSize != nullptr) {
        *dataSize = size;
    }
    if (bytes32 != nullptr) {
        // Copies all 32 bytes whatever the key's size, so the buffer must have room for them;
        // dataSize tells how many belong to the value.
        std::memcpy(bytes32, value.bytes + kBytesOffset, kValueBytes);
    }
    return kIOReturnSuccess;
}

}  // namespace

ordax_io_return_t ordax_smc_ensure_open() {
    std::lock_guard guard(g_lock);
    return ordax_smc_open_locked();
}

void ordax_smc_close() {
    std::lock_guard guard(g_lock);
    if (g_conn != 0) {
        IOServiceClose(g_conn);
        g_conn = 0;
    }
}

ordax_io_return_t ordax_smc_read_key(const char* key, std::uint32_t* dataType,
                                     std::uint32_t* dataSize, std::uint8_t* bytes32) {
    std::lock_guard guard(g_lock);
    return ordax_smc_read_key_locked(key, dataType, dataSize, bytes32);
}

ordax_io_return_t ordax_smc_write_key(const char* key, std::uint32_t dataType,
                                      std::uint32_t dataSize, const std::uint8_t* bytes,
                                      std::uint64_t* unanswered) {
    if (unanswered != nullptr) {
        *unanswered = 0;
    }
    // More than 32 bytes would run over the end of the block, since 48 + 32 = 80.
    if (key == nullptr || bytes == nullptr || dataSize > kValueBytes || !keyUsable(key)) {
        return kIOReturnBadArgument;
    }
    std::lock_guard guard(g_lock);
    if (IOReturn status = ordax_smc_open_locked(); status != kIOReturnSuccess) {
        return status;
    }
    std::uint32_t ownType = 0;
    std::uint32_t ownSize = 0;
    // A key that cannot be read is not written. The read passes no unanswered pointer, so the
    // caller's number stays 0 unless the write itself is sent.
    if (IOReturn status = ordax_smc_read_key_locked(key, &ownType, &ownSize, nullptr);
        status != kIOReturnSuccess) {
        return status;
    }
    // Sizes must agree exactly: two bytes for a four-byte key are refused before the write goes
    // out.
    if (ownSize != dataSize) {
        return kIOReturnBadArgument;
    }
    Block input{};
    Block output{};
    putU32(input, kKeyOffset, keyCode(key));
    putU32(input, kDataSizeOffset, dataSize);
    // A dataType of 0 asks for the type the SMC itself reported.
    putU32(input, kDataTypeOffset, dataType != 0 ? dataType : ownType);
    input.bytes[kCommandOffset] = kCommandWriteValue;
    std::memcpy(input.bytes + kBytesOffset, bytes, dataSize);
    return callLocked(input, output, unanswered);
}

ordax_io_return_t ordax_smc_get_key_count(std::uint32_t* count) {
    if (count == nullptr) {
        return kIOReturnBadArgument;
    }
    std::lock_guard guard(g_lock);
    std::uint32_t size = 0;
    std::uint8_t bytes[kValueBytes];
    if (IOReturn status = ordax_smc_read_key_locked("#KEY", nullptr, &size, bytes);
        status != kIOReturnSuccess) {
        return status;
    }
    // Fewer than four bytes cannot hold the count. Bytes 0, 0, 1, 44 give 256 + 44 = 300.
    if (size < 4) {
        return kIOReturnBadArgument;
    }
    // The SMC keeps this count most significant byte first, whatever the machine's order.
    *count = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
             (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    return kIOReturnSuccess;
}

ordax_io_return_t ordax_smc_get_key_at_index(std::uint32_t index, char key5[5]) {
    if (key5 == nullptr) {
        return kIOReturnBadArgument;
    }
    std::lock_guard guard(g_lock);
    if (IOReturn status = ordax_smc_open_locked(); status != kIOReturnSuccess) {
        return status;
    }
    Block input{};
    Block output{};
    // The index travels in its own field and the key field stays zero; the answer brings the key
    // back in the key field, packed as keyCode() packs it.
    putU32(input, kData32Offset, index);
    input.bytes[kCommandOffset] = kCommandKeyAtIndex;
    if (IOReturn status = callLocked(input, output); status != kIOReturnSuccess) {
        return status;
    }
    std::uint32_t found = getU32(output, kKeyOffset);
    key5[0] = static_cast<char>(found >> 24);
    key5[1] = static_cast<char>(found >> 16);
    key5[2] = static_cast<char>(found >> 8);
    key5[3] = static_cast<char>(found);
    key5[4] = 0;
    return kIOReturnSuccess;
}

// Replaces the handler set before; an empty one turns the reports off, as reportLateWrite() tests
// it first.
void ordax_smc_set_late_write_handler(ordax_smc_late_write_handler handler) {
    std::lock_guard guard(lateWrites().lock);
    lateWrites().handler = std::move(handler);
}
