// Hands the copy flow (copy/ImportEventStep.h) the replication event step of import copies
// (replication/ReplicationEvent.h): the two folders sit beside each other and name nothing of
// each other.
#include "copy/ImportEventStep.h"
#include "replication/ReplicationEvent.h"

namespace {

// Installed while the plug-in is loaded (static initialisation), before any of its entry points
// can be called.
const bool installed = [] {
    SetImportEventStep(SendImportEvent);
    return true;
}();

}  // namespace
