#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shared/Clock.hpp"
#include "shared/FanLimits.hpp"
#include "telemetry_bridge/SMCKeyValueAccess.hpp"

namespace ordax {

// The fans a write may leave manual should the machine carry it out, told apart by what the write
// itself changes from what it only carries along.
struct LateWriteFans {
    // A fan-mode write ("F<i>Md") that makes its fan manual: that fan. A write of the forced-mode
    // mask ("FS! "): every bit it sets that was clear when the mask was read just before (all it
    // sets when that read is unknown). A mask that cannot be read as a number may set any bit.
    std::set<std::int64_t> changes;
    // A mask write's bits that were set already when the mask was read: the mask is written whole,
    // so it carries the bit of every fan manual then, whoever held it.
    std::set<std::int64_t> carries;

    bool operator==(const LateWriteFans&) const = default;
};

// What `bytes` written to `key` may leave manual; `before`: the bytes the same key read just
// before, when known.
LateWriteFans fansLeftManualBy(const std::string& key, const std::string& dataType,
                               const std::vector<std::uint8_t>& bytes,
                               const std::optional<std::vector<std::uint8_t>>& before);

// The helper's fan writes that the SMC link gave up on, each kept as itself until the machine has
// told that it landed and its fans were handed back.
//
// A fan such a write sets that reads manual is its landing or another program's take, and the two
// look alike: the helper must hand the write's landing back whenever it comes, and must not fight
// another program for its fan over and over. So each record allows one early reset of a fan while
// it is watched, and one final hand-back: another program that keeps its fan is reset at most
// twice for a write given up on, whatever happens meanwhile.
//
// Early, for `watch` after it is kept, since the machine may carry the write out without a word:
// a fan it changes that reads manual is reset once; a bit it only carries (another program's fan,
// manual when the mask was read) is the write's only once that fan has read automatic since the
// record was kept, since only then could the write have set it again, and then once. A reset the
// helper makes counts as such a reading: the fan was automatic as it ended.
//
// Finally, a told landing owes the hand-back of every fan the write sets, carried ones included
// and whatever the early reset did, since the other program may have let go meanwhile; then the
// record ends. A landing never told (a write without a number, or a late answer the link lost)
// leaves no sign but the fans: when the watch ends, one last look at every fan the write could
// have set resets each that reads manual, so that no fan it set stays manual past the watch. A
// record is still kept after that for a told landing: the machine may still carry the write out.
//
// A reset is counted against one record only, the oldest due for that fan: counted against every
// record naming the fan, a later write's own landing would go unanswered. Records are told apart
// by an identity of their own, since every write without a number is write 0.
//
// Which fans a client holds, and whether a fan reads manual, is for the caller to judge: these are
// the fans that may need it. Not serialised.
class LateWriteRecords {
  public:
    // Records whose last look is done and that never landed are kept for their landing up to
    // this many, the oldest forgotten beyond: a link keeps only a few writes for their late
    // answer.
    static constexpr std::size_t kMaxRanOut = 64;

    // What a hand-back is to cover: each record with the fans it is to hand back.
    struct Due {
        struct Part {
            std::uint64_t record = 0;
            SMCWriteID write = 0;
            std::set<std::int64_t> fans;
        };
        std::vector<Part> parts;

        bool empty() const { return parts.empty(); }
        std::set<std::int64_t> fans() const;
        std::vector<SMCWriteID> writes() const;
    };

    explicit LateWriteRecords(Seconds watch) : watch_(watch) {}

    // The link gave up on `write` at `now`; should the machine carry it out, `fans` may be left
    // manual. A write whose landing will never be told is 0: it is watched all the same.
    void kept(SMCWriteID write, LateWriteFans fans, Instant now);
    // The fans read so: a fan a record carries that reads automatic may be set again by it.
    void read(const std::vector<FanLimits>& fans);
    // The helper wrote every fan automatic (a hand-back of all of them succeeded).
    void everyFanReset();
    // The machine told that `write` landed: its fans are owed their hand-back, watched or not.
    // False when no record of it is kept (nothing is owed).
    bool landed(SMCWriteID write);
    // The fans of `due` were looked at (handed back, or found automatic, or a client's), and
    // `reset` are those written automatic: the record of each part that landed ends, one whose
    // last look was due has had it, and each fan reset counts against the oldest record of `due`
    // that named it alone (a watched one has spent its early reset of that fan).
    void handedBack(const Due& due, const std::set<std::int64_t>& reset);
    // The watch of each record kept `watch` or longer before `now` ends: its last look is due.
    void ranOut(Instant now);

    // What the landing of `write` hands back: every fan it sets.
    Due dueAtLanding(SMCWriteID write) const;
    // What a watchdog tick hands back: the early resets still open to every watched record, the
    // last look of every record whose watch ended, and every fan each landed one sets.
    Due dueAtTick() const;
    // Whether a tick has any record to look at the fans for.
    bool anyToLookAt() const;
    // Records kept, watched or not.
    std::size_t size() const { return records_.size(); }

  private:
    enum class Stage {
        // Its early resets may still be made.
        watched,
        // The watch ended; the last look has not been made.
        lastLookOwed,
        // Only its told landing is left.
        waiting,
    };

    struct Record {
        std::uint64_t id = 0;
        SMCWriteID write = 0;
        LateWriteFans fans;
        // Carried fans that read automatic since it was kept.
        std::set<std::int64_t> carriedSeenAutomatic;
        // The fans its early reset went to.
        std::set<std::int64_t> resetEarly;
        Instant keptAt;
        Stage stage = Stage::watched;
        bool landed = false;

        std::set<std::int64_t> everyFan() const;
        std::set<std::int64_t> dueWhileWatched() const;
    };

    Seconds watch_;
    std::uint64_t lastRecord_ = 0;
    // Oldest first.
    std::vector<Record> records_;
};

}  // namespace ordax
