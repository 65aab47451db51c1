#pragma once

#include <cstdint>
#include <functional>

// The process's one connection to the SMC user client, and the six calls made
// on it. Every call answers an IOReturn (0 success); on failure no output is
// written. All SMC exchanges of the process are serialised behind one lock, so
// the caller must not be inside another of these calls.
using ordax_io_return_t = std::int32_t;

// Opens the connection when it is closed.
ordax_io_return_t ordax_smc_ensure_open();

// Closes the connection when open; the next call opens a new one.
void ordax_smc_close();

// Reads one key: its type code and size (either output may be null) and all 32
// value bytes of the reply (may be null). The key is the first four bytes of a
// zero-terminated text.
ordax_io_return_t ordax_smc_read_key(const char* key, std::uint32_t* dataType,
                                     std::uint32_t* dataSize, std::uint8_t* bytes32);

// Writes one key: type code 0 means the key's own type; size at most 32 and
// equal to the key's own size (a write never changes a key's size). When the
// write fails with kIOReturnNotResponding and its late answer will be told,
// `*unanswered` (when given) is set to the number the late-write handler will be
// told it by; otherwise to 0.
ordax_io_return_t ordax_smc_write_key(const char* key, std::uint32_t dataType,
                                      std::uint32_t dataSize, const std::uint8_t* bytes,
                                      std::uint64_t* unanswered = nullptr);

// The number of keys the SMC knows ("#KEY").
ordax_io_return_t ordax_smc_get_key_count(std::uint32_t* count);

// The key at an index: four characters and a terminating zero.
ordax_io_return_t ordax_smc_get_key_at_index(std::uint32_t index, char key5[5]);

// Told when a write that failed with kIOReturnNotResponding (the SMC kept it past the link's
// limit) has been answered after all: the key it wrote (four characters and a zero, valid only
// during the call), the write's number (see ordax_smc_write_key) and the SMC's answer (0: carried
// out). Only writes are reported. Called on a
// thread of the platform's own, never from inside one of these calls, so it may make them. The
// connection is the process's one and so is the handler: setting one replaces the last, and an
// empty one ends the news.
using ordax_smc_late_write_handler =
    std::function<void(const char* key, std::uint64_t write, ordax_io_return_t status)>;
void ordax_smc_set_late_write_handler(ordax_smc_late_write_handler handler);
