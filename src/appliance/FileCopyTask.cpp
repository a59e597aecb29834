#include "appliance/FileCopyTask.h"

#include <chrono>

#include "common/Common.h"
#include "common/Log.h"
#include "common/ProductConstants.h"
#include "appliance/RestTiming.h"
#include "common/Wipe.h"
#include "appliance/CopyTaskWrites.h"

namespace {

const char TASK_DELETE_PREFIX[] = "file_copy_task/";
// Status queries in a row that fail before the copy may count as failed, at the least.
const int QUERY_ATTEMPTS = 3;

void DeleteTask(ServerRestInfo& server, const std::string& taskId)
{
    std::string resource = TASK_DELETE_PREFIX + taskId;
    LOGGER_DBG("Enter to delete file_copy_task %s", resource.c_str());
    // With the host, a new login inside the deletion fails over as the copy's other requests do.
    ServerInfo info = FileCopyServerInfo(server);
    (void)DeleteFileCopy(info, resource);
    ost_common::Wipe(info.password);
}

}  // namespace

int CopyFileExcuteDup(StartFileCopyInfo& task, ServerRestInfo& server, std::string& relationId, bool* taskMayRun,
                      const std::function<void()>& whileUnanswered, bool* taskStarted)
{
    LOGGER_DBG("Enter to CopyFileExcute");
    bool ignored = false;
    bool& mayRun = taskMayRun != nullptr ? *taskMayRun : ignored;
    mayRun = false;
    bool ignoredStart = false;
    bool& started = taskStarted != nullptr ? *taskStarted : ignoredStart;
    started = false;
    CopyFileInfo relation;
    if (QueryFileCopyRelationByLocalfilesystemName(server, task.localFileSystemName,
                                                   task.remoteFileSystemName, relation, false) != 0) {
        LOGGER_ERR("Failed to QueryFileCopyRelationByLocalfilesystemName!");
        return -1;
    }
    relationId = relation.id;
    LOGGER_DBG("fileCopyId !");
    if (relation.id.empty() || relation.remoteDeviceId == REMOTE_DEVICE_UNSET) {
        LOGGER_ERR("No file copy relation from %s to %s; %s is not copied.",
                   task.localFileSystemName.c_str(), task.remoteFileSystemName.c_str(),
                   task.localPath.c_str());
        return -1;
    }
    if (StartFileCopy(task, server, relation, &mayRun) != 0) {
        started = mayRun;  // a start whose reply was lost may have been taken
        LOGGER_ERR("Failed to StartFileCopy!");
        return -1;
    }
    started = true;
    const std::string taskId = relation.id;

    bool done = false;
    mayRun = true;  // until the appliance reports the task's end
    int failedQueries = 0;
    auto lastAnswer = std::chrono::steady_clock::now();
    for (;;) {
        std::string progress;
        int32_t status = -1;
        if (QueryFileCopyTask(server, taskId, progress, status) != 0) {
            // A lost reply or an address that went away must not fail a copy the appliance may
            // finish, and the peer may act on what it lands: the task is followed on the
            // appliance that runs it for as long as the watch of a task's writes would wait (a
            // copy whose target cannot be watched has nothing else). The query is tried again
            // after the pause of a GET's new login (a query whose transfer fails logs in again,
            // with fail-over, before it is resent).
            ++failedQueries;
            if (whileUnanswered) {
                whileUnanswered();
            }
            if (failedQueries < QUERY_ATTEMPTS || MsSince(lastAnswer) < GetCopyTaskWatchTiming().settleMs.load()) {
                LOGGER_WARN("Status query of file copy task %s failed; it is tried again after a new login.",
                            taskId.c_str());
                ost_common::CommSleep(GetRestTiming().reloginPauseMs.load());
                continue;
            }
            LOGGER_ERR("Failed to QueryFileCopyTask!");
            break;
        }
        failedQueries = 0;
        lastAnswer = std::chrono::steady_clock::now();
        if (status == FILE_COPY_FAILED) {
            LOGGER_ERR("Failed to FileCopyTask!->%s", task.localPath.c_str());
            mayRun = false;
            break;
        }
        if (status == FILE_COPY_DONE) {
            LOGGER_DBG("success to CopyFileExcute!->%s", task.localPath.c_str());
            done = true;
            mayRun = false;
            break;
        }
        if (status == FILE_COPY_RUNNING) {
            LOGGER_DBG("FileCopyTask  in Progress!->%s", task.localPath.c_str());
        }
        ost_common::CommSleep(GetFileCopyTiming().pollPeriodMs.load());
    }

    DeleteTask(server, taskId);
    return done ? 0 : -1;
}
