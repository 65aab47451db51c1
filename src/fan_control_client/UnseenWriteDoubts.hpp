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
// at a time, so each is kept as itself, for its own window from when it was sent.
//
// Once a hand-back was answered since a write went out, a fan read manual is either that write
// landing or another program taking a fan, and the two look alike. So each write may account for
// two things: its landing (its own fan read manual) and one take by another program (any fan read
// manual), in either order. A manual reading of its own fan uses whichever is still free, the
// landing first; a manual reading of another fan can only be the take. A fan read manual is
// accounted for once until the next hand-back, by the oldest write that can. A write ends when
// both were seen and handed back, or when its window runs out. Before any hand-back since it went
// out, its own fan read manual may be the write or what came before it, and uses neither.
//
// A reading is Ordax's to hand back because of these writes only while one of its manual fans is
// accounted for by one of them: a fan another program keeps manual is reset at most once for
// each write, however often it is read so.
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
            // A hand-back was answered since: a manual fan may be this write or a take.
            handedBack,
        };
        // What a write may account for: free, seen on a reading and owed its hand-back, or over.
        enum class Account { free, seen, over };

        Instant sentAt{};
        std::int64_t fan = 0;
        std::optional<Watcher> watchedBy;
        Phase phase = Phase::sent;
        Account landing = Account::free;
        Account take = Account::free;
        // The fan the take was seen on, while it is owed its hand-back.
        std::int64_t takenFan = 0;

        // Whether a fan read manual now is one this write has seen and owes a hand-back for, or
        // one it may be landing as before any hand-back.
        bool accountsFor(std::int64_t manualFan) const;
        bool over() const { return landing == Account::over && take == Account::over; }

        bool operator==(const UnseenWrite&) const = default;
    };

    explicit UnseenWriteDoubts(Seconds lateWriteWindow) : window_(lateWriteWindow) {}

    // A write that takes `fan` went through: the fans are ours again, so a hand-back made
    // elsewhere is out of date, and that fan read manual from here on says nothing of an earlier
    // write of it until the next hand-back.
    void kept(std::int64_t fan);
    // A write that takes `fan`, sent at `sentAt`, went unseen. `watchedBy`: the connection of the
    // helper that watches it, if any.
    void doubted(Instant sentAt, std::int64_t fan, std::optional<Watcher> watchedBy);
    // A read found the fans so: each manual fan not yet accounted for is the landing of the
    // oldest write of it still free to land, or else the take of the oldest write still free to
    // be taken. mayStillLand() then speaks of this reading.
    void landed(const std::vector<FanLimits>& fans);
    // A hand-back was answered, a hand-back made elsewhere told with it: what was seen is over,
    // the writes with nothing left to account for end, and every other one may land after it.
    void handedBack();
    // What was sent or made at least a window before `now` is no longer waited for.
    void ranOut(Instant now);

    // The local side handed the fans back in the helper's place at `at`.
    void handBackMadeElsewhere(Instant at) { handBackUntoldSince_ = at; }
    // The helper heard of it, even with a failure of its own: its own retries take over.
    void handBackTold() { handBackUntoldSince_.reset(); }
    bool handBackUntold() const { return handBackUntoldSince_.has_value(); }

    // Whether something of ours that no helper watches for us (`current` being the connection in
    // use) may be behind the last reading: a hand-back the helper was not told of, or a write in
    // doubt that accounts for one of its manual fans. Without a manual fan read since the last
    // hand-back, whether any such write may still land at all.
    bool mayStillLand(std::optional<Watcher> current) const;
    const std::vector<UnseenWrite>& writes() const { return writes_; }

    bool operator==(const UnseenWriteDoubts&) const = default;

  private:
    // A write of Ordax's went out that takes `fan` again: until the next hand-back, that fan read
    // manual may be its doing.
    void takenAgain(std::int64_t fan);
    // Accounts for `manualFan`, read manual, with the write that can, if one can.
    void account(std::int64_t manualFan);

    Seconds window_;
    std::vector<UnseenWrite> writes_;
    // The fans the last read found manual, until the next hand-back.
    std::vector<std::int64_t> manualRead_;
    std::optional<Instant> handBackUntoldSince_;
};

}  // namespace ordax
