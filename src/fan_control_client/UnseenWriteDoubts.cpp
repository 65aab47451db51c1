#include "fan_control_client/UnseenWriteDoubts.hpp"

#include <algorithm>

namespace ordax {

bool UnseenWriteDoubts::UnseenWrite::accountsFor(std::int64_t manualFan) const {
    if (manualFan == fan && (phase == Phase::sent || landing == Account::seen)) {
        return true;
    }
    return take == Account::seen && takenFan == manualFan;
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

void UnseenWriteDoubts::account(std::int64_t manualFan) {
    const auto first = [&](auto free, auto before) {
        UnseenWrite* found = nullptr;
        for (UnseenWrite& write : writes_) {
            if (write.phase == UnseenWrite::Phase::handedBack && free(write) &&
                (found == nullptr || before(write, *found))) {
                found = &write;
            }
        }
        return found;
    };
    const auto older = [](const UnseenWrite& a, const UnseenWrite& b) {
        return a.sentAt < b.sentAt;
    };
    // Its landing can account for its own fan only, its take for any: the landing goes first,
    // the oldest write's, as the machine carries the writes of a fan out in the order they were
    // sent.
    if (UnseenWrite* write = first(
            [&](const UnseenWrite& w) {
                return w.fan == manualFan && w.landing == UnseenWrite::Account::free;
            },
            older)) {
        write->landing = UnseenWrite::Account::seen;
        return;
    }
    // A take of a write no helper was asked to watch is one Ordax hands back itself; among them,
    // the oldest's, whose window ends first, leaves the later ones free for longest.
    const auto unwatchedThenOlder = [&](const UnseenWrite& a, const UnseenWrite& b) {
        if (a.watchedBy.has_value() != b.watchedBy.has_value()) {
            return !a.watchedBy.has_value();
        }
        return older(a, b);
    };
    if (UnseenWrite* write =
            first([](const UnseenWrite& w) { return w.take == UnseenWrite::Account::free; },
                  unwatchedThenOlder)) {
        write->take = UnseenWrite::Account::seen;
        write->takenFan = manualFan;
    }
}

void UnseenWriteDoubts::landed(const std::vector<FanLimits>& fans) {
    manualRead_.clear();
    for (const FanLimits& fan : fans) {
        if (!fan.supportsManual) {
            continue;
        }
        manualRead_.push_back(fan.fanID);
        // One manual fan is one landing or take until its hand-back, however often it is read.
        const bool accounted =
            std::any_of(writes_.begin(), writes_.end(),
                        [&](const UnseenWrite& write) { return write.accountsFor(fan.fanID); });
        if (!accounted) {
            account(fan.fanID);
        }
    }
}

void UnseenWriteDoubts::handedBack() {
    handBackUntoldSince_.reset();
    manualRead_.clear();
    const auto handBack = [](UnseenWrite::Account& account) {
        if (account == UnseenWrite::Account::seen) {
            account = UnseenWrite::Account::over;
        }
    };
    for (UnseenWrite& write : writes_) {
        handBack(write.landing);
        handBack(write.take);
        write.phase = UnseenWrite::Phase::handedBack;
    }
    std::erase_if(writes_, [](const UnseenWrite& write) { return write.over(); });
}

void UnseenWriteDoubts::ranOut(Instant now) {
    std::erase_if(writes_, [&](const UnseenWrite& write) { return now - write.sentAt >= window_; });
    if (handBackUntoldSince_ && now - *handBackUntoldSince_ >= window_) {
        handBackUntoldSince_.reset();
    }
}

bool UnseenWriteDoubts::mayStillLand(std::optional<Watcher> current) const {
    if (handBackUntold()) {
        return true;
    }
    return std::any_of(writes_.begin(), writes_.end(), [&](const UnseenWrite& write) {
        if (write.watchedBy && write.watchedBy == current) {
            return false;
        }
        return manualRead_.empty() ||
               std::any_of(manualRead_.begin(), manualRead_.end(),
                           [&](std::int64_t fan) { return write.accountsFor(fan); });
    });
}

}  // namespace ordax
