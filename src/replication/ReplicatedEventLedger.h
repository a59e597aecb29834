// The replicated events a server's spool has raised, remembered for a day so that a set that
// repeats one of them is taken without a second event.
//
// A set with images repeats a raised event when it reports the same images (the digest of their
// definitions) from the same source host and LSU to the same LSU, whatever its name: a copy whose
// outcome the source could not learn (the replies to its marker's status queries were lost) and
// that the host then ran again sends a second set for the same image under a new number, while
// two media servers copying from one source (or a source spool made again) may give one name
// (source host, source LSU, the source's number) to sets of different images. A set without
// images repeats only a set without images of the same name.
// When an image is deleted from an LSU, the events that named it there are forgotten: a later
// copy of the image is a new copy that raises its own event.
//
// A set's event is noted before it shows: the spool adds it as a confirmed add
// (event_spool::AddConfirmedSpoolEvent) whose confirmation is the note, so whatever point the
// refresh is killed at, either the note is missing and the record is still staged (the set is
// taken again, the staged record removed), or the note stands beside the staged record (the note
// is forgotten, the same), or the note stands and the record is named (the event is shown once,
// the set removed). A note whose write reported failure may stand all the same (its folder's
// flush failed after the rename): the refresh takes it back, or else keeps the staged record
// beside it, so that no note stands for an event that never showed.
//
// The ledger is the file "replicated_sets.txt" of the spool directory, one line per raised event:
//   "<seconds since the epoch> <event number> <set name> <LSU name> <image digest> <image keys>\n"
// where the image digest is the SHA-256 (hexadecimal) of the image definitions of the set's
// payload and the image keys are, for each image of the set, the first 16 hexadecimal digits of
// the SHA-256 of its name, separated by ",", or "-" for a set without images. Lines older than
// the age given, dated more than LEDGER_FUTURE_SLACK_SECONDS ahead (the clock was set back),
// longer than MAX_LEDGER_LINE_BYTES or that do not parse are dropped at the next rewrite. It is
// read and rewritten only under its own lock (LedgerLock), which is held for local file work only,
// never across reads of the appliance, so that an image deletion never waits for a refresh that
// reads a slow or dead mount; rewrites go through a temporary file and a rename, so a reader
// never sees a part of it.
#ifndef VELMORA_REPLICATED_EVENT_LEDGER_H
#define VELMORA_REPLICATED_EVENT_LEDGER_H

#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "base/NamedLockFile.h"
#include "ost/sts_types.h"

namespace replication_event {

extern const char* const LEDGER_FILE_NAME;       // "replicated_sets.txt"
extern const char* const LEDGER_LOCK_FILE_NAME;  // "replicated_sets.lock"

// The ledger's lock for the life of the object: an exclusive flock on the lock file of the
// spool directory (see NamedLockFile.h), taken by every process that reads the ledger to act on
// it or rewrites it. FindRaisedEvent, RecordRaisedEvent and ForgetImage are called under it.
class LedgerLock {
public:
    explicit LedgerLock(const std::string& spoolDirectory);
    // False (ERR record) when the lock file cannot be opened or locked.
    bool Held() const { return m_lock.Held(); }

private:
    velmora::NamedLockFile m_lock;
};

// How long a raised event is remembered: far longer than a host takes to run a failed copy
// again, short enough that an image replicated anew on another day raises its event.
constexpr time_t LEDGER_AGE_SECONDS = 24 * 60 * 60;
// How far ahead of the clock a line may be dated and still count.
constexpr time_t LEDGER_FUTURE_SLACK_SECONDS = 5 * 60;
// Longer than the line of a set with the most images a reader accepts.
constexpr size_t MAX_LEDGER_LINE_BYTES = 32 * 1024;
// The largest ledger a reader takes (a larger one holds nothing usable); no rewrite makes one
// larger: the oldest notes go first.
constexpr size_t MAX_LEDGER_BYTES = 64 * 1024 * 1024;

struct SetIdentity {
    std::string base;         // "<host>_<lsu>_<number>" (a checked marker name's base)
    std::string lsu;          // the LSU whose event directory the set arrived in
    std::string imageDigest;  // SHA-256 of the image definitions, hexadecimal
    std::string imageKeys;    // ImageKey of each image, joined by ","; "-" without images
};

struct LedgerEntry {
    time_t when = 0;
    sts_evseqno_v11_t number = 0;
    SetIdentity set;
};

// The SHA-256 of some bytes, hexadecimal (64 digits; "" when it cannot be computed).
std::string Sha256Hex(const std::string& bytes);

// The key of an image name in the ledger (16 hexadecimal digits).
std::string ImageKey(const std::string& imageName);

// The identity of a checked set (CheckEventSet passed): its base, the LSU, the digest of the
// `image_def` of every image record of the payload and the keys of their names.
SetIdentity IdentifySet(const std::string& base, const std::string& lsu,
                        const std::vector<unsigned char>& payload);

// The entries of a ledger's text that count at `now` (at most `age` seconds old, at most
// LEDGER_FUTURE_SLACK_SECONDS ahead), in the order of the text; every other line is skipped.
std::vector<LedgerEntry> ParseLedger(const std::string& text, time_t now, time_t age);

// The number of the event raised for a set that `set` repeats, within `age` seconds before `now`;
// 0 when it repeats none. Nothing (ERR record) when the ledger is there but cannot be read (it
// could not be opened or read, e.g. EMFILE or EIO for a moment): whether the set repeats an event
// is unknown, so the set waits for a later look. A ledger that is no regular file or is over its
// size limit holds nothing usable and counts as empty (its next rewrite replaces it).
std::optional<sts_evseqno_v11_t> FindRaisedEvent(const std::string& spoolDirectory, const SetIdentity& set,
                                                 time_t now, time_t age);

// What became of the note of a raised event (RecordRaisedEvent).
enum class NoteOutcome {
    Noted,       // the ledger holds the note, flushed
    NotWritten,  // nothing was written: the ledger stands as it was, without the note
    MayStand,    // the rewrite reported failure, possibly after its rename: the note may stand
};

// Adds the event raised for `set` to the ledger, dropping lines that no longer count. A ledger
// that is there but cannot be read is not rewritten (its other notes would be lost, and their
// sets would raise second events): NotWritten (ERR record). So is a set without a digest. A
// ledger over its size limit holds nothing usable: the rewrite puts the note alone in its place.
// A link, folder or other file at the ledger's name is refused, neither followed nor replaced:
// MayStand, and ForgetEvent then finds no note there, so the set waits with nothing staged (an
// ERR record at each refresh until it is taken away). MayStand (ERR record) when the rewrite fails.
NoteOutcome RecordRaisedEvent(const std::string& spoolDirectory, const SetIdentity& set, sts_evseqno_v11_t n,
                              time_t now, time_t age);

// Forgets the lines that note event `n` (a note whose event never showed: its add was stopped
// before the record was named). True when no such line counts: the ledger is missing, is no
// regular file or is over its size limit (a look-up takes those as empty). False (ERR record)
// when the ledger cannot be read now, or such lines exist and it cannot be rewritten.
bool ForgetEvent(const std::string& spoolDirectory, sts_evseqno_v11_t n, time_t now, time_t age);

// Forgets the events raised for sets of `lsu` that named the image `imageName`. False (ERR
// record) when the ledger is there but cannot be read, or holds such events and cannot be
// rewritten.
bool ForgetImage(const std::string& spoolDirectory, const std::string& lsu, const std::string& imageName,
                 time_t now, time_t age);

}  // namespace replication_event

#endif  // VELMORA_REPLICATED_EVENT_LEDGER_H
