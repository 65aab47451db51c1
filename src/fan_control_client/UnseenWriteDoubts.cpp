#include "fan_control_client/UnseenWriteDoubts.hpp"

#include <algorithm>

namespace ordax {

bool UnseenWriteDoubts::UnseenWrite::accountsFor(std::int64_t manualFan) const {
    return owesHandBackFor(manualFan) || (manualFan == fan && early == Reset::seenByWatcher);
}

bool UnseenWriteDoubts::UnseenWrite::owesHandBackFor(std::int64_t manualFan) const {
    if (lastLook == Reset::seen) {
        return true;
    }
    return manualFan == fan && ((phase == Phase::sent && !windowEnded) || early == Reset::seen);
}

void UnseenWriteDoubts::takenAgain(std::int64_t fan) {
    for (UnseenWrite& write : writes_) {
        if (write.fan == fan) {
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
    writes_.push_back({sentAt, fan, watchedBy});
}

void UnseenWriteDoubts::account(std::int64_t manualFan, std::optional<Watcher> current) {
    UnseenWrite* oldest = nullptr;
    for (UnseenWrite& write : writes_) {
        // A helper that watched the write and is no longer reached may have made its early reset
        // before any reading of ours found the fan manual: the write keeps only its last look.
        const bool watcherLost = write.watchedBy.has_value() && !write.watchedOn(current);
        if (write.fan == manualFan && write.phase == UnseenWrite::Phase::handedBack &&
            !write.windowEnded && !watcherLost && write.early == UnseenWrite::Reset::free &&
            (oldest == nullptr || write.sentAt < oldest->sentAt)) {
            oldest = &write;
        }
    }
    if (oldest != nullptr) {
        oldest->early = oldest->watchedOn(current) ? UnseenWrite::Reset::seenByWatcher
                                                   : UnseenWrite::Reset::seen;
    }
}

void UnseenWriteDoubts::landed(const std::vector<FanLimits>& fans, std::optional<Watcher> current) {
    manualRead_.clear();
    for (const FanLimits& fan : fans) {
        if (fan.supportsManual) {
            manualRead_.push_back(fan.fanID);
        }
    }
    // The last look: a write that can no longer land hands back whatever reads manual once, and
    // one that finds every fan automatic is over.
    for (UnseenWrite& write : writes_) {
        if (write.windowEnded && write.lastLook == UnseenWrite::Reset::free) {
            write.lastLook =
                manualRead_.empty() ? UnseenWrite::Reset::spent : UnseenWrite::Reset::seen;
        }
    }
    std::erase_if(writes_, [](const UnseenWrite& write) {
        return write.lastLook == UnseenWrite::Reset::spent;
    });
    // One manual fan is accounted for once until its hand-back, however often it is read.
    for (std::int64_t manualFan : manualRead_) {
        const bool accounted =
            std::any_of(writes_.begin(), writes_.end(),
                        [&](const UnseenWrite& write) { return write.accountsFor(manualFan); });
        if (!accounted) {
            account(manualFan, current);
        }
    }
}

void UnseenWriteDoubts::handedBack() {
    handBackUntoldSince_.reset();
    manualRead_.clear();
    // A hand-back after a write's window has ended is all its last look would have made.
    std::erase_if(writes_, [](const UnseenWrite& write) { return write.windowEnded; });
    for (UnseenWrite& write : writes_) {
        if (write.early == UnseenWrite::Reset::seen ||
            write.early == UnseenWrite::Reset::seenByWatcher) {
            write.early = UnseenWrite::Reset::spent;
        }
        write.phase = UnseenWrite::Phase::handedBack;
    }
}

void UnseenWriteDoubts::ranOut(Instant now, std::optional<Watcher> current) {
    std::erase_if(writes_, [&](const UnseenWrite& write) {
        return now - write.sentAt >= window_ && write.watchedOn(current);
    });
    for (UnseenWrite& write : writes_) {
        if (now - write.sentAt >= window_) {
            write.windowEnded = true;
        }
    }
    if (handBackUntoldSince_ && now - *handBackUntoldSince_ >= window_) {
        handBackUntoldSince_.reset();
    }
}

bool UnseenWriteDoubts::mayStillLand(std::optional<Watcher> current) const {
    if (handBackUntold()) {
        return true;
    }
    return std::any_of(writes_.begin(), writes_.end(), [&](const UnseenWrite& write) {
        if (write.watchedOn(current)) {
            return false;
        }
        if (manualRead_.empty()) {
            return !write.windowEnded;
        }
        return std::any_of(manualRead_.begin(), manualRead_.end(),
                           [&](std::int64_t fan) { return write.owesHandBackFor(fan); });
    });
}

}  // namespace ordax
