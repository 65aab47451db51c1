#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "shared/Clock.hpp"
#include "telemetry_bridge/SMCKeyValueAccess.hpp"

namespace ordax {

// The fans a write may leave manual should the machine carry it out: a fan-mode write ("F<i>Md")
// that makes its fan manual, that fan; a write of the forced-mode mask ("FS! "), every fan whose
// bit it sets (the mask is read just before and written whole, so it carries the bit of every fan
// manual then, whoever held it); any other write, none. A mask that cannot be read as a number
// may set any bit.
std::set<std::int64_t> fansLeftManualBy(const std::string& key, const std::string& dataType,
                                        const std::vector<std::uint8_t>& bytes);

// The helper's fan writes that the SMC link gave up on, each kept as itself until the machine has
// told that it landed and its fans were handed back.
//
// A record is watched from the moment it is kept for `watch`: meanwhile each watchdog tick hands
// back its fans, since the machine may carry the write out without a word. Its landing, when told,
// owes the hand-back of its own fans, and of no other record's, until one succeeds; then the record
// ends. A record whose watch ran out before it landed is handed back only by its own landing: a
// fan found manual by then is another program's as far as any tick can tell.
//
// Which fans a client holds, and whether a fan reads manual, is for the caller to judge: these are
// the fans that may need it. Not serialised.
class LateWriteRecords {
  public:
    // Records whose watch ran out and that never landed are kept for their landing up to this
    // many, the oldest forgotten beyond: a link keeps only a few writes for their late answer.
    static constexpr std::size_t kMaxRanOut = 64;

    // What a hand-back is to cover: the fans, and the writes whose fans they are.
    struct Due {
        std::set<std::int64_t> fans;
        std::vector<SMCWriteID> writes;
        bool empty() const { return writes.empty(); }
    };

    explicit LateWriteRecords(Seconds watch) : watch_(watch) {}

    // The link gave up on `write` at `now`; should the machine carry it out, `fans` may be left
    // manual. A write whose landing will never be told is 0: it is watched all the same.
    void kept(SMCWriteID write, std::set<std::int64_t> fans, Instant now);
    // The machine told that `write` landed: its fans are owed their hand-back, watched or not.
    // False when no record of it is kept (nothing is owed).
    bool landed(SMCWriteID write);
    // The fans of these writes were handed back (or found automatic, or a client's): the record of
    // each that landed ends; one still to land stays as it was.
    void handedBack(const std::vector<SMCWriteID>& writes);
    // The watch of each record kept `watch` or longer before `now` ends.
    void ranOut(Instant now);

    // What the landing of `write` hands back: its own fans.
    Due dueAtLanding(SMCWriteID write) const;
    // What a watchdog tick hands back: the fans of every watched record and of every landed one.
    Due dueAtTick() const;
    // Whether a tick has anything to hand back.
    bool anyDue() const { return !dueAtTick().empty(); }
    // Records kept, watched or not.
    std::size_t size() const { return records_.size(); }

  private:
    struct Record {
        SMCWriteID write = 0;
        std::set<std::int64_t> fans;
        Instant keptAt;
        bool watched = true;
        bool landed = false;
    };

    Seconds watch_;
    // Oldest first.
    std::vector<Record> records_;
};

}  // namespace ordax
