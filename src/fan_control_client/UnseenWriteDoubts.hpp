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
// Once a hand-back was answered since a write went out, a fan read manual may be that write
// landing or another program taking a fan, and no reading tells the two apart. Handing back every
// such reading would fight the other program at every tick; handing back a fixed number of them
// and then nothing would leave the landing manual for good if the other program spent them first.
// So each write hands back twice at most, and the second time is sure to come after it can land:
// - early, at the first reading that finds its own fan manual (a landing always sets that fan, so
//   a reading without it costs the write nothing, and every fan taken at once is one take);
// - at its last look, the first reading once its window has ended, if any fan reads manual then
//   (the helper's write of the modes may have carried other fans with it), or a hand-back made
//   after that end anyway. Then the write is over.
// A fan read manual is accounted for once until the next hand-back, by the oldest write that can,
// as the machine carries the writes of a fan out in the order they were sent. Before any hand-back
// since a write went out, its own fan read manual may be the write or what came before it, and is
// handed back without spending anything.
//
// A helper that answered that the machine left a write unanswered watches it itself while it is
// reached on that connection: it makes the early reset and the last look, and the client resets
// nothing for the write. Its watch may have made the early reset between two readings of ours, so
// a write whose helper is lost keeps only its last look; and a write whose window ends while it is
// still watched is simply over.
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
        // One of the write's two resets: free, seen on a reading and owed its hand-back, seen
        // while the helper that watches the write resets the fan itself, or spent.
        enum class Reset { free, seen, seenByWatcher, spent };

        Instant sentAt{};
        std::int64_t fan = 0;
        std::optional<Watcher> watchedBy;
        Phase phase = Phase::sent;
        Reset early = Reset::free;
        // Set once its window has ended: the next reading is its last look.
        bool windowEnded = false;
        Reset lastLook = Reset::free;

        // Whether a fan read manual now is one this write has accounted for until the next
        // hand-back, or one it may be landing as before any hand-back.
        bool accountsFor(std::int64_t manualFan) const;
        // The same, for a hand-back that is Ordax's to make: not for what its watcher resets.
        bool owesHandBackFor(std::int64_t manualFan) const;
        bool watchedOn(std::optional<Watcher> current) const {
            return watchedBy.has_value() && watchedBy == current;
        }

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
    // A read found the fans so, on whichever side it was made; `current`: the helper connection
    // in use. Writes whose window ended take their last look; each manual fan not yet accounted
    // for spends the early reset of the oldest write of that fan that still has it.
    // mayStillLand() then speaks of this reading.
    void landed(const std::vector<FanLimits>& fans, std::optional<Watcher> current);
    // A hand-back was answered, a hand-back made elsewhere told with it: what was seen is spent,
    // a write whose window has ended is over, and every other one may land after it.
    void handedBack();
    // The windows that ended by `now` (`current`: the helper connection in use): a write its
    // helper still watches is over, every other one waits for its last look.
    void ranOut(Instant now, std::optional<Watcher> current);

    // The local side handed the fans back in the helper's place at `at`.
    void handBackMadeElsewhere(Instant at) { handBackUntoldSince_ = at; }
    // The helper heard of it, even with a failure of its own: its own retries take over.
    void handBackTold() { handBackUntoldSince_.reset(); }
    bool handBackUntold() const { return handBackUntoldSince_.has_value(); }

    // Whether something of ours that no helper watches for us (`current` being the connection in
    // use) may be behind the last reading: a hand-back the helper was not told of, or a write in
    // doubt that accounts for one of its manual fans and is Ordax's to hand back. Without a
    // manual fan read since the last hand-back, whether any such write may still land at all.
    bool mayStillLand(std::optional<Watcher> current) const;
    const std::vector<UnseenWrite>& writes() const { return writes_; }

    bool operator==(const UnseenWriteDoubts&) const = default;

  private:
    // A write of Ordax's went out that takes `fan` again: until the next hand-back, that fan read
    // manual may be its doing.
    void takenAgain(std::int64_t fan);
    // Spends, for `manualFan` read manual, the early reset of the oldest write of it that can.
    void account(std::int64_t manualFan, std::optional<Watcher> current);

    Seconds window_;
    std::vector<UnseenWrite> writes_;
    // The fans the last read found manual, until the next hand-back.
    std::vector<std::int64_t> manualRead_;
    std::optional<Instant> handBackUntoldSince_;
};

}  // namespace ordax
