// Where an LSU is mounted on this media server: the directory the image copies and the
// replication events read and write the LSU's file system through.
#ifndef VELMORA_LSU_MOUNT_PATH_H
#define VELMORA_LSU_MOUNT_PATH_H

#include <string>

#include "ost/stsp_handles.h"

// The directory of the first mount of the LSU (mounting it first, LookUpMountedLsu): 0;
// 2060013 when the server has no such LSU; 2060022 when there is no server, the appliance
// was not reached or the LSU cannot be mounted (ERR record).
int GetLsuMountPath(const stsp_lsu_t* lsu, std::string& path);

// Like GetLsuMountPath, for watching what an appliance copy task writes to the LSU: also
// 2060022 (ERR record: what the task to `destination` writes stays, unwatched) when the mount
// shows the LSU's replication pair's snapshot, where the task's writes never appear, or when
// whether it does is not known (ost.conf could not be read).
// Quiet: each failed step is a DBG record only, for a look that is taken again later and whose
// failure is reported (if ever) by the caller.
enum class LiveMountLookUp { Logged, Quiet };
int GetLsuLiveMountPath(const stsp_lsu_t* lsu, const std::string& destination, std::string& path,
                        LiveMountLookUp how = LiveMountLookUp::Logged);

#endif  // VELMORA_LSU_MOUNT_PATH_H
