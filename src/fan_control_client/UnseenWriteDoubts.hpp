#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "shared/Clock.hpp"
#include "shared/FanLimits.hpp"

namespace ordax {

// The writes of Ordax's that take a fan and whose fate went unseen: no reply came, the connection
// ended while they waited, or the helper answered that the machine left them unanswered. The
// machine may carry each out yet, after whatever hand-back comes next, and it carries them out one
// at a time, so each is kept as itself: it may land for its own window from when it was sent, and
// ends on its own evidence (its own fan read manual after a hand-back answered since it went out,
// then handed back again) or when that window runs out. One landing seen says nothing of another.
//
// Beside them, a hand-back another side made in the helper's place: until the helper is told of
// it, it counts the fans as ours and leaves a late write of ours that lands to us.
class UnseenWriteDoubts {
  public:
    // Names the connection of a helper that watches a write: one that answered that the machine
    // left the write unanswered hands it back itself when it lands, for as long as it is reached
    // on that connection.
    using Watcher = std::uint64_t;

    struct UnseenWrite {
        enum class Phase {
            // No hand-back answered since it went out: a manual fan may be from before it.
            sent,
            // A hand-back was answered since: its fan read manual is this write landing.
            handedBack,
            // Seen to land: over once the next hand-back is answered.
            landed,
        };
        Instant sentAt{};
        std::int64_t fan = 0;
        std::optional<Watcher> watchedBy;
        Phase phase = Phase::sent;

        bool operator==(const UnseenWrite&) const = default;
    };

    explicit UnseenWriteDoubts(Seconds lateWriteWindow) : window_(lateWriteWindow) {}

    // A write that takes `fan` went through: the fans are ours again, so a hand-back made
    // elsewhere is out of date, and that fan read manual from here on says nothing of an earlier
    // write of it.
    void kept(std::int64_t fan);
    // A write that takes `fan`, sent at `sentAt`, went unseen. `watchedBy`: the connection of the
    // helper that watches it, if any.
    void doubted(Instant sentAt, std::int64_t fan, std::optional<Watcher> watchedBy);
    // A read found the fans so: a fan read manual is the landing of the oldest write of it handed
    // back since it went out, unless a write of it seen to land already accounts for it.
    void landed(const std::vector<FanLimits>& fans);
    // A hand-back was answered, a hand-back made elsewhere told with it: the writes seen to land
    // are over, and every other one may land after it.
    void handedBack();
    // What was sent or made at least a window before `now` is no longer waited for.
    void ranOut(Instant now);

    // The local side handed the fans back in the helper's place at `at`.
    void handBackMadeElsewhere(Instant at) { handBackUntoldSince_ = at; }
    // The helper heard of it, even with a failure of its own: its own retries take over.
    void handBackTold() { handBackUntoldSince_.reset(); }
    bool handBackUntold() const { return handBackUntoldSince_.has_value(); }

    // Whether something of ours may still land that no helper watches for us, `current` being
    // the connection in use: a write in doubt, or a hand-back the helper was not told of.
    bool mayStillLand(std::optional<Watcher> current) const;
    const std::vector<UnseenWrite>& writes() const { return writes_; }

    bool operator==(const UnseenWriteDoubts&) const = default;

  private:
    // A write of Ordax's went out that takes `fan` again: until the next hand-back, that fan read
    // manual may be its doing.
    void takenAgain(std::int64_t fan);

    Seconds window_;
    std::vector<UnseenWrite> writes_;
    std::optional<Instant> handBackUntoldSince_;
};

}  // namespace ordax
