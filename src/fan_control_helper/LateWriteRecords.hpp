#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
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
// A record is watched from the moment it is kept for `watch`: meanwhile each watchdog tick hands
// back what it changes, since the machine may carry the write out without a word. A fan it
// changes that reads manual is that landing or another program's take, and the two look alike:
// the watch hands it back once (twice for a write whose landing will never be told: its landing
// and one take, in either order), so that a program that takes it meanwhile is not fought for the
// rest of the watch; a told landing is handed back when told. A bit it only carries (another
// program's fan, manual when the mask was read) is the write's to hand back only once that fan
// has read automatic since the record was kept, since only then could the write have set it
// again, and then once, at a tick or its landing. Its landing, when told, owes the hand-back of
// every fan it sets, and of no other record's, until one succeeds; then the record ends. A record
// whose watch ran out before it landed is handed back only by its own landing: a fan found manual
// by then is another program's as far as any tick can tell.
//
// Which fans a client holds, and whether a fan reads manual, is for the caller to judge: these are
// the fans that may need it. Not serialised.
class LateWriteRecords {
  public:
    // Records whose watch ran out and that never landed are kept for their landing up to this
    // many, the oldest forgotten beyond: a link keeps only a few writes for their late answer.
    static constexpr std::size_t kMaxRanOut = 64;

    // What a hand-back is to cover: each write with the fans it is to hand back.
    struct Due {
        struct Part {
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
    // The machine told that `write` landed: its fans are owed their hand-back, watched or not.
    // False when no record of it is kept (nothing is owed).
    bool landed(SMCWriteID write);
    // The fans of `due` were looked at (handed back, or found automatic, or a client's), and
    // `reset` are those written automatic: the record of each write of it that landed ends, one
    // still to land stays, counting what the watch reset for it, and a carried fan reset is never
    // that record's again.
    void handedBack(const Due& due, const std::set<std::int64_t>& reset);
    // The watch of each record kept `watch` or longer before `now` ends.
    void ranOut(Instant now);

    // What the landing of `write` hands back: every fan it sets.
    Due dueAtLanding(SMCWriteID write) const;
    // What a watchdog tick hands back: what every watched record changes, with the fans it carries
    // that have read automatic since, and what every landed one sets.
    Due dueAtTick() const;
    // Whether a tick has any record to look at the fans for.
    bool anyWatchedOrLanded() const;
    // Records kept, watched or not.
    std::size_t size() const { return records_.size(); }

  private:
    struct Record {
        SMCWriteID write = 0;
        LateWriteFans fans;
        // Carried fans that read automatic since it was kept.
        std::set<std::int64_t> carriedSeenAutomatic;
        // How often the watch reset each fan for it; a carried fan is reset at most once.
        std::map<std::int64_t, int> watchResets;
        Instant keptAt;
        bool watched = true;
        bool landed = false;

        std::set<std::int64_t> dueAtLanding() const;
        std::set<std::int64_t> dueWhileWatched() const;
    };

    Seconds watch_;
    // Oldest first.
    std::vector<Record> records_;
};

}  // namespace ordax
