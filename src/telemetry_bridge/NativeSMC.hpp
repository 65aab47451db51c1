#pragma once

#include <cstdint>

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
// equal to the key's own size (a write never changes a key's size).
ordax_io_return_t ordax_smc_write_key(const char* key, std::uint32_t dataType,
                                      std::uint32_t dataSize, const std::uint8_t* bytes);

// The number of keys the SMC knows ("#KEY").
ordax_io_return_t ordax_smc_get_key_count(std::uint32_t* count);

// The key at an index: four characters and a terminating zero.
ordax_io_return_t ordax_smc_get_key_at_index(std::uint32_t index, char key5[5]);
