// The file-copy client: relations, copy tasks and remote devices of the appliance.
#include "appliance/FileCopyRest.h"

#include <cerrno>
#include <cstdlib>

#include "common/Common.h"
#include "common/Log.h"
#include "appliance/ManageIp.h"
#include "appliance/RestJson.h"
#include "appliance/RestText.h"
#include "appliance/RestfulFilesystemInteract.h"
#include "appliance/SessionManage.h"
#include "common/Wipe.h"

namespace {

// The local file system name is appended right after "::", so both relation queries run SafeNames
// on it before building the URL.
const char RELATION_QUERY[] = "file_copy?filter=localFileSystemName::";
const char RELATION_RESOURCE[] = "file_copy";
const char TASK_RESOURCE[] = "file_copy_task";
// This resource is POSTed with the body {"id":"<taskId>"}, and the reply's data is expected to be
// an array whose first element holds the status.
const char TASK_QUERY[] = "file_copy_task/showFileCopyTask";
const char REMOTE_DEVICE[] = "remote_device";
// DeleteFileCopy sends at most this many DELETE requests and pauses after each failure, including
// the last one.
const int DELETE_ATTEMPTS = 3;

// A base-10 integer within 32 bits: an optional sign and at least one digit, nothing else.
bool ParseInt32(const std::string& text, mp_int32& out)
{
    // The longest text that can be in range is 11 characters, "-2147483648". Longer text is
    // refused before parsing, even when it is a padded in-range value such as "+000000000001".
    if (text.empty() || text.size() > 11) {
        return false;
    }
    // A lone sign ("-" or "+") leaves no digit and is refused on the next line.
    size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size()) {
        return false;
    }
    // Each character after the sign must be a digit, so strtoll never sees text it would skip or
    // stop early at. " 12" and "12a" are both refused here.
    for (size_t j = i; j < text.size(); ++j) {
        if (text[j] < '0' || text[j] > '9') {
            return false;
        }
    }
    // errno is reset so that an ERANGE left over from an earlier call cannot refuse a valid
    // number. "2147483648" passes the digit check but fails the range check.
    errno = 0;
    long long value = strtoll(text.c_str(), nullptr, 10);
    if (errno != 0 || value < INT32_MIN || value > INT32_MAX) {
        return false;
    }
    out = static_cast<mp_int32>(value);
    return true;
}

// Member text of an element, "" for anything that is no object or a member that cannot be
// read as text.
std::string Text(const Json::Value& element, const char* name)
{
    // The output is cleared on failure so that a partly written value never reaches the caller as
    // member text.
    std::string out;
    if (!ost_common::ReadMemberAsText(element, name, out)) {
        out.clear();
    }
    return out;
}

// The compact body: members in name order (the order of a JSON object value), a final line
// feed.
std::string Body(const Json::Value& root)
{
    // With empty indentation the writer emits the whole value compactly with no layout whitespace.
    // The one line feed is added after it.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, root) + "\n";
}

// One POST of the file-copy client, with the access steps: working address, cached session or
// new login, then the request. `data` receives the reply's "data" (null when it had none).
int PostFileCopy(ServerRestInfo& server, const std::string& resource, const std::string& body,
                 Json::Value& data, bool* mayHaveActed = nullptr)
{
    // When a working management address is found, it replaces server.serverIP in place, so later
    // calls on the same server start from it. An empty result keeps the old address.
    mp_string useful;
    ost_common::GetUsefulManageIp(useful, server.serverIP);
    if (!useful.empty()) {
        server.serverIP = useful;
    }
    RestfulFilesystemInteract client(server.user, server.password);
    SessionInfo session;
    SessionManage* cache = SessionManage::getInstance();
    // A cached session is used when the cache returns 0. Otherwise a fresh login is made, and a
    // failed login returns -1 before any request is sent.
    if (cache != nullptr &&
        cache->GetSessionInfo(server.serverIP, server.user, server.password, server.withoutCredentials, session) == 0) {
        client.SetSessionInfo(session);
    } else if (client.Login(server.serverIP, server.port, server.host) != 0) {
        LOGGER_ERR("Failed to login storage server <%s> with user name <%s>",
                   server.serverIP.c_str(), server.user.c_str());
        return -1;
    }
    ServerInfo info = FileCopyServerInfo(server);
    Json::Value reply;  // fresh for every request
    // When mayHaveActed is given, the single-send variant is used and reports through it;
    // otherwise the ordinary request is made.
    int rc = mayHaveActed != nullptr ? client.SendPostRequsetOnce(info, resource, reply, body, mayHaveActed)
                                     : client.SendPostRequset(info, resource, reply, body);
    // The password copy in info is wiped right after the request, before its result is checked, so
    // no return path keeps it.
    ost_common::Wipe(info.password);
    // A new login inside the request may have failed over to another address: the rest of the
    // copy goes there too.
    if (!info.serverIP.empty() && info.serverIP != server.serverIP) {
        server.serverIP = info.serverIP;
    }
    // On failure, data is left as the caller passed it.
    if (rc != 0) {
        LOGGER_ERR("Failed to SendPostRequset!, url %s", resource.c_str());
        return -1;
    }
    // The swap moves the reply into data without copying; data's previous content goes into the
    // local reply and is discarded.
    data.swap(reply);
    return 0;
}

// Both names are checked. If either fails, one ERR record names both and the caller sends nothing.
bool SafeNames(const std::string& a, const std::string& b)
{
    if (!ost_common::IsSafeName(a) || !ost_common::IsSafeName(b)) {
        LOGGER_ERR("File system names \"%s\" and \"%s\" refused for a file copy.", a.c_str(),
                   b.c_str());
        return false;
    }
    return true;
}

// The id part of "file_copy/<id>[?...]" or "file_copy_task/<id>".
bool ResourceNamesId(const mp_string& resource)
{
    // The id is the text between the first '/' and the first '?' after it. "file_copy/12?x=1"
    // gives "12", "file_copy_task/7" gives "7", and "file_copy" has no slash and is refused.
    size_t slash = resource.find('/');
    if (slash == mp_string::npos) {
        return false;
    }
    size_t end = resource.find('?', slash + 1);
    // When there is no '?', the id runs to the end; otherwise its length is end - slash - 1, e.g.
    // slash 9 and end 12 give 2 characters.
    mp_string id = resource.substr(slash + 1, end == mp_string::npos ? mp_string::npos : end - slash - 1);
    return ost_common::IsSafeUrlSegment(id);
}

}  // namespace

FileCopyTiming& GetFileCopyTiming()
{
    // The object is allocated once and never deleted, so it stays valid even for calls made during
    // static destruction.
    static FileCopyTiming* timing = new FileCopyTiming();
    return *timing;
}

ServerInfo FileCopyServerInfo(const ServerRestInfo& server)
{
    ServerInfo info;
    info.serverIP = server.serverIP;
    info.port = server.port;
    info.userName = server.user;
    info.password = server.password;
    info.host = server.host;
    info.linkFlag = 0;
    info.withoutCredentials = server.withoutCredentials;
    return info;
}

bool ScanFileCopyRelations(const Json::Value& data, const std::string& remoteFs, bool direction,
                           CopyFileInfo& relation)
{
    // Only a non-array or an empty array fails. An array with no usable match still returns true
    // and leaves relation unchanged.
    if (!data.isArray() || data.empty()) {
        return false;
    }
    // A true direction matches copyDirect "1", and false matches "0". Both fields are compared as
    // text.
    const std::string wanted = direction ? "1" : "0";
    // Every usable match overwrites relation, so the last one listed wins. Matches with ids "3"
    // then "5" leave relation.id "5".
    for (const Json::Value& element : data) {
        if (!element.isObject()) {
            continue;
        }
        if (Text(element, "copyDirect") != wanted || Text(element, "remoteFileSystemName") != remoteFs) {
            continue;
        }
        std::string id = Text(element, "id");
        std::string device = Text(element, "remoteDeviceId");
        mp_int32 deviceId = 0;
        // An element that matches but has an unsafe id, a device that is not a 32-bit integer, or
        // the unset device is skipped with an ERR record. The scan itself still succeeds.
        if (!ost_common::IsSafeUrlSegment(id) || !ParseInt32(device, deviceId) ||
            deviceId == REMOTE_DEVICE_UNSET) {
            LOGGER_ERR("File copy relation with id \"%s\" and remoteDeviceId \"%s\" cannot be used.",
                       id.c_str(), device.c_str());
            continue;
        }
        relation.id = id;
        relation.remoteDeviceId = deviceId;
        LOGGER_DBG("FileCopyRelation id->%s, remoteDeviceId->%s", id.c_str(), device.c_str());
    }
    return true;
}

bool ReadStartedTaskId(const Json::Value& data, std::string& taskId)
{
    // The id is read into a local first, so taskId keeps its old value when the reply is refused.
    std::string id;
    if (!data.isObject() || !ost_common::ReadMemberAsText(data, "id", id) ||
        !ost_common::IsSafeUrlSegment(id)) {
        return false;
    }
    taskId = id;
    return true;
}

bool ReadFileCopyTaskStatus(const Json::Value& data, std::string& progress, int32_t& status)
{
    // Only the first element is read. Its status must parse as a 32-bit integer, while progress
    // becomes "" when it cannot be read as text.
    if (!data.isArray() || data.empty() || !data[0].isObject()) {
        return false;
    }
    const Json::Value& first = data[0];
    std::string statusText;
    mp_int32 value = 0;
    if (!ost_common::ReadMemberAsText(first, "fileCopyStatus", statusText) ||
        !ParseInt32(statusText, value)) {
        return false;
    }
    progress = Text(first, "copyProgress");
    status = value;
    return true;
}

int QueryFileCopyRelationByLocalfilesystemName(ServerRestInfo& server, const std::string& localFs,
                                               const std::string& remoteFs, CopyFileInfo& relation,
                                               bool direction)
{
    LOGGER_DBG("Enter QueryFileCopyRelationByLocalfilesystemName");
    if (!SafeNames(localFs, remoteFs)) {
        return -1;
    }
    Json::Value data;
    if (GetRestInfo(FileCopyServerInfo(server), RELATION_QUERY + localFs, data) != 0) {
        LOGGER_ERR("Failed to get file system information from storage!");
        return -1;
    }
    // The scan fails only for a non-array or an empty array. A listing with no usable match passes
    // here and leaves relation as it was.
    if (!ScanFileCopyRelations(data, remoteFs, direction, relation)) {
        LOGGER_ERR("Failed to get file system information from storage!, size %d",
                   data.isArray() ? static_cast<int>(data.size()) : 0);
        // The line above names no cause: the query worked, the appliance listed no relation.
        if (data.isArray()) {
            // Because of the scan's rules, this branch is reached only for an empty array: the
            // query succeeded but listed nothing.
            LOGGER_ERR("File system %s has no file copy relation on its appliance: nothing can be copied to %s "
                       "until the appliance's administrator creates one.",
                       localFs.c_str(), remoteFs.c_str());
        }
        return -1;
    }
    LOGGER_DBG("Succecc to QueryFileCopyRelationByLocalfilesystemName");
    return 0;
}

bool ReadFileCopyRelationIds(const Json::Value& data, const std::string& remoteFs, bool direction,
                             const std::string& remoteDeviceId, std::vector<std::string>& ids)
{
    // The list is cleared first, so every failure leaves the caller an empty list.
    ids.clear();
    mp_int32 wantedDevice = 0;
    // The wanted device is parsed once and compared as a number, so a wanted "007" matches a
    // listed "7". A wanted device that does not parse fails the whole read.
    if (!data.isArray() || !ParseInt32(remoteDeviceId, wantedDevice)) {
        return false;
    }
    const std::string wanted = direction ? "1" : "0";
    for (const Json::Value& element : data) {
        mp_int32 deviceId = 0;
        if (element.isObject() && Text(element, "copyDirect") == wanted &&
            Text(element, "remoteFileSystemName") == remoteFs && ost_common::IsSafeUrlSegment(Text(element, "id")) &&
            ParseInt32(Text(element, "remoteDeviceId"), deviceId) && deviceId == wantedDevice) {
            // Matching ids are kept in listing order, duplicates included.
            ids.push_back(Text(element, "id"));
        }
    }
    return true;
}

int QueryFileCopyRelationIds(ServerRestInfo& server, const std::string& localFs, const std::string& remoteFs,
                             bool direction, const std::string& remoteDeviceId, std::vector<std::string>& ids)
{
    ids.clear();
    if (!SafeNames(localFs, remoteFs)) {
        return -1;
    }
    Json::Value data;
    if (GetRestInfo(FileCopyServerInfo(server), RELATION_QUERY + localFs, data) != 0) {
        LOGGER_ERR("Failed to list the file copy relations of %s", localFs.c_str());
        return -1;
    }
    if (!ReadFileCopyRelationIds(data, remoteFs, direction, remoteDeviceId, ids)) {
        LOGGER_ERR("The file copy relations of %s cannot be read", localFs.c_str());
        return -1;
    }
    return 0;
}

int CreateFileCopy(ServerRestInfo& server, CreateFileCopyInfo& info)
{
    LOGGER_DBG("Enter CreateFileCopy");
    if (!SafeNames(info.localFileSystemName, info.remoteFileSystemName)) {
        return -1;
    }
    // The unset device is refused before any request, so the appliance never gets a relation
    // without a remote device.
    if (info.remoteDeviceId == REMOTE_DEVICE_UNSET) {
        LOGGER_ERR("No remote device for the file copy relation of %s.", info.localFileSystemName.c_str());
        return -1;
    }
    LOGGER_DBG("localFileSystemName -> %s, remoteFileSystemName -> %s, remoteDeviceId -> %d",
               info.localFileSystemName.c_str(), info.remoteFileSystemName.c_str(),
               info.remoteDeviceId);
    Json::Value root(Json::objectValue);
    root["copyType"] = Json::Int(info.copyType);
    root["copyDirect"] = Json::Int(info.copyDirect);
    root["localFileSystemName"] = info.localFileSystemName;
    root["remoteFileSystemName"] = info.remoteFileSystemName;
    root["remoteDeviceId"] = Json::Int(info.remoteDeviceId);
    Json::Value data;
    if (PostFileCopy(server, RELATION_RESOURCE, Body(root), data) != 0) {
        return -1;
    }
    LOGGER_DBG("Succecc to CreateFileCopy");
    return 0;
}

int StartFileCopy(StartFileCopyInfo& task, ServerRestInfo& server, CopyFileInfo& relation, bool* taskMayRun)
{
    LOGGER_DBG("Enter StartFileCopy");
    // The flag is set to false first, so every refusal before the POST reports that no task can be
    // running.
    if (taskMayRun != nullptr) {
        *taskMayRun = false;
    }
    // The device is copied from the relation before any check, so task.remoteDeviceId changes even
    // when the start is refused.
    task.remoteDeviceId = relation.remoteDeviceId;
    LOGGER_DBG("localFileSystemName -> %s, remoteFileSystemName -> %s, remoteDeviceId -> %d",
               task.localFileSystemName.c_str(), task.remoteFileSystemName.c_str(),
               task.remoteDeviceId);
    if (task.remoteDeviceId == REMOTE_DEVICE_UNSET) {
        LOGGER_ERR("No file copy relation gives a remote device for %s; no task is started.",
                   task.localPath.c_str());
        return -1;
    }
    if (!SafeNames(task.localFileSystemName, task.remoteFileSystemName) ||
        !ost_common::IsSafeAbsolutePath(task.localPath) ||
        !ost_common::IsSafeAbsolutePath(task.remotePath)) {
        LOGGER_ERR("File copy paths \"%s\" and \"%s\" refused.", task.localPath.c_str(),
                   task.remotePath.c_str());
        return -1;
    }
    Json::Value root(Json::objectValue);
    root["localPath"] = task.localPath;
    root["remotePath"] = task.remotePath;
    root["localFileSystemName"] = task.localFileSystemName;
    root["remoteFileSystemName"] = task.remoteFileSystemName;
    root["remoteDeviceId"] = Json::Int(task.remoteDeviceId);
    root["compressEnable"] = task.compressEnable;
    Json::Value data;
    // A start whose reply was lost is never sent again: the appliance may run the first task,
    // and two tasks would write the same file, the later after the copy counted as done.
    bool mayHaveActed = false;
    if (PostFileCopy(server, TASK_RESOURCE, Body(root), data, &mayHaveActed) != 0) {
        if (mayHaveActed) {
            LOGGER_ERR("The start of the file copy task for %s got no reply, or none from the appliance; a task the "
                       "appliance may run is not started again and the copy fails.", task.localPath.c_str());
        }
        // After a failed POST, the caller learns from the request itself whether the start may
        // have reached the appliance.
        if (taskMayRun != nullptr) {
            *taskMayRun = mayHaveActed;
        }
        return -1;
    }
    std::string taskId;
    if (!ReadStartedTaskId(data, taskId)) {
        LOGGER_ERR("The appliance started a file copy task for %s without a usable id.",
                   task.localPath.c_str());
        // The appliance accepted the start but returned no usable id, so a task may run that can
        // no longer be queried by id.
        if (taskMayRun != nullptr) {
            *taskMayRun = true;
        }
        return -1;
    }
    // The started task's id is returned in relation.id, replacing the relation id read earlier.
    relation.id = taskId;
    LOGGER_DBG("Succecc to StartFileCopy ->%s,", taskId.c_str());
    return 0;
}

int QueryFileCopyTask(ServerRestInfo& server, const std::string& taskId, std::string& progress,
                      int32_t& status)
{
    LOGGER_DBG("Enter QueryFileCopyTask");
    LOGGER_DBG("taskId -> %s", taskId.c_str());
    Json::Value root(Json::objectValue);
    root["id"] = taskId;
    Json::Value data;
    if (PostFileCopy(server, TASK_QUERY, Body(root), data) != 0) {
        return -1;
    }
    // An empty or non-array reply is only a DBG record, yet the query still fails.
    if (!data.isArray() || data.empty()) {
        LOGGER_DBG("failed to QueryFileCopyTask");
        return -1;
    }
    if (!ReadFileCopyTaskStatus(data, progress, status)) {
        LOGGER_ERR("The status of file copy task %s cannot be read.", taskId.c_str());
        return -1;
    }
    LOGGER_DBG("Succecc to QueryFileCopyTask, progress-> %s, %d", progress.c_str(), status);
    return 0;
}

int DeleteFileCopy(ServerInfo& server, mp_string resource)
{
    LOGGER_DBG("Enter to delete file_copy %s", resource.c_str());
    // A resource without a usable id is refused before any request is sent.
    if (!ResourceNamesId(resource)) {
        LOGGER_ERR("File copy resource %s names no id; nothing is deleted.", resource.c_str());
        return -1;
    }
    int failures = 0;
    // Three failures mean three DELETE requests and three pauses, then -1. The first success
    // returns at once.
    while (failures < DELETE_ATTEMPTS) {
        Json::Value data;
        if (DeleteRestInfo(server, resource, data) == 0) {
            LOGGER_DBG("Success to DeleteRestInfo!");
            return 0;
        }
        ++failures;
        LOGGER_ERR("Failed to DeleteRestInfo file_copy_task! retry conut %d", failures);
        ost_common::CommSleep(GetFileCopyTiming().deleteRetryPauseMs.load());
    }
    return -1;
}

int GetRemoteDeviceId(ServerRestInfo& peer, ServerRestInfo& local, std::string& id)
{
    LOGGER_DBG("Enter to GetRemoteDeviceId");
    std::string peerDevice;
    ServerInfo peerAccess = FileCopyServerInfo(peer);
    // The peer's device id is read with the peer's own credentials, and that password copy is
    // wiped whatever the result.
    int rc = GetApplianceDeviceId(peerAccess, peerDevice);
    ost_common::Wipe(peerAccess.password);
    if (rc != 0) {
        LOGGER_ERR("Failed to login storage server <%s> with user name <%s>", peer.serverIP.c_str(),
                   peer.user.c_str());
        return -1;
    }
    // The peer's device is then looked up in the local appliance's remote device listing.
    return ListedRemoteDeviceId(local, peerDevice, id);
}

int ListedRemoteDeviceId(ServerRestInfo& local, const std::string& peerDevice, std::string& id)
{
    LOGGER_DBG("Enter deviceID %s", peerDevice.c_str());
    Json::Value data;
    if (GetRestInfo(FileCopyServerInfo(local), REMOTE_DEVICE, data) != 0) {
        LOGGER_ERR("Failed to get remote_device!");
        return -1;
    }
    if (!data.isArray() || data.empty()) {
        LOGGER_ERR("Failed to get remote_device!, size %d", data.isArray() ? static_cast<int>(data.size()) : 0);
        return -1;
    }
    // Elements that are not objects, or that have no readable SN, give "" and are skipped.
    for (const Json::Value& device : data) {
        std::string sn = Text(device, "SN");
        LOGGER_DBG("esn %s", sn.c_str());
        // An empty peer device never matches, not even a listed device whose SN is missing.
        if (!peerDevice.empty() && sn == peerDevice) {
            // A matched device whose ID cannot be read still returns 0 with an empty id;
            // CreateFileCopyConfig then refuses it because it does not parse.
            id = Text(device, "ID");
            LOGGER_DBG("Success to get remote_device! %s", id.c_str());
            return 0;
        }
    }
    LOGGER_ERR("Failed to get remote_device!");
    return -1;
}

int CreateFileCopyConfig(ServerRestInfo& local, ServerRestInfo& remote, const std::string& localFs,
                         const std::string& remoteFs, CreateFileCopyInfo& info)
{
    LOGGER_DBG("Enter to CreateFileCopyConfig!, local %s-> remote %s", localFs.c_str(), remoteFs.c_str());
    std::string id;
    if (GetRemoteDeviceId(remote, local, id) != 0) {
        LOGGER_ERR("Failed to get remote_device!");
        return -1;
    }
    mp_int32 device = 0;
    // The id must be a 32-bit integer other than the unset value before any relation is requested.
    if (!ParseInt32(id, device) || device == REMOTE_DEVICE_UNSET) {
        LOGGER_ERR("Remote device id \"%s\" is no number; no file copy relation is created.", id.c_str());
        return -1;
    }
    // These fields are filled only once the device is valid. copyType and copyDirect are taken
    // from info as the caller set them.
    info.localFileSystemName = localFs;
    info.remoteFileSystemName = remoteFs;
    info.remoteDeviceId = device;
    if (CreateFileCopy(local, info) != 0) {
        LOGGER_ERR("Failed to CreateFileCopy!");
        return -1;
    }
    return 0;
}
