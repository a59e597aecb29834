// The image copy flow and the replication properties of an LSU.
#include "copy/ImageCopy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "base/ShareAccess.h"
#include "copy/CopySourceName.h"
#include "appliance/CopyTaskWrites.h"
#include "appliance/FileCopyTask.h"
#include "copy/ImportEventStep.h"
#include "lsu/ImageLsuAccess.h"
#include "image/ImageNames.h"
#include "lsu/LSU.h"
#include "lsu/LsuMountPath.h"
#include "common/Log.h"
#include "common/ProductConstants.h"
#include "lsu/VelmoraLSU.h"
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"
#include "ost/stspi_entry_points.h"

namespace {

const char IMPORT_TOKEN[] = "_C1_IM";
const char TARGET_AIR_TOKEN[] = "_C1_IM_R";

// The server record of a copy's target (empty when its handle holds none).
ServerRestInfo TargetServerOf(const stsp_lsu_t* toLsu)
{
    if (toLsu->server_handle != nullptr && toLsu->server_handle->server != nullptr) {
        return toLsu->server_handle->server->GetServerInfo();
    }
    return ServerRestInfo();
}

// What lets a later failed copy to `target` watch and remove what its task writes.
void TellWhenOpenedWithoutCredentials(const ServerRestInfo& target)
{
    if (target.withoutCredentials) {
        LOGGER_ERR("%s was opened without credentials: a session stored for it (its server opened once with its "
                   "user name and password) lets a failed copy watch and remove what its task writes",
                   target.serverIP.c_str());
    }
}

// A failed image copy whose task may still run (its end was not seen) returns only once what
// that task writes to the target's path settled and is gone: the host removes the target of a
// failed copy now, and a file landing later would be a full image no catalog knows of, or would
// fill the path of a later backup of the same name. The watch starts at the first status query
// that fails, while the call still follows its task: the quiet time it waits after the queries
// gave up counts what it saw meanwhile, not the same time twice.
class UnendedImageCopyWatch {
public:
    UnendedImageCopyWatch(const stsp_lsu_t* toLsu, const std::string& remotePath)
        : m_toLsu(toLsu), m_remotePath(remotePath)
    {
    }
    // One look at the destination (the first one that can finds and opens its directory). The
    // copy may yet succeed: a look-up or a listing that fails here is a DBG record only.
    void Look()
    {
        if (Open(/*atTheWait=*/false)) {
            TakeCopyTaskLook(m_directory.get(), m_what, NamesOfTaskWritingTo(m_name), m_looks, /*quiet=*/true);
        }
    }
    // Waits, from the looks taken already, until what the task writes settled, and removes it
    // but for what `before` found unchanged. Whatever keeps the task's writes on the target
    // (no look-up, no directory, no listing for the quiet time, a look before that vouches for
    // nothing, an entry that cannot be removed) tells the administrator where, and what to do;
    // so does a source link that stayed (`sourceWithdrawn` false): a task the appliance still
    // queues can read its source and write after the watch settled.
    void RemoveWrites(const CopyTaskTraces& before, bool sourceWithdrawn)
    {
        const bool removed = Open(/*atTheWait=*/true) &&
                             RemoveCopyTaskWritesOnceSettled(m_directory.get(), m_what, NamesOfTaskWritingTo(m_name),
                                                             before, m_looks);
        if (!removed || !sourceWithdrawn) {
            TellWhatMayLand();
        }
    }

private:
    // Opens the destination's directory unless it is open. A look-up that fails (the network
    // that fails the status queries may fail it too) is tried again at the wait, and at a look
    // once a minute has passed (the status queries look every few seconds). Only the wait's
    // look-up, once the copy failed, writes ERR records for what then stays unwatched.
    bool Open(bool atTheWait)
    {
        if (m_directory.get() >= 0) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!atTheWait && m_failedAt && now - *m_failedAt < std::chrono::minutes(1)) {
            return false;
        }
        m_failedAt = now;
        std::string mount;
        if (GetLsuLiveMountPath(m_toLsu, m_remotePath, mount,
                                atTheWait ? LiveMountLookUp::Logged : LiveMountLookUp::Quiet) != STS_EOK) {
            return false;
        }
        m_what = mount + m_remotePath;
        m_name = m_remotePath.substr(1);
        m_directory.reset(share::OpenPath(mount, O_RDONLY | O_DIRECTORY));
        if (m_directory.get() < 0) {
            LOG_LOOK_UP_FAILURE(!atTheWait, "The directory of %s cannot be opened to watch its copy task, errno %d: "
                                "what the task writes stays", m_what.c_str(), errno);
        }
        if (m_directory.get() >= 0) {
            m_failedAt.reset();
        }
        return m_directory.get() >= 0;
    }
    // The appliance lists no tasks: one whose start reply was lost, or whose status queries
    // failed for the quiet time, can be followed no further, and what it writes lands after
    // the host was told the copy failed unless the watch removed it. The administrator is
    // told where, and what to do.
    void TellWhatMayLand() const
    {
        const ServerRestInfo target = TargetServerOf(m_toLsu);
        LOGGER_ERR("The copy task to %s of LSU <%s> on %s may still write after this copy is reported failed: once "
                   "that file (and any hidden temporary of that name) stops changing, delete it on the target unless "
                   "a later copy of the image succeeded: it is a whole copy of the image, which the host was told "
                   "failed and no replication event announces",
                   m_remotePath.c_str(), HostLsuName(m_toLsu).c_str(), target.serverIP.c_str());
        TellWhenOpenedWithoutCredentials(target);
    }

    const stsp_lsu_t* m_toLsu;
    std::string m_remotePath;
    std::optional<std::chrono::steady_clock::time_point> m_failedAt;  // the last look-up that failed
    std::string m_what;
    std::string m_name;
    share::ScopedFd m_directory{-1};
    CopyTaskLooks m_looks;
};

// A failed image copy whose task started and ended (the appliance reported the failure): the
// appliance may leave that task's temporary on the target for good. Temporary names of the
// destination that appeared or changed since the look before the task go once none of them
// changed for the quiet time (another call's task may write its own there meanwhile); what the
// look could not vouch for stays.
void RemoveTemporariesOfEndedImageCopy(const stsp_lsu_t* toLsu, const std::string& remotePath,
                                       const CopyTaskTraces& before)
{
    // Whatever keeps the temporary from being removed (no look before the task, no mount of the
    // target: a target opened without a stored session; no directory, no listing, a removal that
    // failed) tells the administrator where it may stay, once.
    const auto tellWhatMayStay = [&] {
        const ServerRestInfo target = TargetServerOf(toLsu);
        LOGGER_ERR("The failed copy task to %s of LSU <%s> on %s may have left its temporary (a hidden name holding "
                   "%s) on the target, where this host cannot remove it: delete it there",
                   remotePath.c_str(), HostLsuName(toLsu).c_str(), target.serverIP.c_str(),
                   remotePath.substr(1).c_str());
        TellWhenOpenedWithoutCredentials(target);
    };
    std::string mount;
    if (!before.whole || GetLsuMountPath(toLsu, mount) != STS_EOK) {
        tellWhatMayStay();
        return;
    }
    const std::string what = mount + remotePath;
    share::ScopedFd directory(share::OpenPath(mount, O_RDONLY | O_DIRECTORY));
    if (directory.get() < 0) {
        LOGGER_ERR("The directory of %s cannot be opened to remove its failed task's temporary, errno %d", what.c_str(),
                   errno);
        tellWhatMayStay();
        return;
    }
    const std::string name = remotePath.substr(1);
    const CopyTaskNames writes = NamesOfTaskWritingTo(name);
    const CopyTaskNames temporaries = [&](const std::string& entry) { return entry != name && writes(entry); };
    CopyTaskTraces left = LookAtCopyTaskTraces(directory.get(), what, temporaries);
    if (!left.whole) {
        tellWhatMayStay();
        return;
    }
    bool newSinceBefore = false;
    for (const auto& entry : left.entries) {
        auto stood = before.entries.find(entry.first);
        newSinceBefore = newSinceBefore || stood == before.entries.end() || !UnchangedFile(stood->second, entry.second);
    }
    if (!newSinceBefore) {
        return;
    }
    // Another call's task to the same name (another media server's copy) may be writing its own
    // temporary there now: only what stopped changing for the quiet time is a failed task's.
    left = WaitUntilCopyTaskWritesSettled(directory.get(), what, temporaries, CopyTaskLookWatcher(),
                                          CopyTaskWait::TemporaryMayChange);
    if (!left.whole || !RemoveSettledCopyTaskWrites(directory.get(), what, left, before)) {
        tellWhatMayStay();
    }
}

// What stands at the names the copy task to `remotePath` may write before it starts: the
// watch after a failure keeps these when they did not change.
CopyTaskTraces LookBeforeImageCopy(const stsp_lsu_t* toLsu, const std::string& remotePath)
{
    std::string mount;
    if (GetLsuMountPath(toLsu, mount) != STS_EOK) {
        return CopyTaskTraces();
    }
    return LookBeforeCopyTaskTo(mount + remotePath);
}

// The image file at `remotePath` on the target as the copy task left it once the appliance
// reported it done: what the removal after a failed event set may take.
CopyTaskTraces LookAtCopiedImage(const stsp_lsu_t* toLsu, const std::string& remotePath)
{
    std::string mount;
    if (GetLsuMountPath(toLsu, mount) != STS_EOK) {
        return CopyTaskTraces();
    }
    const std::string name = remotePath.substr(1);
    share::ScopedFd directory(share::OpenPath(mount, O_RDONLY | O_DIRECTORY));
    if (directory.get() < 0) {
        return CopyTaskTraces();
    }
    return LookAtCopyTaskTraces(directory.get(), mount + remotePath,
                                [&name](const std::string& entry) { return entry == name; });
}

// A copy whose image landed but whose event set failed is reported failed: the image it wrote
// goes, so that no image stays on the target that no event announces and no catalog knows.
// Only the file the call's task produced (`landed`, unchanged since) is removed, never one that
// stood unchanged before the task (`before`). What cannot be removed stays, with an ERR record.
void RemoveImageOfCopyWithoutEvent(const stsp_lsu_t* toLsu, const std::string& remotePath,
                                   const CopyTaskTraces& landed, const CopyTaskTraces& before)
{
    const std::string name = remotePath.substr(1);
    auto copied = landed.entries.find(name);
    std::string mount;
    if (!landed.whole || copied == landed.entries.end() || GetLsuMountPath(toLsu, mount) != STS_EOK) {
        LOGGER_ERR("The image %s of the copy whose event set failed cannot be looked at on the target: it stays",
                   remotePath.c_str());
        return;
    }
    const std::string what = mount + remotePath;
    share::ScopedFd directory(share::OpenPath(mount, O_RDONLY | O_DIRECTORY));
    struct stat now;
    if (directory.get() < 0 || fstatat(directory.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        LOGGER_ERR("The image %s of the copy whose event set failed cannot be looked at, errno %d: it stays",
                   what.c_str(), errno);
        return;
    }
    auto stood = before.entries.find(name);
    if (!UnchangedFile(now, copied->second) ||
        (stood != before.entries.end() && UnchangedFile(stood->second, now))) {
        LOGGER_ERR("The image %s is no longer the file the failed copy wrote: it stays", what.c_str());
        return;
    }
    if (unlinkat(directory.get(), name.c_str(), 0) != 0) {
        LOGGER_ERR("Cannot remove the image %s of the copy whose event set failed, errno %d: it stays",
                   what.c_str(), errno);
        return;
    }
    LOGGER_INFO("Removed the image %s: its copy failed to send its event set", what.c_str());
}

}  // namespace

void FillCopyTask(StartFileCopyInfo& task, ServerRestInfo& access, const stsp_lsu_v7_t* sourceLsu,
                  const stsp_lsu_t* targetLsu, const sts_image_def_v10_t* image)
{
    std::string baseName;
    std::string date;
    (void)ImageNamesFromHost(*image, baseName, date);
    task.localPath = "/" + baseName + ":" + date + IMAGE_FILE_SUFFIX;
    LOGGER_DBG("local Path : %s!", task.localPath.c_str());
    task.remotePath = task.localPath;
    LOGGER_DBG("remote Path : %s!", task.remotePath.c_str());
    task.localFileSystemName = HostLsuName(sourceLsu);
    task.remoteFileSystemName = HostLsuName(targetLsu);
    if (sourceLsu->server_handle != nullptr && sourceLsu->server_handle->server != nullptr) {
        access = sourceLsu->server_handle->server->GetServerInfo();
    }
}

int copy_image(const stsp_lsu_t* toLsu, const sts_image_def_v10_t* /*toIdef*/, stsp_image_handle_t source,
               sts_opname_v11_t /*opname*/, int /*eventFlag*/)
{
    LOGGER_DBG("Enter copy_image");
    if (toLsu == nullptr || source == nullptr) {
        return STS_EINVAL;
    }
    sts_image_info_v10_t info;
    memset(&info, 0, sizeof info);
    int rc = stspi_get_image_prop_v11(source, &info);
    if (rc != STS_EOK) {
        return rc;
    }
    ImageDefinition names;
    if (!CheckedImageNames(&source->image_def, names)) {
        LOGGER_ERR("Image name %s refused for a copy.", HostImageName(&source->image_def).c_str());
        return STS_EINVAL;
    }
    if (source->lsu.server_handle == nullptr || source->lsu.server_handle->server == nullptr) {
        LOGGER_ERR("Storage server handle is null for LSU <%s>", HostLsuName(&source->lsu).c_str());
        return STS_EINTERNAL;
    }
    StartFileCopyInfo task;
    ServerRestInfo access;
    FillCopyTask(task, access, &source->lsu, toLsu, &source->image_def);
    const bool targetAir = names.basename.find(TARGET_AIR_TOKEN) != std::string::npos;
    const bool eventWanted = names.basename.find(IMPORT_TOKEN) != std::string::npos;
    // An import copy's event set is made before its image is copied: a set that cannot be made
    // then fails the copy before anything lands on a target this host may not be able to look at.
    std::unique_ptr<ImportEventSet> eventSet;
    if (eventWanted) {
        const ImportEventStep makeEventSet = GetImportEventStep();
        if (makeEventSet == nullptr) {
            LOGGER_ERR("No step sends the replication event of an image copied for import: the copy of %s fails",
                       task.remotePath.c_str());
            return STS_EINTERNAL;
        }
        rc = makeEventSet(source, toLsu, &eventSet);
        if (rc != STS_EOK) {
            return rc;
        }
    }
    std::string relationId;
    bool taskMayRun = false;
    const CopyTaskTraces before = LookBeforeImageCopy(toLsu, task.remotePath);
    const std::string imageFile = task.localPath;
    std::unique_ptr<CopySourceName> sourceName = OwnNameOfCopySource(source, imageFile);
    if (sourceName) {
        task.localPath = "/" + sourceName->Name();
    }
    UnendedImageCopyWatch watch(toLsu, task.remotePath);
    bool taskStarted = false;
    int copied = CopyFileExcuteDup(task, access, relationId, &taskMayRun, [&watch] { watch.Look(); }, &taskStarted);
    // A task the appliance still queues finds no source from now on, unless the link stays or
    // none was made (the task then reads the image under its own name).
    bool sourceWithdrawn = false;
    if (sourceName) {
        sourceWithdrawn = sourceName->Linked() && sourceName->Withdraw();
        task.localPath = imageFile;
    }
    if (copied != 0 && taskMayRun) {
        watch.RemoveWrites(before, sourceWithdrawn);
    } else if (copied != 0 && taskStarted) {
        RemoveTemporariesOfEndedImageCopy(toLsu, task.remotePath, before);
    }

    LOGGER_DBG("copy result %d, image name %s, target AIR %d, event %d", copied, names.basename.c_str(),
               targetAir ? 1 : 0, eventWanted ? 1 : 0);
    if (copied != 0 || !eventWanted) {
        return copied;  // an event set made goes with `eventSet`, unsent
    }

    const CopyTaskTraces landed = LookAtCopiedImage(toLsu, task.remotePath);
    const std::string imagePath = task.remotePath;
    bool markerMayStand = false;
    rc = eventSet->Send(task, access, targetAir, &markerMayStand);
    eventSet.reset();  // the set leaves the source's event directory, sent or not
    if (rc != 0) {
        if (markerMayStand) {
            // The peer may raise the event of that image: removing it would leave the event
            // naming an image that is gone.
            LOGGER_ERR("The image %s stays on the target: the marker of its event set may stand there",
                       imagePath.c_str());
        } else {
            RemoveImageOfCopyWithoutEvent(toLsu, imagePath, landed, before);
        }
        return rc;
    }
    return copied;
}

int copy_image_to_replication_target(const sts_image_def_v10_t* toIdef, stsp_image_handle_t source,
                                     sts_opname_v11_t opname, int eventFlag)
{
    LOGGER_DBG("Enter copy_image_to_replication_target");
    if (source == nullptr) {
        return STS_EINVAL;
    }
    sts_lsu_info_v11_t info;
    memset(&info, 0, sizeof info);
    int rc = stspi_get_lsu_prop_byname_v11(&source->lsu, &info);
    if (rc != STS_EOK) {
        LOGGER_ERR("stspi_get_lsu_prop_byname_v11 failed");
        return rc;
    }
    sts_uint32_t n = info.lsu_def.sld_rep_targets;
    if (n == 0) {
        LOGGER_ERR("lsuinfo.lsu_def.sld_rep_targets is 0");
        return STS_EOK;
    }
    std::vector<sts_lsu_spec_v11_t> specs(n);
    memset(specs.data(), 0, sizeof(sts_lsu_spec_v11_t) * n);
    rc = stspi_get_lsu_replication_prop_v11(&source->lsu, 0, nullptr, n, specs.data());
    if (rc != STS_EOK) {
        return rc;
    }
    LOGGER_DBG("replication_target num : %d", static_cast<int>(n));
    for (const sts_lsu_spec_v11_t& spec : specs) {
        std::string serverName(spec.ls_server, strnlen(spec.ls_server, sizeof spec.ls_server));
        stsp_server_handle_s* target = nullptr;
        rc = stspi_open_target_server_v11(source->lsu.server_handle, serverName.c_str(), nullptr, nullptr, &target);
        if (rc != STS_EOK) {
            if (target != nullptr) {
                (void)stspi_close_server_v11(target);
                delete target;
            }
            return rc;
        }
        stsp_lsu_v7_t targetLsu;
        memset(&targetLsu, 0, sizeof targetLsu);
        targetLsu.server_handle = target;
        memcpy(targetLsu.lsu_name, spec.ls_lsu.sln_name, sizeof targetLsu.lsu_name);
        targetLsu.lsu_name[sizeof targetLsu.lsu_name - 1] = '\0';
        rc = copy_image(&targetLsu, toIdef, source, opname, eventFlag);
        (void)stspi_close_server_v11(target);
        // Nothing but this copy ever saw the handle: it goes with its server.
        delete target;
        if (rc != STS_EOK) {
            LOGGER_ERR("copy_image failed");
            return rc;
        }
    }
    return STS_EOK;
}

void GetImageList(sts_event_v11_t& /*event*/, sts_opname_v11_t opname, stsp_image_handle_t image,
                  std::vector<sts_image_def_v10_t>& list, int& result)
{
    LOGGER_DBG("imageset.op_name :%s", std::string(opname.op_name, strnlen(opname.op_name, sizeof opname.op_name)).c_str());
    LOGGER_DBG("for replication");
    sts_image_info_v10_t info;
    memset(&info, 0, sizeof info);
    result = stspi_get_image_prop_v11(image, &info);
    list.push_back(info.image_def);
    LOGGER_DBG("for replication %d", static_cast<int>(list.size()));
}

int LsuReplicationPartners(const stsp_lsu_v7_t* lsu, sts_uint32_t nsource, sts_lsu_spec_v11_t* sources,
                           sts_uint32_t ntarget, sts_lsu_spec_v11_t* targets)
{
    if (lsu == nullptr) {
        return STS_EINVAL;
    }
    LOGGER_DBG("Enter stspi_get_lsu_replication_prop_v11");
    LSU* found = nullptr;
    if (lsu->server_handle != nullptr && lsu->server_handle->server != nullptr) {
        LSUDefinition definition;
        definition.name = HostLsuName(lsu);
        found = lsu->server_handle->server->GetLSU(&definition);
    }
    if (found == nullptr) {
        LOGGER_ERR("Get LSU error!");
        return STS_EINVAL;
    }
    sts_lsu_info_v11_t info;
    memset(&info, 0, sizeof info);
    int rc = stspi_get_lsu_prop_byname_v11(lsu, &info);
    if (rc != STS_EOK) {
        LOGGER_ERR("Get lsu prop byname failed!");
        return rc;
    }
    // Partner lists are set once when the LSU is built; a copy is read.
    VelmoraLSU* velmora = dynamic_cast<VelmoraLSU*>(found);
    LSUInfo partners = velmora != nullptr ? velmora->SnapshotInfo() : *found->GetInfo();
    sts_uint32_t flags = info.lsu_def.lsu_flags;
    if (sources != nullptr && (flags & LSU_FLAG_REPLICATION_TARGET) != 0) {
        if (nsource != partners.sources.size()) {
            LOGGER_ERR("LSU source size is not equal nsource");
            return STS_EINVAL;
        }
        for (sts_uint32_t i = 0; i < nsource; ++i) {
            sources[i] = partners.sources[i];
        }
    }
    if (targets != nullptr && (flags & LSU_FLAG_REPLICATION_SOURCE) != 0) {
        if (ntarget != partners.targets.size()) {
            LOGGER_ERR("LSU tager size is not equal ntarget");
            return STS_EINVAL;
        }
        for (sts_uint32_t i = 0; i < ntarget; ++i) {
            targets[i] = partners.targets[i];
        }
    }
    LOGGER_DBG("stspi_get_lsu_replication_prop_v11 SUCCESS");
    return STS_EOK;
}
