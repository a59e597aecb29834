// The replication event that follows an image copied for import ("_C1_IM" in its name): the copy
// flow (ImageCopy.h) has the image copied, then hands the event to this step. The events are
// replication/'s, beside this folder: the entry folder hands replication's step down while the
// plug-in is loaded (SetImportEventStep). While none is handed down, an import copy fails (ERR
// record) and its image is removed from the target, as after any failed event step: an image
// the peer never hears of is no copy the host may count on.
#ifndef VELMORA_IMPORT_EVENT_STEP_H
#define VELMORA_IMPORT_EVENT_STEP_H

#include "appliance/FileCopyRest.h"
#include "ost/stsp_handles.h"

// Builds the event of the image open in `source`, copied to `toLsu`, sends its files to the peer
// with the copy's `task` and `access` (a target-import copy when `targetAir`), and removes them
// from the source's event directory. 0; otherwise the failed step's code, with an ERR record.
// `*markerMayStand` is set when the event's marker may stand on the peer all the same (the peer
// may raise the event: the copied image must stay).
using ImportEventStep = int (*)(stsp_image_handle_t source, const stsp_lsu_t* toLsu, StartFileCopyInfo& task,
                                ServerRestInfo& access, bool targetAir, bool* markerMayStand);

// Called once, while the plug-in is loaded; null takes the step back.
void SetImportEventStep(ImportEventStep step);

// The step handed down, or null.
ImportEventStep GetImportEventStep();

#endif  // VELMORA_IMPORT_EVENT_STEP_H
