// The appliance's file-copy service as the plug-in drives it over REST.
//
// A file-copy relation ties a local file system to a file system of a remote device (the peer,
// as the local appliance lists it) in one direction ("copyDirect" 0 or 1); a copy task copies
// one file along a relation. Resources below the device root (RestfulFilesystemInteract.h):
//
//   relation query    GET    file_copy?filter=localFileSystemName::<local file system>
//   relation creation POST   file_copy           {copyDirect, copyType, localFileSystemName,
//                                                  remoteDeviceId, remoteFileSystemName}
//   relation deletion DELETE file_copy/<id>[?forceDeleteOnDemandCfg=1]
//   task start        POST   file_copy_task      {compressEnable, localFileSystemName, localPath,
//                                                  remoteDeviceId, remoteFileSystemName, remotePath}
//   task query        POST   file_copy_task/showFileCopyTask   {id}
//   task deletion     DELETE file_copy_task/<id>
//   remote devices    GET    remote_device
//
// Bodies are compact JSON objects with their members in ascending name order and a final line
// feed; copyType, copyDirect and remoteDeviceId are JSON integers, compressEnable a boolean,
// the rest strings. Reply members are read as text whatever their JSON type.
//
// Every operation is a free function: 0 for success, -1 for failure (logged). Each builds its
// own client for the call and keeps nothing between calls; all run on the calling thread and
// block for their requests. The three POST operations first replace the record's address with
// the working address recorded for it (usefulIp.txt), or with the address whose new login
// succeeded; the change stays in the caller's ServerRestInfo, so the later requests of the same
// copy go there too.
//
// Ids that come back from the appliance (relation and task ids) are checked before they are
// kept, and no DELETE is ever sent without an id: a request for the bare collection could
// remove other copies' relations or tasks.
#ifndef VELMORA_FILE_COPY_REST_H
#define VELMORA_FILE_COPY_REST_H

#include <json/json.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "appliance/ServerInfo.h"
#include "common/Types.h"

// A remote-device id that no reply has set. No task is started and no relation is created with
// it.
const mp_int32 REMOTE_DEVICE_UNSET = INT32_MIN;

// A file-copy relation as read back from the appliance. The reader of an LSU's replication
// partners fills the names too; the relation query fills id and remoteDeviceId only.
struct CopyFileInfo {
    mp_string id;  // the relation's id; StartFileCopy replaces it with the started task's id
    mp_int16 copyType = 1;
    mp_string localFileSystemName;
    mp_string remoteFileSystemName;
    mp_int32 remoteDeviceId = REMOTE_DEVICE_UNSET;
    mp_int16 copyDirect = 0;
};

// A copy task to start. Paths are inside their file systems and begin with "/".
struct StartFileCopyInfo {
    bool compressEnable = false;
    mp_string localFileSystemName;   // on the appliance that runs the copy
    mp_string remoteFileSystemName;  // on the peer
    mp_int32 remoteDeviceId = REMOTE_DEVICE_UNSET;  // taken from the relation at the start
    mp_string localPath;
    mp_string remotePath;
};

// A relation to create.
struct CreateFileCopyInfo {
    mp_int16 copyType = 1;
    mp_string localFileSystemName;
    mp_string remoteFileSystemName;
    mp_int32 remoteDeviceId = REMOTE_DEVICE_UNSET;
    mp_int16 copyDirect = 0;  // the caller chooses 1 or 0
};

// Waits of the file-copy client and its copy loop, shortened by tests.
struct FileCopyTiming {
    std::atomic<int> pollPeriodMs{5000};         // after each unfinished task status
    std::atomic<int> deleteRetryPauseMs{30000};  // after each failed deletion attempt
    std::atomic<int> queryRetryPauseMs{2000};    // after each failed relation query of an extent copy
    std::atomic<int> journalRetryPauseMs{100};   // after a failed journal take or store, or relations left,
                                                 // at an extent copy's end
};
FileCopyTiming& GetFileCopyTiming();

// Task statuses of "fileCopyStatus". Any other value counts as not finished.
const mp_int32 FILE_COPY_RUNNING = 0;
const mp_int32 FILE_COPY_FAILED = 1;
const mp_int32 FILE_COPY_DONE = 2;

// Looks up, on the appliance of `server`, the relation of `localFs` towards `remoteFs` in the
// given direction (true: copyDirect 1, false: copyDirect 0) and fills `relation`'s id and
// remoteDeviceId. When several relations match, the last one wins; an element whose id or device
// id cannot be used (not a safe URL segment, not a base-10 32-bit integer) never matches. 0 also
// when nothing matches (the record is then unchanged); -1 for a failed request or an empty or
// non-array "data".
int QueryFileCopyRelationByLocalfilesystemName(ServerRestInfo& server, const std::string& localFs,
                                               const std::string& remoteFs, CopyFileInfo& relation,
                                               bool direction);

// The ids of every usable relation of `localFs` towards `remoteFs` of the remote device
// `remoteDeviceId` (the peer's "ID" as GetRemoteDeviceId gives it) in `direction` on the
// appliance of `server`, in listing order. -1 (ERR record, `ids` empty) for a failed request or
// a reply whose "data" is no array: an unknown state, never the same as no relation.
int QueryFileCopyRelationIds(ServerRestInfo& server, const std::string& localFs, const std::string& remoteFs,
                             bool direction, const std::string& remoteDeviceId, std::vector<std::string>& ids);

// Creates `info` as a relation on the appliance of `server`. -1 also when its remote-device id
// is unset or a name is refused (nothing is sent).
int CreateFileCopy(ServerRestInfo& server, CreateFileCopyInfo& info);

// Copies `relation`'s remoteDeviceId into `task`, starts the task on the appliance of `server`
// and writes the new task's id into `relation.id`. -1 (nothing sent) when the device id is unset
// or a name or path is refused; -1 when the reply carries no usable task id (relation.id then
// unchanged). The start is never sent a second time once it may have reached the appliance: a
// start whose reply was lost gives -1 (ERR record), and the task the appliance may run is left
// to end on its own (its id is unknown), never joined by a second one. On -1, `*taskMayRun`
// (when given) tells whether a task may run all the same: the start may have reached the
// appliance, or its reply carried no usable id.
int StartFileCopy(StartFileCopyInfo& task, ServerRestInfo& server, CopyFileInfo& relation,
                  bool* taskMayRun = nullptr);

// Reads a task's progress text and status. -1 for a failed request, an empty or non-array
// "data" (DBG record only, as the appliance answers so for an unknown task), or a first element
// without a base-10 "fileCopyStatus".
int QueryFileCopyTask(ServerRestInfo& server, const std::string& taskId, std::string& progress,
                      int32_t& status);

// Deletes the relation or task named by `resource` ("file_copy/<id>[?...]" or
// "file_copy_task/<id>"): up to 3 attempts, each failure followed by the pause of
// FileCopyTiming::deleteRetryPauseMs (the third included). A resource without an id is refused
// at once (-1, nothing sent).
int DeleteFileCopy(ServerInfo& server, mp_string resource);

// Creates on the local appliance a relation from `localFs` to `remoteFs` of the remote appliance,
// with the copyType and copyDirect already in `info` (which receives the names and the device
// id). The peer's "ID" in the remote-device list must be a base-10 32-bit integer, as the relation
// reader requires of a relation's device id; otherwise nothing is created (-1).
int CreateFileCopyConfig(ServerRestInfo& local, ServerRestInfo& remote, const std::string& localFs,
                         const std::string& remoteFs, CreateFileCopyInfo& info);

// The id ("ID") under which the local appliance lists the peer among its remote devices: the
// first device whose "SN" equals the peer's device id (GetApplianceDeviceId: from the peer's
// cached session, or from a new login to the peer).
int GetRemoteDeviceId(ServerRestInfo& peer, ServerRestInfo& local, std::string& id);
// The same for a peer whose device id `peerDevice` is known.
int ListedRemoteDeviceId(ServerRestInfo& local, const std::string& peerDevice, std::string& id);

// The ServerInfo the requests of this client are built from: address, port, user name,
// password and host of `server` (a new login inside any request, GET and DELETE included,
// fails over to the other management addresses listed for the host), no disk type, no
// Rivelink link.
ServerInfo FileCopyServerInfo(const ServerRestInfo& server);

// Reading of the replies (also used by the fuzz target): the relation scan, the task start's id
// and the task query's status. Each gives false for a reply it cannot use.
bool ScanFileCopyRelations(const Json::Value& data, const std::string& remoteFs, bool direction,
                           CopyFileInfo& relation);
bool ReadStartedTaskId(const Json::Value& data, std::string& taskId);
bool ReadFileCopyTaskStatus(const Json::Value& data, std::string& progress, int32_t& status);
// The ids QueryFileCopyRelationIds keeps from a relation query's "data": false when it is no
// array or `remoteDeviceId` is no base-10 32-bit integer.
bool ReadFileCopyRelationIds(const Json::Value& data, const std::string& remoteFs, bool direction,
                             const std::string& remoteDeviceId, std::vector<std::string>& ids);

#endif  // VELMORA_FILE_COPY_REST_H
