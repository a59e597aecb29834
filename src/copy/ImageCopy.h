// One image copy that NetBackup asks for, carried out by the appliances' file-copy service: the
// image file goes from the source LSU's file system to the target LSU's under the same name, and
// for an image replicated for import ("_C1_IM" in its name) the replication event follows it as
// files (ReplicationEvent.h): its set is made on the source before the image is copied (a set
// that cannot be made fails the copy before anything lands on the target) and sent once the
// image landed. Also the replication partners of an LSU as host records.
//
// Everything runs on the caller's thread (a host thread, or the task worker of the asynchronous
// task manager) and blocks until the appliance has finished; nothing here calls back into the
// task manager.
#ifndef VELMORA_IMAGE_COPY_H
#define VELMORA_IMAGE_COPY_H

#include <vector>

#include "appliance/FileCopyRest.h"
#include "lsu/StorageServer.h"
#include "ost/sts_types.h"

// Copies the image open in `source` to `toLsu`: 0, -1 when the appliance copy failed, otherwise
// the OST code of the failed step (image properties; a refused image name 2060001; the event
// steps). The target image definition, the operation name and the event flag are not consulted:
// the copy keeps the source image's base name and date.
int copy_image(const stsp_lsu_t* toLsu, const sts_image_def_v10_t* toIdef, stsp_image_handle_t source,
               sts_opname_v11_t opname, int eventFlag);

// Copies the image to every replication target of its LSU in turn, stopping at the first failure
// (copies already made stay). 0 also when the LSU has no target.
int copy_image_to_replication_target(const sts_image_def_v10_t* toIdef, stsp_image_handle_t source,
                                     sts_opname_v11_t opname, int eventFlag);

// The task record and access data of an image copy from `sourceLsu` to `targetLsu`.
void FillCopyTask(StartFileCopyInfo& task, ServerRestInfo& access, const stsp_lsu_v7_t* sourceLsu,
                  const stsp_lsu_t* targetLsu, const sts_image_def_v10_t* image);

// The replication sources and targets of the LSU `lsu` as host records (the entry point
// stspi_get_lsu_replication_prop_v11): `nsource` sources into `sources` when the LSU is a
// replication target, `ntarget` targets into `targets` when it is a source. STS_EOK;
// STS_EINVAL (ERR record) for an LSU that is not found or counts that differ from the LSU's;
// the code of a failed LSU property look-up. An exception is the caller's to catch.
int LsuReplicationPartners(const stsp_lsu_v7_t* lsu, sts_uint32_t nsource, sts_lsu_spec_v11_t* sources,
                           sts_uint32_t ntarget, sts_lsu_spec_v11_t* targets);

// Appends the image definition of `image` to `list` (whatever the properties call gave; a
// zero-filled definition when it failed) and gives that call's result. Nothing calls it.
void GetImageList(sts_event_v11_t& event, sts_opname_v11_t opname, stsp_image_handle_t image,
                  std::vector<sts_image_def_v10_t>& list, int& result);

#endif  // VELMORA_IMAGE_COPY_H
