// Replication events on the source side: when an image that NetBackup replicates for import has
// been copied to a peer appliance, the peer's NetBackup learns of it through an event that
// travels as files.
//
//  1. GenerateEvent builds the event and its payload and takes its number s from the event spool
//     of the target storage server on this media server, without any record there (the spool
//     never shows the event: the target's NetBackup hears of it from the peer). The record and
//     payload are written straight into the "event" directory at the root of the source LSU's
//     file system, followed by the completion marker, which holds the event's number and a line
//     feed (WriteSourceEventSet). Each file is created new: a number whose names another copy
//     (another media server's) holds there, or whose set waits in the target LSU's event
//     directory (when it is mounted here), is passed over.
//  2. CopyEventFileToRemote has the source appliance copy the three files into the "event"
//     directory of the target LSU's file system under the peer's names (one appliance copy each,
//     in order: record, payload, marker; the first failure stops it). The copy succeeds only when
//     all three copies were reported done, or when the set is seen to have landed whole after a
//     marker's copy whose end was not seen: the peer makes an event of a set only once its marker
//     is there, and drops record and payload that stay without a marker (VelmoraLSU.h).
//  3. The three files then leave the source LSU's event directory (DeleteSourceEventFile).
// The copy flow makes the set (step 1) before the image is copied and sends it (step 2) once the
// image landed; a failed image copy skips step 2 (SourceImportEvent).
//
// Files, for an event numbered s (decimal) of source host h and source LSU l:
//   source "<mount>/event/":  s.evt  s.pld  s_complete.txt
//   peer   "/event/":         h_l_s_target.evt  h_l_s_target.pld
//                             h_l_s_target_complete.txt (or h_l_s_target_targetair.txt for a
//                             target-import copy)
//
// Each step is checked: a number that cannot be taken or a file of the set that cannot be made
// ends the flow (2060022) before anything is sent, and leaves no file of the event in the event
// directory. Two copies to one target at once use two numbers and two complete sets, and no copy
// writes over or removes another's set.
#ifndef VELMORA_REPLICATION_EVENT_H
#define VELMORA_REPLICATION_EVENT_H

#include <cstddef>
#include <string>
#include <vector>

#include "appliance/FileCopyRest.h"
#include "lsu/LsuMountPath.h"
#include "lsu/StorageServer.h"
#include "ost/sts_types.h"
#include "replication/SourceEventSetClaim.h"

// The payload of a replication event (integers in host byte order):
//   0      char[512]  source server host, NUL-terminated
//   512    u64        n, the number of image records (1 in every event made here)
//   520 + 12048 i     image record i: sts_image_info_v10_t with its LSU name (offset 6872 of the
//                     record) replaced by the target LSU's name
//   520 + 12048 n     12048 zero bytes
// Every other byte is zero.
struct ReplicationPayloadHead {
    char serverName[512];
    sts_uint64_t count;
};
const size_t REPLICATION_PAYLOAD_RECORDS = 520;
const size_t REPLICATION_IMAGE_RECORD = 12048;

// Bytes of a payload with n image records: 12568 + 12048 n.
size_t ReplicationPayloadSize(size_t n);

// Builds and spools the event of the image open in `source`, for the copy to `toLsu`, and moves
// its files into the source LSU's event directory. 0 with the source LSU's mount directory and
// the event's number; 2060013 when the payload cannot be allocated or the source LSU cannot be
// found; 2060022 for a missing server, a source LSU that cannot be reached or mounted, or a
// failed step (image properties, spool add, file copy, marker).
// The set is claimed in `claim` (SourceEventSetClaim.h) before its files are made, and the sets
// that dead calls left in the event directory are removed first; the caller keeps the claim
// until it has removed the set.
int GenerateEvent(stsp_image_handle_t source, sts_event_v11_t& event, const stsp_lsu_t* toLsu,
                  std::string& mountDirectory, sts_evseqno_v11_t& sequence, SourceEventSetClaim& claim);

// What became of a set written into the source LSU's event directory (WriteSourceEventSet).
enum class SourceSetWrite { Written, NameTaken, Failed };

// Creates "<s>.evt", "<s>.pld" and last the marker "<s>_complete.txt" (the number and a line
// feed) in `eventDirectory`, each new (never over a file of another copy) and flushed. Written;
// NameTaken when a name stood already (it stays; what this call made is removed); Failed (ERR
// record) when a file cannot be made, with nothing of the set left. Each file is noted in
// `claim` (when not null) as soon as it is made; a file of this call's that cannot be removed
// stays (ERR record) and the claim is left to the next call (LeaveToNextCall), which removes it.
SourceSetWrite WriteSourceEventSet(const std::string& eventDirectory, sts_evseqno_v11_t sequence,
                                   const sts_event_v11_t& event, const std::vector<unsigned char>& payload,
                                   SourceEventSetClaim* claim);

// Sends the three event files to the peer, in order; 0 when all three arrived, else the result of
// the first copy that failed (-1), the later ones not made. When that copy's task may still run
// (its end was not seen), the call returns only once what the task writes settled. When that
// task is the marker's and the set then landed whole, the set stays and the call returns 0
// (INFO record): the marker stands on the peer as a regular file with the bytes of the
// source's marker, or the whole set is gone from the peer (a refresh of the peer took it, and
// its event may have been raised already). Otherwise the call removes what the task wrote and
// the files sent before it from the peer's event directory (ERR record when the target LSU's
// directory cannot be reached: they stay); a copy that the appliance reported failed removes the
// files sent before it likewise. `*markerMayStand` (when given) is set on a failure after which
// the marker may stand on the peer (its task's end was not seen and what it wrote could not be
// watched or removed): the peer may raise the event.
int CopyEventFileToRemote(StartFileCopyInfo& task, ServerRestInfo& access,
                          const stsp_lsu_v7_t* sourceLsu, const stsp_lsu_t* targetLsu,
                          sts_evseqno_v11_t sequence, bool targetAir, bool* markerMayStand = nullptr);

// One appliance copy of "/event/<localName>" of the source LSU's file system to task.remotePath
// of the target LSU's file system: the result of CopyFileExcuteDup, and its `taskMayRun`.
int ExcuteEventCopyTask(StartFileCopyInfo& task, ServerRestInfo& access,
                        const stsp_lsu_v7_t* sourceLsu, const stsp_lsu_t* targetLsu,
                        const std::string& localName, bool* taskMayRun = nullptr);

// The event set of an import copy (copy/ImportEventStep.h holds it through entry/): made before
// the image is copied, sent once it landed, removed from the source LSU's event directory when it
// goes (DeleteSourceEventFile of the three files, sent or not), its claim let go after that (left
// to the next call when a file of the set stays).
class SourceImportEvent {
public:
    SourceImportEvent() = default;
    ~SourceImportEvent();
    SourceImportEvent(const SourceImportEvent&) = delete;
    SourceImportEvent& operator=(const SourceImportEvent&) = delete;

    // GenerateEvent of the image open in `source` for its copy to `toLsu`, under this set's own
    // claim. 0, or its code with an ERR record ("Failed to GenerateEvent"). Once per set.
    int Make(stsp_image_handle_t source, const stsp_lsu_t* toLsu);
    // CopyEventFileToRemote of the set made. 0, or its result with an ERR record ("Failed to
    // CopyEventFileToRemote"); `*markerMayStand` as CopyEventFileToRemote sets it.
    int Send(StartFileCopyInfo& task, ServerRestInfo& access, bool targetAir, bool* markerMayStand);

private:
    const stsp_lsu_v7_t* m_sourceLsu = nullptr;
    const stsp_lsu_t* m_toLsu = nullptr;
    bool m_made = false;
    std::string m_mountDirectory;
    sts_evseqno_v11_t m_sequence = 0;
    SourceEventSetClaim m_claim;  // until the set is removed
};

// Removes "<mountDirectory>/event/<sequence><suffix>": true once it is gone (or was not there);
// false, with an ERR record, when it stays. The caller then leaves the set's claim to the next
// call (SourceEventSetClaim::LeaveToNextCall), which removes what stays.
bool DeleteSourceEventFile(const std::string& mountDirectory, sts_evseqno_v11_t sequence,
                           const std::string& suffix);

#endif  // VELMORA_REPLICATION_EVENT_H
