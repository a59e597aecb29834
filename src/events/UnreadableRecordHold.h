// How long the readers of one spool wait at a record that is there but cannot be read (an I/O
// error, a bad block), and what they record about it.
//
// A record that cannot be read now may be read at the next pass (too many open files for a
// moment): the readers stay at its number. One that stays unreadable must not stop every channel
// for ever: once it has been unreadable for the hold-back time (since the first failure of its
// current run of failures: a whole read ends a run), the readers go on past it. The
// records about one number are bounded: one WARN when it is first held back, one ERR naming the
// number and where the record stays when the readers go on past it.
#ifndef VELMORA_UNREADABLE_RECORD_HOLD_H
#define VELMORA_UNREADABLE_RECORD_HOLD_H

#include <chrono>
#include <map>
#include <string>

#include "ost/sts_types.h"

class UnreadableRecordHold {
public:
    // True while the readers stay at `n`, whose record at `path` could not be read now; false
    // once it has been unreadable for `holdBack` since it was first met (the readers go on past
    // it, and every later reader of that number too). `now` is the caller's monotonic clock.
    bool StayAt(sts_evseqno_v11_t n, const std::string& path, std::chrono::steady_clock::time_point now,
                std::chrono::milliseconds holdBack);
    // The record of `n` was read whole: what was held about it is forgotten, so that a later
    // failure to read it is held back again for the whole time, from that failure on.
    void ReadWhole(sts_evseqno_v11_t n);

private:
    struct Held {
        std::chrono::steady_clock::time_point since;
        bool passed = false;
    };
    // At most this many numbers are remembered (the lowest go first): far more records than
    // stay unreadable at once.
    static constexpr size_t MAX_REMEMBERED = 1024;
    std::map<sts_evseqno_v11_t, Held> m_held;
};

#endif  // VELMORA_UNREADABLE_RECORD_HOLD_H
