/*
 * Keeps the books on fan writes that got no answer, and decides which fans each may still leave
 * manual; it reads and writes no fan itself. fansLeftManualBy turns a write's key and bytes into
 * fan sets, and kept stores them as a record that goes from watched to lastLookOwed to waiting as
 * ranOut and handedBack are called, with landing tracked apart from that stage. The caller takes a
 * Due, resets fans, then reports the outcome through handedBack; if it does not report, the same
 * fans stay due.
 */
#include "fan_control_helper/LateWriteRecords.hpp"

#include <algorithm>
#include <cmath>

#include "telemetry_bridge/SMCBridge.hpp"

namespace ordax {

namespace {

// Goes with the 65535 clamp and the 0xFFFF fallback in maskOf: all three describe a 16-bit mask
// and have to change together.
constexpr std::int64_t kMaskBits = 16;

std::optional<double> numberOf(const std::string& key, const std::string& dataType,
                               const std::vector<std::uint8_t>& bytes) {
    return SMCBridge::decodeDouble(
        SMCKeyValue{key, dataType, static_cast<std::int64_t>(bytes.size()), bytes});
}

// The mask's bits; every bit when it cannot be read as a number.
std::uint32_t maskOf(const std::optional<double>& number) {
    const bool readable = number && std::isfinite(*number);
    // Clamped before the cast, since converting a negative or too large double to an unsigned
    // integer is undefined; 70000 becomes 65535, which is every fan.
    return readable ? static_cast<std::uint32_t>(std::clamp(*number, 0.0, 65535.0))
                    : std::uint32_t{0xFFFF};
}

std::set<std::int64_t> bitsOf(std::uint32_t mask) {
    std::set<std::int64_t> fans;
    for (std::int64_t bit = 0; bit < kMaskBits; ++bit) {
        if (((mask >> bit) & 1u) != 0) {
            fans.insert(bit);
        }
    }
    return fans;
}

}  // namespace

// Bits set now but not before are changes, bits set in both are carries, and cleared bits appear
// in neither. Writing 6 (fans 1 and 2) over 2 (fan 1) gives changes {2} and carries {1}. With no
// usable earlier mask every set bit is a change.
LateWriteFans fansLeftManualBy(const std::string& key, const std::string& dataType,
                               const std::vector<std::uint8_t>& bytes,
                               const std::optional<std::vector<std::uint8_t>>& before) {
    const auto number = numberOf(key, dataType, bytes);
    LateWriteFans fans;
    if (key == "FS! ") {
        const std::uint32_t mask = maskOf(number);
        // A mask read before that cannot be read as a number carried nothing we could tell.
        const std::optional<double> was = before ? numberOf(key, dataType, *before) : std::nullopt;
        const std::uint32_t set = was && std::isfinite(*was) ? maskOf(was) : 0u;
        fans.changes = bitsOf(mask & ~set);
        fans.carries = bitsOf(mask & set);
    } else if (key.size() == 4 && key[0] == 'F' && key[1] >= '0' && key[1] <= '9' &&
               key.ends_with("Md") && (!number || *number != 0)) {
        // A key such as F1Md names fan 1 by its digit. Zero leaves the fan automatic and yields
        // nothing, while bytes that cannot be decoded count as manual.
        fans.changes.insert(key[1] - '0');
    }
    return fans;
}

std::set<std::int64_t> LateWriteRecords::Due::fans() const {
    std::set<std::int64_t> all;
    for (const Part& part : parts) {
        all.insert(part.fans.begin(), part.fans.end());
    }
    return all;
}

std::vector<SMCWriteID> LateWriteRecords::Due::writes() const {
    std::vector<SMCWriteID> all;
    for (const Part& part : parts) {
        all.push_back(part.write);
    }
    return all;
}

std::set<std::int64_t> LateWriteRecords::Record::everyFan() const {
    std::set<std::int64_t> all = fans.changes;
    all.insert(fans.carries.begin(), fans.carries.end());
    return all;
}

// A fan in resetEarly is left out, which limits a watched record to one early reset per fan; a
// carried fan joins only once it has been seen automatic.
std::set<std::int64_t> LateWriteRecords::Record::dueWhileWatched() const {
    std::set<std::int64_t> due;
    for (std::int64_t fan : fans.changes) {
        if (!resetEarly.contains(fan)) {
            due.insert(fan);
        }
    }
    for (std::int64_t fan : carriedSeenAutomatic) {
        if (!resetEarly.contains(fan)) {
            due.insert(fan);
        }
    }
    return due;
}

void LateWriteRecords::kept(SMCWriteID write, LateWriteFans fans, Instant now) {
    Record record;
    record.id = ++lastRecord_;
    record.write = write;
    record.fans = std::move(fans);
    record.keptAt = now;
    // Appending keeps the records oldest first, an order that both handedBack and ranOut depend
    // on.
    records_.push_back(std::move(record));
}

void LateWriteRecords::read(const std::vector<FanLimits>& fans) {
    for (Record& record : records_) {
        for (const FanLimits& fan : fans) {
            if (!fan.supportsManual && record.fans.carries.contains(fan.fanID)) {
                // Only ever added to: the fan stays noted when it later reads manual, which is the
                // very case that makes it due.
                record.carriedSeenAutomatic.insert(fan.fanID);
            }
        }
    }
}

void LateWriteRecords::everyFanReset() {
    for (Record& record : records_) {
        record.carriedSeenAutomatic = record.fans.carries;
    }
}

bool LateWriteRecords::landed(SMCWriteID write) {
    auto found = std::find_if(records_.begin(), records_.end(), [write](const Record& record) {
        // An id of 0 matches no record, and a second notice of the same landing finds nothing and
        // returns false.
        return write != 0 && record.write == write && !record.landed;
    });
    if (found == records_.end()) {
        return false;
    }
    found->landed = true;
    return true;
}

void LateWriteRecords::handedBack(const Due& due, const std::set<std::int64_t>& reset) {
    std::set<std::int64_t> counted;
    std::set<std::uint64_t> ended;
    for (const Due::Part& part : due.parts) {
        auto record = std::find_if(records_.begin(), records_.end(),
                                   [&](const Record& each) { return each.id == part.record; });
        if (record == records_.end()) {
            continue;
        }
        for (std::int64_t fan : part.fans) {
            // The parts come oldest first: the first to name a reset fan is the one it counts
            // against.
            if (!reset.contains(fan) || !counted.insert(fan).second) {
                continue;
            }
            if (!record->landed && record->stage == Stage::watched) {
                record->resetEarly.insert(fan);
            }
        }
        // Reached even when no fan was reset: a landed record ends and a last look is over once
        // the fans were looked at, whether or not one needed resetting.
        if (record->landed) {
            ended.insert(record->id);
        } else if (record->stage == Stage::lastLookOwed) {
            record->stage = Stage::waiting;
        }
    }
    // The reset left each of those fans automatic: a record that carries one may set it again.
    for (Record& record : records_) {
        for (std::int64_t fan : reset) {
            if (record.fans.carries.contains(fan)) {
                record.carriedSeenAutomatic.insert(fan);
            }
        }
    }
    std::erase_if(records_, [&](const Record& record) { return ended.contains(record.id); });
}

void LateWriteRecords::ranOut(Instant now) {
    std::size_t waiting = 0;
    for (Record& record : records_) {
        // With a watch of 60 s, a record kept at 0 s is still watched at 59 s and owes its last
        // look from 60 s on.
        if (record.stage == Stage::watched && now - record.keptAt >= watch_) {
            record.stage = Stage::lastLookOwed;
        }
        waiting += record.stage == Stage::waiting && !record.landed ? 1 : 0;
    }
    // Oldest first: what is forgotten is the write least likely ever to be told of. A record
    // whose last look is still owed is never forgotten: that look is what hands its fans back.
    for (auto at = records_.begin(); waiting > kMaxRanOut && at != records_.end();) {
        if (at->stage == Stage::waiting && !at->landed) {
            at = records_.erase(at);
            --waiting;
        } else {
            ++at;
        }
    }
}

// Finds the write only after landed() has marked it. Carried fans are included because a landing
// mask sets all of its bits, not just the new ones.
LateWriteRecords::Due LateWriteRecords::dueAtLanding(SMCWriteID write) const {
    Due due;
    for (const Record& record : records_) {
        if (record.landed && record.write == write) {
            due.parts.push_back({record.id, record.write, record.everyFan()});
        }
    }
    return due;
}

// A record gets its part even when it names no fan, since handedBack can end or move on only
// records that have one.
LateWriteRecords::Due LateWriteRecords::dueAtTick() const {
    Due due;
    for (const Record& record : records_) {
        if (record.landed || record.stage == Stage::lastLookOwed) {
            due.parts.push_back({record.id, record.write, record.everyFan()});
        } else if (record.stage == Stage::watched) {
            due.parts.push_back({record.id, record.write, record.dueWhileWatched()});
        }
    }
    return due;
}

// Lets a tick skip reading the fans when only waiting records remain. A watched record counts even
// with nothing due, because read() must get the chance to see its carried fans turn automatic.
bool LateWriteRecords::anyToLookAt() const {
    return std::any_of(records_.begin(), records_.end(), [](const Record& record) {
        return record.landed || record.stage != Stage::waiting;
    });
}

}  // namespace ordax
