// The host's extent copy between two open images (stspi_copy_extent_v11, declared with the
// other entry points). The appliance copies no ranges: the source appliance's file-copy service
// copies the whole source image file over the target image's file, and the size of the source
// image (its data, without the 262144-byte header) is reported as the number of bytes copied,
// whatever offsets and length the host gave. The copied file arrives with the source image's
// header: the target's own definition is written back over it, and the target's handle moves
// onto the new file, so the target is listed under its own name and its handle reads, sizes and
// writes the copied file.
//
// The two file systems need a pair of file-copy relations for the copy: relation 1 on the
// target appliance (target file system towards the source's, copyDirect 1) and relation 2 on the
// source appliance (source towards target, copyDirect 0). A relation that already exists is
// used as it is and left in place; a relation the call creates is removed again when the call
// ends: relation 2 with "?forceDeleteOnDemandCfg=1", relation 1 without it. A failed copy
// removes the target image, or records it in the pending-delete file when it cannot be removed
// now.
//
// Runs on the caller's thread and blocks for the whole copy; nothing is locked. Two calls for
// the same pair of file systems at once may find each other's relations.
#ifndef VELMORA_EXTENT_COPY_H
#define VELMORA_EXTENT_COPY_H

#include <string>
#include <vector>

#include "FileCopyRest.h"
#include "sts_types.h"

// The relations one extent copy created, with the ids the source appliance gave them (none for
// a relation it did not create). A creation whose reply was lost is sent again and may leave two
// relations of the same two file systems: every one of them is the call's own, and is removed.
struct ExtentCopyRelations {
    bool madeOnTarget = false;
    bool madeOnSource = false;
    std::vector<std::string> sourceRelationIds;
};

// Creates the relations of the pair that do not exist yet: 0 or -1. On -1 a relation this call
// created on the target is removed again. `made` (when not null) tells what was created.
int CreateFileCopyDouble(stsp_image_handle_t source, stsp_image_handle_t target,
                         ExtentCopyRelations* made = nullptr);

// Finds every relation 1 on the target appliance (the task's remote file system towards its
// local one, copyDirect 1) and deletes them; reports nothing.
void DeleteTargetFileCopy(stsp_image_handle_t target, const StartFileCopyInfo& task);

#endif  // VELMORA_EXTENT_COPY_H
