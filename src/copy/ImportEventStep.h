// The replication event of an image copied for import ("_C1_IM" in its name): the copy flow
// (ImageCopy.h) has its event set made before the image is copied, so that a set that cannot be
// made fails the copy before anything lands on the target (a target opened without a stored
// session cannot be looked at, and an image landed there could not be taken back), and has the
// set sent once the image landed. The events are replication/'s, beside this folder: the entry
// folder hands replication's step down while the plug-in is loaded (SetImportEventStep). While
// none is handed down, an import copy fails (ERR record) before its image is copied.
#ifndef VELMORA_IMPORT_EVENT_STEP_H
#define VELMORA_IMPORT_EVENT_STEP_H

#include <memory>

#include "appliance/FileCopyRest.h"
#include "ost/stsp_handles.h"

// The event set of one import copy, made in the source LSU's event directory and claimed there
// for its call. Destroying it removes the set from the source's event directory, sent or not,
// and lets its claim go.
class ImportEventSet {
public:
    virtual ~ImportEventSet() = default;
    // Sends the set's files to the peer with the copy's `task` and `access` (a target-import copy
    // when `targetAir`). 0; otherwise the failed step's code, with an ERR record.
    // `*markerMayStand` is set when the event's marker may stand on the peer all the same (the
    // peer may raise the event: the copied image must stay).
    virtual int Send(StartFileCopyInfo& task, ServerRestInfo& access, bool targetAir, bool* markerMayStand) = 0;
};

// Makes the event set of the image open in `source` for its copy to `toLsu`: 0 with `*set`;
// otherwise the failed step's code, with an ERR record, and nothing of the set left.
using ImportEventStep = int (*)(stsp_image_handle_t source, const stsp_lsu_t* toLsu,
                                std::unique_ptr<ImportEventSet>* set);

// Called once, while the plug-in is loaded; null takes the step back.
void SetImportEventStep(ImportEventStep step);

// The step handed down, or null.
ImportEventStep GetImportEventStep();

#endif  // VELMORA_IMPORT_EVENT_STEP_H
