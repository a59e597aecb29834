// Destinations on a target share that a copy reported failed keeps watched after its call.
//
// A copy whose task's end was not seen (the start's reply or the status queries were lost)
// watches the destination until nothing there changes for a quiet time; a task the appliance
// queues longer than that writes the whole file after the host was told the copy failed. So such
// a call leaves a mark beside the destination (a hidden name that is never an image), and every
// later copy to that directory, from any media server, first removes what landed at a marked
// destination: the destination itself and the appliance's temporary names of it. A mark goes
// once the destination it names landed and was removed, or when a new copy to that same
// destination starts (that call owns the name from then on).
#ifndef VELMORA_COPY_PENDING_REMOVALS_H
#define VELMORA_COPY_PENDING_REMOVALS_H

#include <string>

// Marks `destination` (an entry name of the open `directory`) as pending removal. `what` names
// the directory in records. False (ERR record) when the mark could not be made.
bool MarkDestinationPendingRemoval(int directory, const std::string& what, const std::string& destination);

// Removes what landed at every marked destination of `directory` and the marks whose
// destination landed; the mark of `ownDestination` (the calling copy's, empty for none) goes in
// any case. A directory that cannot be listed, or an entry that cannot be removed, keeps its
// mark for the next copy (ERR record).
void RemoveWhatLandedAtPendingDestinations(int directory, const std::string& what, const std::string& ownDestination);

// The name of the mark of `destination`: never an image file name, never a name a copy task
// to `destination` writes.
std::string PendingRemovalMarkOf(const std::string& destination);

#endif  // VELMORA_COPY_PENDING_REMOVALS_H
