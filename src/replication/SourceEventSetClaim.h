// The event sets a duplication puts into the source LSU's event directory ("<n>.evt", "<n>.pld",
// "<n>_complete.txt", ReplicationEvent.h) belong to a call that removes them at its end. A call
// killed before that leaves them there: each set is claimed on this media server for as long as
// its call lives, so the next duplication into the same event directory can tell the sets of
// dead calls from those of running ones and removes the former.
//
// A claim is an empty file "<16 hex digits of the event directory's path>_<n>.lock" in
// /opt/Velmora/conf/source_event_sets/, held with flock by the call (a flock ends with its
// process, however it ends). A claim file that another call can lock belongs to a dead call.
// The claim file lists, one line each, the files of the set that its call made, as each is made:
// "<device> <inode> <name>". The sets of dead calls are removed file by file, and only a file
// that still is the one the call made: a name the call never took (killed before it made the
// file) may by then be another media server's. Sets without a claim file (made elsewhere) and
// files no claim lists are left alone.
#ifndef VELMORA_SOURCE_EVENT_SET_CLAIM_H
#define VELMORA_SOURCE_EVENT_SET_CLAIM_H

#include <memory>
#include <string>

#include "base/NamedLockFile.h"
#include "ost/sts_types.h"

extern const char* const SOURCE_EVENT_SET_CLAIMS_DIR;

class SourceEventSetClaim {
public:
    SourceEventSetClaim() = default;
    // Lets the claim go and removes its file (the call has removed its set by then, or a later
    // call takes the set for one of a dead call: never both).
    ~SourceEventSetClaim();
    SourceEventSetClaim(const SourceEventSetClaim&) = delete;
    SourceEventSetClaim& operator=(const SourceEventSetClaim&) = delete;

    // Claims set `n` of `eventDirectory` (ending in "/") for this call, the claim's folder and name
    // flushed; false (ERR record) when the claim cannot be made: the set is then made all the
    // same, unclaimed; also false when its name cannot be flushed in its folder: the claim then
    // holds while this host runs, not across a power cut. A claim of that name that an earlier
    // call left has its files removed first; when one of them stays, that claim stays for a
    // later call, and false.
    bool Claim(const std::string& eventDirectory, sts_evseqno_v11_t n);
    // Notes in the claim, flushed, that this call made the file `name` of the set, open as `fd`
    // (its device and inode). Without a claim, or when it cannot be noted (ERR record), the file
    // is left to stay should the call not end.
    void Record(const std::string& name, int fd);
    // Lets a claim go before the call ends, its file removed (the set was not made: its names
    // belong to another copy, whose set no later call may take for one of a dead call).
    void Release();
    // Lets the claim's lock go but leaves its file: the files it lists that this call could not
    // remove count as a dead call's, which the next duplication into the event directory removes.
    void LeaveToNextCall();

private:
    std::string m_path;
    std::unique_ptr<velmora::NamedLockFile> m_lock;
};

// Removes from `eventDirectory` (ending in "/") the sets whose claims belong to dead calls,
// then their claims.
void RemoveSourceSetsOfDeadCalls(const std::string& eventDirectory);

#endif  // VELMORA_SOURCE_EVENT_SET_CLAIM_H
