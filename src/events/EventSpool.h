// The files of an event spool and the one way to add an event to it.
//
// A spool directory (ending with "/") holds:
//   "seq.dat"  8 bytes, the last sequence number given out (u64, host byte order); 0: none yet.
//              A missing or empty file reads as 0.
//   "<n>.evt"  the 12608-byte event record of event n (n in decimal, no leading zeros)
//   "<n>.pld"  the payload of event n, as long as the record's payload-length word
//   "<n>.staged" the record of a confirmed add (AddConfirmedSpoolEvent) before its confirmation;
//              no reader takes it
//   "seq.high.<n>"  an empty file whose name keeps the highest number ever given out (the
//              high-water mark), raised before seq.dat shows the number; the host's deletion of
//              events never lowers it. Raising it renames the file, so there is one; where one
//              had to be created, the lower ones are removed once it stands as a regular file
//   "seq.lock" an empty file that only carries the writers' lock; it is never replaced
//   "seq.dat.tmp.<pid>.<thread>" a writer's temporary seq.dat, renamed over seq.dat
// The payload and record of n are complete and flushed before seq.dat shows n; readers look only at numbers
// up to the one in seq.dat, skip numbers whose record is missing, short or no regular file, and
// never pass a number above the high-water mark (where there is one) without its record. A number that was given out
// (up to the high-water mark) or whose record, staged record or payload is on disk is never given
// out again, whatever seq.dat holds, except that a number more than STRAY_NUMBER_DISTANCE beyond
// the spool's other numbers is a stray (WARN record) and counts for nothing: a record or payload
// file beyond the mark and seq.dat, a mark beyond seq.dat, or a seq.dat beyond the mark.
//
// Every writer of a spool (storage-server objects of this and other processes, and the import
// of events that arrived from a peer appliance) adds events through AddSpoolEvent, which holds
// an exclusive flock on seq.lock from taking the number to storing it. flock belongs to the open
// file, so it excludes threads of one process as well as other processes. Should seq.lock be
// removed by hand while a writer holds it, a second writer gets in; even then no number is given
// twice (records are created exclusively and the mark is raised before seq.dat shows a number),
// every writer has its own temporary file, and a writer that finds its lock file no longer bears
// the name after its store looks again and stores the highest number given out, so that before
// it returns seq.dat shows every event that was added. seq.dat is replaced whole through a
// temporary file, fsync and rename, so a crash never leaves it empty or short and a reader needs
// no lock; the lock is on a file of its own because a lock on a replaced seq.dat would exclude
// nobody. Every file of the spool is opened without blocking and read only when it is a regular
// file: a FIFO or device in a record's place is skipped, never waited on.
#ifndef VELMORA_EVENT_SPOOL_H
#define VELMORA_EVENT_SPOOL_H

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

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
    // back. The high-water mark is first raised to the number (never lowered); false, nothing
    // stored, when no regular mark file at the number or above then stands (ERR record). A new
    // number is replaced whole (8 bytes, through a temporary file, fsync and rename, then the
    // directory flushed); `mark` is the mark as the caller found it under this lock, which spares a
    // directory scan. True when seq.dat holds the number or a higher one. The new file is not
    // locked: Write is a writer's last step under the lock.
    // With the lock file removed by hand meanwhile (another writer may have stored a number at
    // the same time), seq.dat is read again after the store and raised to the high-water mark.
    // Write(seq) finds the mark itself: false, nothing stored, when the folder cannot be listed.
    bool Write(sts_evseqno_v11_t seq) const;
    bool Write(sts_evseqno_v11_t seq, sts_evseqno_v11_t mark) const;

private:
    // True while the lock file this object locked still bears the name: no other writer got in.
    bool StillExcludes() const;
    bool StoreOnce(sts_evseqno_v11_t seq) const;

    std::string m_dir;
    velmora::NamedLockFile m_lock;
    dev_t m_lockDevice = 0;
    ino_t m_lockInode = 0;
};

// The last number of a spool (no lock: seq.dat is only ever replaced whole): 0 when seq.dat is
// missing, empty, short or unreadable (nothing is then read from the spool). Creates no file.
sts_evseqno_v11_t ReadSeqNumber(const std::string& dir);

// Creates seq.dat holding 0 when it does not exist yet; an existing file is left unchanged.
void EnsureSeqFile(const std::string& dir);

// Where a reader that found no record of `n` goes next, found by listing the folder instead of
// one failed open per number (twice: the mark from the first listing, the records from the
// second, so that a record named before the mark that was seen is never missed). Readers never
// go beyond the high-water mark, where there is one (a number beyond it may still be given to an
// event once a damaged seq.dat is set right; a spool without a mark, whose writers never set
// seq.dat back, trusts it): with limit = min(last, mark), the smallest number in (n, limit] whose
// record file exists; when there is none, limit + 1, or n itself when limit is below n, or when
// no mark was seen and last lies more than STRAY_NUMBER_DISTANCE beyond n (a damaged seq.dat
// while a mark was being renamed: the reader stays), or when a whole record of n is there now (named after the reader's read of
// n failed: the reader reads it again). Only names of the form "<n>.evt" (decimal, no leading zeros, no sign) count.
// False, *next unchanged, when the directory cannot be read to its end: the reader stays where
// it is and tries again later.
bool NextRecordAfter(const std::string& dir, sts_evseqno_v11_t n, sts_evseqno_v11_t last, sts_evseqno_v11_t* next);
// The number named by a record file name "<n>.evt", or false for any other name.
bool ParseRecordName(const std::string& name, sts_evseqno_v11_t* n);
// The highest number named by a record, staged record or payload file of the spool that is a
// regular file and at most STRAY_NUMBER_DISTANCE beyond `known` (others get a WARN record) into
// *highest; 0 when there is none. False (WARN record, *highest 0) when the folder cannot be
// listed to its end: a listing cut short is never taken for the whole spool.
bool HighestNumberOnDisk(const std::string& dir, sts_evseqno_v11_t known, sts_evseqno_v11_t* highest);

// Record and payload files (regular files only, opened without blocking). Results 0 or 2060001
// (STS_EINVAL).
// *readableLater (when given) is true when the record is there but could not be read now (too
// many open files, an I/O error): a reader stays at that number instead of passing it over.
int ReadEvent(const std::string& dir, sts_evseqno_v11_t n, sts_event_v11_t* event,
              bool* readableLater = nullptr);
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
//      differs from the mark, or a number turns out to be in use. A mark far beyond seq.dat, or a
//      seq.dat far beyond the mark (STRAY_NUMBER_DISTANCE), is a stray and counts for nothing
//      (WARN record); a stray seq.dat is replaced by the new number;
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
//   4. the high-water mark raised to n, then n into seq.dat, also when the record could not be
//      written (the number is then used up and readers skip it; 2060001 is returned). A number
//      whose mark name is held by something that is no regular file (a folder, link, FIFO) is
//      passed over before step 2 (WARN record; the entry is left as it is, and readers skip the
//      gap); when no regular mark at n or above stands after raising it, n is not stored.
// When n cannot be stored and seq.dat does not show it, the record and payload of n are removed
// and 2060001 is returned; no mark or seq.dat shows n then, so a later add may take n again
// (harmless: no reader saw it). When seq.dat shows it all the same (another writer stored a
// higher number), readers may have had the event, which stands. A mark that covers n is a
// regular file at n or above and near the mark the writer found: a stray far beyond covers nothing.
// *taken (when not null) receives n whenever a number was taken, else 0. A short or unreadable
// seq.dat, or one that cannot be locked, refuses the add (2060001, *taken = 0); so does a spool
// folder that cannot be listed to its end where the mark or the numbers on disk are looked for
// (a mark or file missed could make a number given out look free). Every event that
// is not added gets an ERR record that names it (operation name, type, number).
int AddSpoolEvent(const std::string& dir, sts_event_v11_t* event, const void* payload,
                  sts_evseqno_v11_t* taken, bool keepVersion = false);

// Takes the next number of the spool as an add would and stores it, without any record or
// payload: the number is used up and readers pass over it as over a deleted event. For a number
// that names something kept elsewhere (a replication event on its way to a peer), so that the
// spool never shows a record of it. 0 with *taken, or 2060001 (ERR record, *taken = 0) when the
// spool cannot be locked, read, listed to its end or its number stored.
int ReserveSpoolNumber(const std::string& dir, sts_evseqno_v11_t* taken);

// The steps of an add at which a test may stop the process (TestSeams::atEventAddStep).
enum class AddStep {
    FilesFlushed = 1,  // payload and (staged) record written and flushed
    Confirmed = 2,     // confirm(n) returned true
    RecordNamed = 3,   // a staged record renamed to "<n>.evt"
    NumberStored = 4,  // n in seq.dat (also when a number is only reserved)
    SequenceRead = 5,  // a store has read seq.dat and is about to replace it
};

// What became of the note of a confirmed add.
enum class Confirmation {
    Noted,     // durably noted: the event is added
    NotNoted,  // no note stands: the event is not added, its files go
    MayStand,  // the note failed but may stand (written, not flushed, and could not be taken
               // back): the event is not added and its staged record stays, as a writer killed
               // after its note leaves it, for the caller to settle
};
// Notes, durably and in the caller's own record, that number n is the event being added.
using ConfirmAdd = std::function<Confirmation(sts_evseqno_v11_t n)>;

// As AddSpoolEvent with a payload (required) and keepVersion, for an event that must be added
// once whatever point its writer is killed at: the record is written and flushed under the staged
// name "<n>.staged", which no reader takes and no other writer publishes; then `confirm(n)`
// notes the number; then the record is renamed to "<n>.evt" (never over a file) and the folder
// flushed; then n is stored. A writer killed before confirm returned leaves a staged record and
// no note; one killed after it leaves the note with either the staged record or a whole record
// (published by the next add, or by PublishLeftEvent). The caller tells them apart under the
// lock that keeps its own confirmed adds apart (StagedEvents, RemoveStagedEvent). When confirm
// answers NotNoted the staged record and payload are removed; with MayStand they stay; either
// way the number is used up and 2060001 returned.
int AddConfirmedSpoolEvent(const std::string& dir, sts_event_v11_t* event, const void* payload,
                           sts_evseqno_v11_t* taken, const ConfirmAdd& confirm);

// The numbers of the staged records of the spool (left by killed writers, when the caller holds
// the lock of its confirmed adds), ascending; none (WARN record) when the folder cannot be listed
// to its end, so that a clean-up never works from a part of it.
std::vector<sts_evseqno_v11_t> StagedEvents(const std::string& dir);
// True when the staged record of n exists.
bool IsStaged(const std::string& dir, sts_evseqno_v11_t n);
// Removes a staged record left by a killed writer and its payload (the payload first, so that a
// payload never stays without its staged record). The number stays used up.
void RemoveStagedEvent(const std::string& dir, sts_evseqno_v11_t n);
// What became of event n of a confirmed add whose writer may have been killed after naming its
// record (PublishLeftEvent).
enum class LeftEvent {
    Shown,      // seq.dat or the high-water mark is at n or above: it was given out
    Missing,    // neither shows n and there is no record of n: it never showed
    NotStored,  // the record is there but n could not be stored (or the spool cannot be used or listed)
};
// Under the writers' lock: when neither seq.dat nor the mark shows n and the record of n is a
// regular file, n is stored, so that the event shows without waiting for the next add.
LeftEvent PublishLeftEvent(const std::string& dir, sts_evseqno_v11_t n);

}  // namespace event_spool

#endif  // VELMORA_EVENT_SPOOL_H
