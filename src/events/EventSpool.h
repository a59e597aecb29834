// The files of an event spool and the one way to add an event to it.
//
// A spool directory (ending with "/") holds:
//   "seq.dat"  8 bytes, the last sequence number given out (u64, host byte order); 0: none yet.
//              A missing or empty file reads as 0.
//   "<n>.evt"  the 12608-byte event record of event n (n in decimal, no leading zeros)
//   "<n>.pld"  the payload of event n, as long as the record's payload-length word
//   "seq.high.<n>"  an empty file whose name keeps the highest number ever stored in seq.dat
//              (the high-water mark); the host's deletion of events never lowers it. Raising it
//              renames the file, so there is one; where one had to be created, the lower ones
//              are removed
//   "seq.lock" an empty file that only carries the writers' lock; it is never replaced
// The payload and record of n are complete and flushed before seq.dat shows n; readers look only at numbers
// up to the one in seq.dat and skip numbers whose record is missing or short. A number that was
// given out (up to the high-water mark) or whose record or payload is on disk is never given out
// again, whatever seq.dat holds, except that a record or payload number more than
// STRAY_NUMBER_DISTANCE beyond the mark and seq.dat is a stray file (WARN record) and counts
// for nothing.
//
// Every writer of a spool (storage-server objects of this and other processes, and the import
// of events that arrived from a peer appliance) adds events through AddSpoolEvent, which holds
// an exclusive flock on seq.lock from taking the number to storing it. flock belongs to the open
// file, so it excludes threads of one process as well as other processes; should seq.lock be
// removed by hand while a writer holds it, a second writer gets in, but no number is given twice
// (records are created exclusively) and seq.dat never goes back. seq.dat is replaced
// whole through a temporary file, fsync and rename, so a crash never leaves it empty or short
// and a reader needs no lock; the lock is on a file of its own because a lock on a replaced
// seq.dat would exclude nobody.
#ifndef VELMORA_EVENT_SPOOL_H
#define VELMORA_EVENT_SPOOL_H

#include <cstddef>
#include <string>

#include "base/NamedLockFile.h"
#include "common/Types.h"
#include "ost/sts_types.h"

namespace event_spool {

extern const char* const SEQ_FILE_NAME;       // "seq.dat"
extern const char* const SEQ_LOCK_FILE_NAME;  // "seq.lock"

// How far beyond the last number given out a record or payload number may lie and still be
// taken for an event of the spool (far more events than a spool ever holds undelivered).
constexpr sts_evseqno_v11_t STRAY_NUMBER_DISTANCE = sts_evseqno_v11_t(1) << 32;

std::string SeqPath(const std::string& dir);
std::string SeqLockPath(const std::string& dir);
std::string RecordPath(const std::string& dir, sts_evseqno_v11_t n);
std::string PayloadPath(const std::string& dir, sts_evseqno_v11_t n);

// The writers' exclusive lock of the spool in directory `dir`: an flock on its seq.lock (see
// NamedLockFile.h: created when missing, never followed when it is a link, taken on the file
// that bears the name), held for the life of the object.
class SeqFileLock {
public:
    explicit SeqFileLock(const std::string& dir);
    SeqFileLock(const SeqFileLock&) = delete;
    SeqFileLock& operator=(const SeqFileLock&) = delete;

    // False when the lock file could not be opened or locked (an ERR record was written).
    bool Held() const { return m_lock.Held(); }
    // The last number given out, from seq.dat: 0 and true for a missing or empty file; false for
    // a short or unreadable file (ERR record), which no writer may take as 0.
    bool Read(sts_evseqno_v11_t* seq) const;
    // Stores the number in seq.dat unless seq.dat holds a higher one already (a writer that got
    // in while this one held a lock file removed by hand), which is kept: seq.dat never goes
    // back. A new number is replaced whole (8 bytes, through a temporary file, fsync and rename,
    // then the directory flushed). The high-water mark is then raised to the number (never
    // lowered); `mark` is the mark as the caller found it under this lock, which spares a
    // directory scan. True when seq.dat holds the number or a higher one. The new file is not
    // locked: Write is a writer's last step under the lock.
    bool Write(sts_evseqno_v11_t seq) const;
    bool Write(sts_evseqno_v11_t seq, sts_evseqno_v11_t mark) const;

private:
    std::string m_dir;
    velmora::NamedLockFile m_lock;
};

// The last number of a spool (no lock: seq.dat is only ever replaced whole): 0 when seq.dat is
// missing, empty, short or unreadable (nothing is then read from the spool). Creates no file.
sts_evseqno_v11_t ReadSeqNumber(const std::string& dir);

// Creates seq.dat holding 0 when it does not exist yet; an existing file is left unchanged.
void EnsureSeqFile(const std::string& dir);

// The smallest number in [from, last] whose record file exists, or last + 1 (0 when last is
// the largest number) when there is none. Only names of the form "<n>.evt" (decimal, no
// leading zeros, no sign) count. Lets readers pass a long run of deleted numbers with one
// directory scan instead of one failed open per number.
sts_evseqno_v11_t NextRecordAtOrAfter(const std::string& dir, sts_evseqno_v11_t from,
                                      sts_evseqno_v11_t last);
// The number named by a record file name "<n>.evt", or false for any other name.
bool ParseRecordName(const std::string& name, sts_evseqno_v11_t* n);
// The highest number named by a record or payload file of the spool that is a regular file and
// at most STRAY_NUMBER_DISTANCE beyond `known` (others get a WARN record); 0 when there is none.
sts_evseqno_v11_t HighestNumberOnDisk(const std::string& dir, sts_evseqno_v11_t known);

// Record and payload files. Results 0 or 2060001 (STS_EINVAL).
int ReadEvent(const std::string& dir, sts_evseqno_v11_t n, sts_event_v11_t* event);
int WriteEvent(const std::string& dir, sts_evseqno_v11_t n, const sts_event_v11_t* event);
int ReadEventPayload(const std::string& dir, sts_evseqno_v11_t n, size_t length, void* payload);
int WriteEventPayload(const std::string& dir, sts_evseqno_v11_t n, size_t length,
                      const void* payload);
// Removal; a missing file is fine.
void DelEvent(const std::string& dir, sts_evseqno_v11_t n);
void DelEventPayload(const std::string& dir, sts_evseqno_v11_t n);

// Adds one event as one step against every other writer of the spool:
//   1. exclusive lock on seq.lock; n = stored number + 1, or, when seq.dat is missing, empty or
//      behind the high-water mark or the highest number of a record or payload on disk (see
//      HighestNumberOnDisk), the highest of them + 1 (ERR record). The highest mark is read at
//      every add; the records and payloads are scanned only when seq.dat is missing or empty,
//      differs from the mark, or a number turns out to be in use;
//   2. with a payload: the payload file n (event->payload_length bytes), created new; when that
//      fails, nothing of the event stays, the number is not used, and 2060001 is returned;
//      when a file of that name exists, the next free number is taken instead (at most a few
//      times), as in step 3;
//   3. version = 11 (unless `keepVersion`: an event that arrived from elsewhere keeps every
//      byte but its number), ev_seqno = n in *event; the record file n, created new (a file
//      that exists is never written over: the payload of n is removed and the next free
//      number taken; without a payload, a payload file of n on disk also makes n in use); the
//      payload and the record are flushed (a failed flush fails the write, as in step 2 or 3),
//      so that a crash after step 4 never leaves n shown in seq.dat but empty;
//   4. n into seq.dat, also when the record could not be written (the number is then used up
//      and readers skip it; 2060001 is returned).
// When n cannot be stored, the record and payload of n are removed and 2060001 is returned.
// *taken (when not null) receives n whenever a number was taken, else 0. A short or unreadable
// seq.dat, or one that cannot be locked, refuses the add (2060001, *taken = 0). Every event that
// is not added gets an ERR record that names it (operation name, type, number).
int AddSpoolEvent(const std::string& dir, sts_event_v11_t* event, const void* payload,
                  sts_evseqno_v11_t* taken, bool keepVersion = false);

}  // namespace event_spool

#endif  // VELMORA_EVENT_SPOOL_H
