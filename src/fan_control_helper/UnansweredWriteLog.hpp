#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telemetry_bridge/SMCKeyValueAccess.hpp"

namespace ordax {

// An SMC store that passes every operation on to another and notes each write the link gave up on
// (SMCBridgeError::writeUnanswered), with what that key read just before, so that whoever writes
// through it learns of every such write of an operation, not only of the failure the operation
// reports. Not serialised: its user
// serialises its own use, and takes the notes within the same turn.
class UnansweredWriteLog final : public SMCKeyValueAccess {
  public:
    struct Write {
        SMCWriteID write = 0;
        std::string key;
        std::string dataType;
        std::vector<std::uint8_t> bytes;
        // What the same key read just before the write, when it was read: a whole-mask write
        // carries what it read along.
        std::optional<std::vector<std::uint8_t>> before;
    };

    explicit UnansweredWriteLog(std::shared_ptr<SMCKeyValueAccess> store);

    SMCKeyValue readKey(const std::string& key) override;
    void writeKey(const std::string& key, const std::string& dataType,
                  const std::vector<std::uint8_t>& bytes) override;
    std::int64_t keyCount() override;
    std::string key(std::int64_t index) override;
    void setLateWriteHandler(LateWriteHandler handler) override;

    // The writes noted since the last call, oldest first.
    std::vector<Write> take();

  private:
    const std::shared_ptr<SMCKeyValueAccess> store_;
    std::vector<Write> noted_;
    // The last value each key read since it was last written.
    std::map<std::string, std::vector<std::uint8_t>> read_;
};

}  // namespace ordax
