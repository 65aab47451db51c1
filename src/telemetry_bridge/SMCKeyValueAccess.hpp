#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ordax {

// One SMC key as read.
struct SMCKeyValue {
    std::string key;
    // The type code's four characters exactly as the SMC gave them, blanks
    // (and zero bytes) included.
    std::string dataType;
    std::int64_t dataSize = 0;
    // The first dataSize value bytes, at most 32.
    std::vector<std::uint8_t> bytes;

    bool operator==(const SMCKeyValue&) const = default;
};

// What a store calls a write it gave up on, so that its landing can be told apart from that of
// any other write, of the same key too: never 0, never given twice in the process.
using SMCWriteID = std::uint64_t;

// A store of SMC keys. The fan service works over any of them; the SMC bridge
// is the real one. Every operation may throw.
class SMCKeyValueAccess {
  public:
    virtual ~SMCKeyValueAccess() = default;
    virtual SMCKeyValue readKey(const std::string& key) = 0;
    virtual void writeKey(const std::string& key, const std::string& dataType,
                          const std::vector<std::uint8_t>& bytes) = 0;
    virtual std::int64_t keyCount() = 0;
    virtual std::string key(std::int64_t index) = 0;

    // Told when a write this store gave up on (SMCBridgeError::writeUnanswered: the machine kept
    // it past the link's limit) has been carried out after all, with the identity the failure
    // gave it (SMCBridgeError::write). Called on a thread of the store's own, never from inside
    // one of its operations, so the handler may call the store. A store that cannot learn of it
    // never calls; the default is such a store.
    using LateWriteHandler = std::function<void(SMCWriteID write)>;
    virtual void setLateWriteHandler(LateWriteHandler handler) { (void)handler; }
};

}  // namespace ordax
