// Where an LSU is mounted on this media server (see LsuMountPath.h).
#include "lsu/LsuMountPath.h"

#include <map>

#include "common/Log.h"
#include "image/ImageNames.h"
#include "lsu/ImageLsuAccess.h"
#include "lsu/VelmoraLSU.h"
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"

namespace {

// The first mount of the LSU, and the LSU.
int LookUpLsuMount(const stsp_lsu_t* lsu, std::string& path, VelmoraLSU** lsuFound, bool quiet = false)
{
    // The name is taken before the null checks so the record can name the LSU; it is empty when
    // `lsu` itself is null.
    std::string name = lsu != nullptr ? HostLsuName(lsu) : std::string();
    // This covers a null `lsu`, which HostLsuName and LookUpMountedLsu would dereference.
    if (lsu == nullptr || lsu->server_handle == nullptr || lsu->server_handle->server == nullptr) {
        LOG_LOOK_UP_FAILURE(quiet, "Storage server handle is null for LSU <%s>", name.c_str());
        return STS_EINTERNAL;
    }
    LOGGER_DBG("ldef.name LSU Name -> %s", name.c_str());
    VelmoraLSU* found = nullptr;
    LsuStep step = LsuStep::Ok;
    // A missing LSU answers STS_ENOENT and a failed mount answers STS_EINTERNAL; the subject
    // appears only in the no-server record.
    LsuLookup call{"GetLsuMountPath", "LSU <" + name + ">", STS_ENOENT, STS_EINTERNAL};
    call.quiet = quiet;
    int status = LookUpMountedLsu(call, lsu, &found, &step);
    if (status != STS_EOK) {
        return status;
    }
    // The map is ordered by key, so the "first" mount is the one with the smallest key.
    std::map<mp_string, mp_string> mounts = found->GetMountPointsMap();
    if (mounts.empty()) {
        LOG_LOOK_UP_FAILURE(quiet, "GetLsuMountPath STS_EINTERNAL: No mount of LSU %s is listed", name.c_str());
        return STS_EINTERNAL;
    }
    path = mounts.begin()->second;
    *lsuFound = found;
    LOGGER_DBG("GetLsuMountPath OK, LSUname %s, path %s", name.c_str(), path.c_str());
    return STS_EOK;
}

}  // namespace

int GetLsuMountPath(const stsp_lsu_t* lsu, std::string& path)
{
    LOGGER_DBG("GetLsuMountPath");
    VelmoraLSU* found = nullptr;
    // Only the path is wanted here; the LSU found is dropped.
    return LookUpLsuMount(lsu, path, &found);
}

int GetLsuLiveMountPath(const stsp_lsu_t* lsu, const std::string& destination, std::string& path,
                        LiveMountLookUp how)
{
    VelmoraLSU* found = nullptr;
    const bool quiet = how == LiveMountLookUp::Quiet;
    // In quiet mode the look-up's own records are DBG too, and this record adds which copy task's
    // destination goes unwatched.
    int status = LookUpLsuMount(lsu, path, &found, quiet);
    if (status != STS_EOK) {
        LOG_LOOK_UP_FAILURE(quiet, "The target LSU <%s> cannot be reached to watch the copy task to %s: what it writes stays",
                   HostLsuName(lsu).c_str(), destination.c_str());
        return status;
    }
    bool snapshot = false;
    // On this failure, and on the snapshot one below, `path` is already set from the look-up, so
    // the caller must go by the status rather than by `path`.
    if (!found->MountsShowPairSnapshot(snapshot, quiet)) {
        LOG_LOOK_UP_FAILURE(quiet, "Whether the target LSU <%s> shows the live file system is not known: what the copy task to %s "
                   "writes stays and is not watched", HostLsuName(lsu).c_str(), destination.c_str());
        return STS_EINTERNAL;
    }
    // A mount through the replication pair's snapshot never shows the task's writes, so watching
    // them there would see nothing.
    if (snapshot) {
        LOG_LOOK_UP_FAILURE(quiet, "The target LSU <%s> is mounted through its replication pair's snapshot, where the copy task to "
                   "%s does not write: what it writes stays and is not watched", HostLsuName(lsu).c_str(),
                   destination.c_str());
        return STS_EINTERNAL;
    }
    return STS_EOK;
}
