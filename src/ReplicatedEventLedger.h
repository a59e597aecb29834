// The replicated events a server's spool has raised, remembered for a day so that a set that
// repeats one of them is taken without a second event.
//
// A set repeats a raised event when it arrives again under the same name (source host, source
// LSU and the source's number) in the same LSU, or when it reports the same images from the same
// source host and LSU to the same LSU: a copy whose outcome the source could not learn (the
// replies to its marker's status queries were lost) and that the host then ran again sends a
// second set for the same image under a new number.
//
// The ledger is the file "replicated_sets.txt" of the spool directory, one line per raised event:
//   "<seconds since the epoch> <event number> <set name> <LSU name> <image digest>\n"
// where the image digest is the SHA-256 (hexadecimal) of the image definitions of the set's
// payload. Lines older than the age given, and lines that do not parse, are dropped at the next
// rewrite. It is read and rewritten only under the spool's refresh lock; rewrites go through a
// temporary file and a rename, so a reader never sees a part of it.
#ifndef VELMORA_REPLICATED_EVENT_LEDGER_H
#define VELMORA_REPLICATED_EVENT_LEDGER_H

#include <time.h>

#include <string>
#include <vector>

#include "sts_types.h"

namespace replication_event {

extern const char* const LEDGER_FILE_NAME;  // "replicated_sets.txt"

// How long a raised event is remembered: far longer than a host takes to run a failed copy
// again, short enough that an image replicated anew on another day raises its event.
constexpr time_t LEDGER_AGE_SECONDS = 24 * 60 * 60;

struct SetIdentity {
    std::string base;         // "<host>_<lsu>_<number>" (a checked marker name's base)
    std::string lsu;          // the LSU whose event directory the set arrived in
    std::string imageDigest;  // SHA-256 of the image definitions, hexadecimal
};

// The identity of a checked set (CheckEventSet passed): its base, the LSU and the digest of the
// `image_def` of every image record of the payload.
SetIdentity IdentifySet(const std::string& base, const std::string& lsu,
                        const std::vector<unsigned char>& payload);

// The number of the event raised for a set that `set` repeats, within `age` seconds before `now`;
// 0 when it repeats none.
sts_evseqno_v11_t FindRaisedEvent(const std::string& spoolDirectory, const SetIdentity& set, time_t now,
                                  time_t age);

// Adds the event raised for `set` to the ledger, dropping lines older than `age`. False (ERR
// record) when the ledger cannot be written.
bool RecordRaisedEvent(const std::string& spoolDirectory, const SetIdentity& set, sts_evseqno_v11_t n,
                       time_t now, time_t age);

}  // namespace replication_event

#endif  // VELMORA_REPLICATED_EVENT_LEDGER_H
