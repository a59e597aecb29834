// The host's extent copy between two open images (CopyExtent, which the entry point
// stspi_copy_extent_v11 calls). The appliance copies no ranges: the source appliance's file-copy service
// copies the whole source image file, and the size of the source image (its data, without the
// 262144-byte header) is reported as the number of bytes copied, whatever offsets and length
// the host gave; a copy that fails reports 0.
//
// The copy lands under a staging name of the call's own beside the target and becomes the
// target only once it is done: the target keeps its reserved region (definition and metadata),
// only its data comes from the source, and its handle moves onto the new file
// (ExtentCopyTarget.h). A call killed at any point leaves the target as it was.
//
// The two file systems need a pair of file-copy relations (ExtentCopyRelations.h): relation 1
// on the target appliance (target file system towards the source's, copyDirect 1) and relation
// 2 on the source appliance (source towards target, copyDirect 0). A relation the appliance
// lists already is used; one an extent copy made is shared by the calls of the pair and
// removed by the last of them (relation 2 with "?forceDeleteOnDemandCfg=1", relation 1 without
// it), or, after a crash, by the next call of the pair.
//
// A failed copy removes the target image, or records it in the pending-delete file when it
// cannot be removed now. Runs on the caller's thread and blocks for the whole copy.
#ifndef VELMORA_EXTENT_COPY_H
#define VELMORA_EXTENT_COPY_H

#include "copy/ExtentCopyRelations.h"
#include "ost/sts_types.h"

// The pair of file systems of a copy from `source` to `target`: false (ERR record) when a
// storage server handle is missing.
bool ExtentCopyPairOf(stsp_image_handle_t source, stsp_image_handle_t target, ExtentCopyPair& pair);

// Copies the image open in `source` over the image open in `target` (the host's offsets and
// flags are not consulted): STS_EOK with `*bytesCopied` the source's data size; STS_EINVAL for a
// null argument; -1 (ERR record, the target removed or recorded for removal) when the copy
// failed, `*bytesCopied` then 0. An exception is the caller's to catch.
int CopyExtent(stsp_image_handle_t target, stsp_image_handle_t source, sts_uint64_t sourceOffset,
               sts_uint64_t length, sts_uint64_t* bytesCopied);

#endif  // VELMORA_EXTENT_COPY_H
