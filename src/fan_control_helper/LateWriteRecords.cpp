#include "fan_control_helper/LateWriteRecords.hpp"

#include <algorithm>
#include <cmath>

#include "telemetry_bridge/SMCBridge.hpp"

namespace ordax {

namespace {

constexpr std::int64_t kMaskBits = 16;

}  // namespace

std::set<std::int64_t> fansLeftManualBy(const std::string& key, const std::string& dataType,
                                        const std::vector<std::uint8_t>& bytes) {
    const auto number = SMCBridge::decodeDouble(
        SMCKeyValue{key, dataType, static_cast<std::int64_t>(bytes.size()), bytes});
    std::set<std::int64_t> fans;
    if (key == "FS! ") {
        const bool readable = number && std::isfinite(*number);
        const auto mask = readable ? static_cast<std::uint32_t>(std::clamp(*number, 0.0, 65535.0))
                                   : std::uint32_t{0xFFFF};
        for (std::int64_t bit = 0; bit < kMaskBits; ++bit) {
            if (((mask >> bit) & 1u) != 0) {
                fans.insert(bit);
            }
        }
    } else if (key.size() == 4 && key[0] == 'F' && key[1] >= '0' && key[1] <= '9' &&
               key.ends_with("Md") && (!number || *number != 0)) {
        fans.insert(key[1] - '0');
    }
    return fans;
}

void LateWriteRecords::kept(SMCWriteID write, std::set<std::int64_t> fans, Instant now) {
    records_.push_back(Record{write, std::move(fans), now, true, false});
}

bool LateWriteRecords::landed(SMCWriteID write) {
    auto found = std::find_if(records_.begin(), records_.end(), [write](const Record& record) {
        return write != 0 && record.write == write && !record.landed;
    });
    if (found == records_.end()) {
        return false;
    }
    found->landed = true;
    return true;
}

void LateWriteRecords::handedBack(const std::vector<SMCWriteID>& writes) {
    std::erase_if(records_, [&](const Record& record) {
        return record.landed &&
               std::find(writes.begin(), writes.end(), record.write) != writes.end();
    });
}

void LateWriteRecords::ranOut(Instant now) {
    std::size_t waiting = 0;
    for (Record& record : records_) {
        if (now - record.keptAt >= watch_) {
            record.watched = false;
        }
        waiting += !record.watched && !record.landed ? 1 : 0;
    }
    // Oldest first: what is forgotten is the write least likely ever to be told of.
    for (auto at = records_.begin(); waiting > kMaxRanOut && at != records_.end();) {
        if (!at->watched && !at->landed) {
            at = records_.erase(at);
            --waiting;
        } else {
            ++at;
        }
    }
}

LateWriteRecords::Due LateWriteRecords::dueAtLanding(SMCWriteID write) const {
    Due due;
    for (const Record& record : records_) {
        if (record.landed && record.write == write) {
            due.fans.insert(record.fans.begin(), record.fans.end());
            due.writes.push_back(record.write);
        }
    }
    return due;
}

LateWriteRecords::Due LateWriteRecords::dueAtTick() const {
    Due due;
    for (const Record& record : records_) {
        if (record.watched || record.landed) {
            due.fans.insert(record.fans.begin(), record.fans.end());
            due.writes.push_back(record.write);
        }
    }
    return due;
}

}  // namespace ordax
