// Replicated events of one LSU: the event sets that the peer left in the "event" directory of
// the LSU's file system, turned into events of its server's spool or into an import of its disk
// pool, and the ledger of the events raised, which forgets an image once the LSU deletes it.
#ifndef VELMORA_LSU_REPLICATED_EVENTS_H
#define VELMORA_LSU_REPLICATED_EVENTS_H

#include <cstdint>
#include <string>

#include "lsu/VelmoraLSU.h"

namespace replication_event {

// A set closed by "_target_complete.txt" becomes an event of the server's spool (once: a set that
// repeats an event raised within a day, by its images and source, or by its name for a set without
// images, raises none), a set closed by "_target_targetair.txt" asks for one import of the LSU's
// disk pool per refresh and stays until that import has succeeded. Markers that are never taken
// (malformed names, links) are renamed aside with their sets (".bad"), and records and payloads
// that no marker closed for a day (the rest of a failed sending) are removed. 0 when the
// directory was examined; -1 when the file system is no disk volume of a disk pool or cannot be
// mounted. Refreshes of one LSU take turns (a lock file of the LSU in the spool directory) while
// they read and take its sets; refreshes of all the server's LSUs take turns only for the local
// work of an add (an flock on the spool directory, never held across a read of the appliance), so
// a share that stops answering holds back no other LSU. The import runs after that, one per pool
// at a time: a refresh that finds the pool's import running leaves its sets for a later refresh
// instead of waiting.
int32_t RefreshEvent(VelmoraLSU& lsu);

// Moves one checked set into the spool under its next number and removes its three files; a set
// that fails the checks is renamed aside (".bad"); on any other failure nothing changes and the
// set is tried again at the next refresh.
void CopyEventFromFilesystem(VelmoraLSU& lsu, const std::string& eventFile, const std::string& payloadFile,
                             const std::string& marker);

// The import of the LSU's disk pool that the sets closed by "_target_targetair.txt" in
// `eventDirectory` ask for.
void ImportTargetAIRCopy(VelmoraLSU& lsu, std::string eventDirectory);

// Called once an image of the LSU is deleted (the LSU's image-deleted call, installed while the
// plug-in is loaded): the replicated events raised for it there are forgotten, so that a later
// copy of the image raises its own event. Takes the ledger's own lock, never a refresh's lock (a
// refresh may wait on the appliance's mount for as long as it is dead); does nothing when the
// server has no ledger.
void ForgetRaisedEvents(VelmoraLSU& lsu, const std::string& imageName);

}  // namespace replication_event

#endif  // VELMORA_LSU_REPLICATED_EVENTS_H
