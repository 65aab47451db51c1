#include "fan_control_client/UnseenWriteDoubts.hpp"

#include <algorithm>

namespace ordax {

void UnseenWriteDoubts::takenAgain(std::int64_t fan) {
    for (UnseenWrite& write : writes_) {
        if (write.fan == fan && write.phase == UnseenWrite::Phase::handedBack) {
            write.phase = UnseenWrite::Phase::sent;
        }
    }
}

void UnseenWriteDoubts::kept(std::int64_t fan) {
    handBackUntoldSince_.reset();
    takenAgain(fan);
}

void UnseenWriteDoubts::doubted(Instant sentAt, std::int64_t fan,
                                std::optional<Watcher> watchedBy) {
    // Its fan read manual may be this write landing as well as an earlier one of it.
    takenAgain(fan);
    writes_.push_back({sentAt, fan, watchedBy, UnseenWrite::Phase::sent});
}

void UnseenWriteDoubts::landed(const std::vector<FanLimits>& fans) {
    for (const FanLimits& fan : fans) {
        if (!fan.supportsManual) {
            continue;
        }
        const auto ofFan = [&](UnseenWrite::Phase phase) {
            return [&fan, phase](const UnseenWrite& write) {
                return write.fan == fan.fanID && write.phase == phase;
            };
        };
        // One manual fan is one landing, until its hand-back: the machine carries the writes of a
        // fan out oldest first, and a later one shows only once that fan was handed back again.
        if (std::any_of(writes_.begin(), writes_.end(), ofFan(UnseenWrite::Phase::landed))) {
            continue;
        }
        UnseenWrite* oldest = nullptr;
        for (UnseenWrite& write : writes_) {
            if (ofFan(UnseenWrite::Phase::handedBack)(write) &&
                (oldest == nullptr || write.sentAt < oldest->sentAt)) {
                oldest = &write;
            }
        }
        if (oldest != nullptr) {
            oldest->phase = UnseenWrite::Phase::landed;
        }
    }
}

void UnseenWriteDoubts::handedBack() {
    handBackUntoldSince_.reset();
    std::erase_if(writes_, [](const UnseenWrite& write) {
        return write.phase == UnseenWrite::Phase::landed;
    });
    for (UnseenWrite& write : writes_) {
        write.phase = UnseenWrite::Phase::handedBack;
    }
}

void UnseenWriteDoubts::ranOut(Instant now) {
    std::erase_if(writes_, [&](const UnseenWrite& write) { return now - write.sentAt >= window_; });
    if (handBackUntoldSince_ && now - *handBackUntoldSince_ >= window_) {
        handBackUntoldSince_.reset();
    }
}

bool UnseenWriteDoubts::mayStillLand(std::optional<Watcher> current) const {
    const bool unwatched = std::any_of(
        writes_.begin(), writes_.end(),
        [&](const UnseenWrite& write) { return !write.watchedBy || write.watchedBy != current; });
    return unwatched || handBackUntold();
}

}  // namespace ordax
