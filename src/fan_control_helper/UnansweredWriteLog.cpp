/*
 * Pairs reads with writes on their way to the wrapped store: a read leaves its bytes in a map, the
 * next write to that key takes them out, and a write that ends unanswered is noted with them until
 * the notes are taken.
 */
#include "fan_control_helper/UnansweredWriteLog.hpp"

#include <utility>

#include "telemetry_bridge/SMCBridge.hpp"

namespace ordax {

UnansweredWriteLog::UnansweredWriteLog(std::shared_ptr<SMCKeyValueAccess> store)
    : store_(std::move(store)) {}

SMCKeyValue UnansweredWriteLog::readKey(const std::string& key) {
    SMCKeyValue value = store_->readKey(key);
    read_[key] = value.bytes;
    return value;
}

void UnansweredWriteLog::writeKey(const std::string& key, const std::string& dataType,
                                  const std::vector<std::uint8_t>& bytes) {
    std::optional<std::vector<std::uint8_t>> before;
    if (auto found = read_.find(key); found != read_.end()) {
        // Taken out before the write is tried, so a second write with no read between has no
        // earlier bytes, whatever became of the first.
        before = std::move(found->second);
        read_.erase(found);
    }
    try {
        store_->writeKey(key, dataType, bytes);
    } catch (const SMCBridgeError& error) {
        if (error.writeUnanswered()) {
            noted_.push_back(Write{error.write(), key, dataType, bytes, std::move(before)});
        }
        throw;
    }
}

std::int64_t UnansweredWriteLog::keyCount() {
    return store_->keyCount();
}

std::string UnansweredWriteLog::key(std::int64_t index) {
    return store_->key(index);
}

void UnansweredWriteLog::setLateWriteHandler(LateWriteHandler handler) {
    store_->setLateWriteHandler(std::move(handler));
}

std::vector<UnansweredWriteLog::Write> UnansweredWriteLog::take() {
    return std::exchange(noted_, {});
}

}  // namespace ordax
