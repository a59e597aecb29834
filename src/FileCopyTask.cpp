/*
 * Runs an appliance file copy between two file systems: looks up the file copy relation from the
 * local to the remote file system, starts a copy task along it, then polls the task's status,
 * sleeping one poll period between queries. CopyFileExcuteDup takes a prepared task and a server,
 * hands the relation id back to its caller, deletes the task whatever the outcome, and counts
 * event marker files as copied even when their task fails. CopyFileExcute builds the task itself
 * from the source LSU's storage server and the image's checked names, copying the image file to
 * the same path on the target file system. Both read the poll period anew on every round.
 */
#include "FileCopyTask.h"

#include "Common.h"
#include "ImageLsuAccess.h"
#include "ImageNames.h"
#include "Log.h"
#include "ProductConstants.h"
#include "StorageServer.h"
#include "fenlock.h"
#include "stsp_handles.h"

namespace {

const char TASK_DELETE_PREFIX[] = "file_copy_task/";

// The bytes are zeroed before clearing, so the secret does not stay behind in the string's buffer.
void Wipe(mp_string& text)
{
    if (!text.empty()) {
        (void)memset_s(&text[0], text.size(), 0, text.size());
    }
    text.clear();
}

void DeleteTask(ServerRestInfo& server, const std::string& taskId)
{
    std::string resource = TASK_DELETE_PREFIX + taskId;
    LOGGER_DBG("Enter to delete file_copy_task %s", resource.c_str());
    // The access info carries the password, wiped once the delete has been sent.
    ServerInfo info = FileCopyServerInfo(server, false);
    (void)DeleteFileCopy(info, resource);
    Wipe(info.password);
}

StorageServer* ServerOf(const stsp_lsu_v7_t* lsu)
{
    // A null LSU or server handle gives null, which CopyFileExcute refuses.
    if (lsu == nullptr || lsu->server_handle == nullptr) {
        return nullptr;
    }
    return lsu->server_handle->server;
}

}  // namespace

bool IsEventMarkerPath(const std::string& remotePath)
{
    // Either suffix anywhere in the path makes it a marker.
    return remotePath.find(TARGET_COMPLETE_FILE_SUFFIX) != std::string::npos ||
           remotePath.find(TARGET_AIR_FILE_SUFFIX) != std::string::npos;
}

int CopyFileExcuteDup(StartFileCopyInfo& task, ServerRestInfo& server, std::string& relationId)
{
    LOGGER_DBG("Enter to CopyFileExcute");
    CopyFileInfo relation;
    if (QueryFileCopyRelationByLocalfilesystemName(server, task.localFileSystemName,
                                                   task.remoteFileSystemName, relation, false) != 0) {
        LOGGER_ERR("Failed to QueryFileCopyRelationByLocalfilesystemName!");
        return -1;
    }
    // Handed back before the checks, so the caller gets the id even of a refused relation.
    relationId = relation.id;
    LOGGER_DBG("fileCopyId !");
    // An empty id or an unset remote device means no usable relation exists.
    if (relation.id.empty() || relation.remoteDeviceId == REMOTE_DEVICE_UNSET) {
        LOGGER_ERR("No file copy relation from %s to %s; %s is not copied.",
                   task.localFileSystemName.c_str(), task.remoteFileSystemName.c_str(),
                   task.localPath.c_str());
        return -1;
    }
    if (StartFileCopy(task, server, relation) != 0) {
        LOGGER_ERR("Failed to StartFileCopy!");
        return -1;
    }
    // The task is then queried and deleted under the relation's id.
    const std::string taskId = relation.id;

    bool done = false;
    // Ends only on a failed query, FILE_COPY_FAILED or FILE_COPY_DONE; any other status sleeps and
    // polls again.
    for (;;) {
        std::string progress;
        int32_t status = -1;
        if (QueryFileCopyTask(server, taskId, progress, status) != 0) {
            LOGGER_ERR("Failed to QueryFileCopyTask!");
            break;
        }
        if (status == FILE_COPY_FAILED) {
            LOGGER_ERR("Failed to FileCopyTask!->%s", task.localPath.c_str());
            break;
        }
        if (status == FILE_COPY_DONE) {
            LOGGER_DBG("success to CopyFileExcute!->%s", task.localPath.c_str());
            done = true;
            break;
        }
        if (status == FILE_COPY_RUNNING) {
            LOGGER_DBG("FileCopyTask  in Progress!->%s", task.localPath.c_str());
        }
        ost_common::CommSleep(GetFileCopyTiming().pollPeriodMs.load());
    }

    // Deleted whatever the outcome, a failed query included.
    DeleteTask(server, taskId);

    if (IsEventMarkerPath(task.remotePath)) {
        if (!done) {
            // The peer acts only on markers: a marker that did not arrive leaves its event set
            // unread there, while this side counts the set as sent.
            LOGGER_WARN("Copy task of marker %s did not report success; it counts as copied.",
                        task.remotePath.c_str());
        }
        LOGGER_DBG("complete flag no need to success, %s", task.remotePath.c_str());
        return 0;
    }
    return done ? 0 : -1;
}

int CopyFileExcute(const stsp_lsu_v7_t* toLsu, const sts_image_def_v10_t* /*toIdef*/,
                   const stsp_lsu_v7_t* fromLsu, const sts_image_def_v10_t* fromIdef)
{
    LOGGER_DBG("Enter to CopyFileExcute");
    StorageServer* source = ServerOf(fromLsu);
    // The target's image definition is not used; the remote path repeats the source's.
    if (source == nullptr || toLsu == nullptr || fromIdef == nullptr) {
        LOGGER_ERR("Storage server handle is null for the file copy.");
        return -1;
    }
    ImageDefinition image;
    // The names are checked before they become part of the remote path.
    if (!CheckedImageNames(fromIdef, image)) {
        LOGGER_ERR("Image name %s refused for a file copy.", HostImageName(fromIdef).c_str());
        return -1;
    }
    ServerRestInfo server = source->GetServerInfo();
    const std::string fromName = HostLsuName(fromLsu);
    const std::string toName = HostLsuName(toLsu);
    CopyFileInfo relation;
    if (QueryFileCopyRelationByLocalfilesystemName(server, fromName, toName, relation, false) != 0) {
        LOGGER_ERR("Failed to QueryFileCopyRelationByLocalfilesystemName!");
        return -1;
    }
    if (relation.id.empty()) {
        LOGGER_DBG("copyfile ralation is null!");
    }
    StartFileCopyInfo task;
    task.compressEnable = false;
    // Basename "img" and date "123" give "/img:123" followed by IMAGE_FILE_SUFFIX, the same path
    // on both file systems.
    task.localPath = "/" + image.basename + ":" + image.date + IMAGE_FILE_SUFFIX;
    task.remotePath = task.localPath;
    task.localFileSystemName = fromName;
    task.remoteFileSystemName = toName;
    LOGGER_DBG("localPath -> %s, localFileSystemName -> %s", task.localPath.c_str(), fromName.c_str());
    // A start without a relation's device id is refused by StartFileCopy.
    if (StartFileCopy(task, server, relation) != 0) {
        LOGGER_ERR("Failed to StartFileCopy!");
        return -1;
    }
    const std::string taskId = relation.id;
    for (;;) {
        // Sleeps before the first query, unlike CopyFileExcuteDup, which queries at once.
        ost_common::CommSleep(GetFileCopyTiming().pollPeriodMs.load());
        std::string progress;
        int32_t status = -1;
        if (QueryFileCopyTask(server, taskId, progress, status) != 0) {
            LOGGER_ERR("Failed to QueryFileCopyTask!");
            return -1;
        }
        if (status == FILE_COPY_FAILED) {
            LOGGER_ERR("Failed to FileCopyTask!->%s", image.basename.c_str());
            return -1;
        }
        if (status == FILE_COPY_DONE) {
            LOGGER_DBG("success to CopyFileExcute!->%s", image.basename.c_str());
            return 0;
        }
        if (status == FILE_COPY_RUNNING) {
            LOGGER_DBG("FileCopyTask  in Progress!->%s", image.basename.c_str());
        }
    }
}
