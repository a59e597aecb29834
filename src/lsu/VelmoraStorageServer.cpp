// The storage server of this system (see VelmoraStorageServer.h).
#include "lsu/VelmoraStorageServer.h"

#include "common/Common.h"
#include "common/Log.h"
#include "commands/MountCommands.h"
#include "common/NameCheck.h"
#include "common/ProductConstants.h"
#include "appliance/RestfulFilesystemInteract.h"
#include "lsu/VelmoraLSU.h"
#include "common/Wipe.h"
#include "fenlock.h"

namespace {

// Used when the disk type is the product name or empty; other disk types filter on their own name.
const mp_string FILESYSTEM_QUERY = "filesystem?range=[0-64]&filter=NAME:OST";
const mp_string FILESYSTEM_QUERY_PREFIX = "filesystem?range=[0-64]&filter=NAME:";
// Asked only when FILE_COPY is not TRUE_TEXT; otherwise partners come from file-copy relations.
const mp_string REPLICATIONPAIR_QUERY =
    "REPLICATIONPAIR?range=[0-100]&filter=LOCALRESTYPE::40%20and%20LOCALRESNAME:OST";

// LSU lists replaced by a newer query. Handles, images and other threads may still reach their
// LSUs, so they are kept for the life of the process, reachable from here.
void RetireList(std::vector<LSU*>* list)
{
    static std::mutex lock;
    // Allocated and never freed, so retired lists survive even static destruction. A null list is
    // ignored, and pushes are serialized by the lock.
    static std::vector<std::vector<LSU*>*>* retired = new std::vector<std::vector<LSU*>*>();
    if (list == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(lock);
    retired->push_back(list);
}

}  // namespace

// The credentials are held twice. m_serverInfo serves this server's own queries, and a shared
// ServerCredentials is handed to every LSU it creates. The by-value parameters are wiped once
// copied.
VelmoraStorageServer::VelmoraStorageServer(std::string name, std::string user, std::string password)
    : m_eventServer(name), m_lsuList(nullptr), m_serverName(name)
{
    m_serverInfo.userName = user;
    m_serverInfo.password = password;
    m_serverInfo.linkFlag = 0;
    ServerInfo credentials;
    credentials.userName = user;
    credentials.password = password;
    m_lsuCredentials = std::make_shared<ServerCredentials>(credentials);
    ost_common::Wipe(user);
    ost_common::Wipe(password);
}

// No user or password: queries are flagged withoutCredentials, and LSUs share an empty credential
// record.
VelmoraStorageServer::VelmoraStorageServer(std::string name)
    : m_eventServer(name), m_lsuList(nullptr), m_serverName(name)
{
    m_serverInfo.linkFlag = 0;
    m_serverInfo.withoutCredentials = true;
    ServerInfo none;
    m_lsuCredentials = std::make_shared<ServerCredentials>(none);
}

VelmoraStorageServer::~VelmoraStorageServer()
{
    // Only the current list and its LSUs are deleted; retired lists stay with RetireList.
    std::vector<LSU*>* list = m_lsuList.exchange(nullptr);
    if (list != nullptr) {
        for (LSU* lsu : *list) {
            delete lsu;
        }
        delete list;
    }
    ost_common::Wipe(m_serverInfo.userName);
    ost_common::Wipe(m_serverInfo.password);
    // LSUs of replaced lists outlive the server: none keeps the password.
    m_lsuCredentials->Wipe();
}

// Splits "type:host" at the first colon, for example "T:[fe80::1]" into "T" and "[fe80::1]".
// "T:fe80::1" is refused because its host has a bare colon.
bool VelmoraStorageServer::SplitServerName(const std::string& name, std::string& prefix, std::string& host)
{
    size_t colon = name.find(':');
    if (colon == std::string::npos) {
        LOGGER_ERR("Invalid server name, serverName:%s", name.c_str());
        return false;
    }
    prefix = name.substr(0, colon);
    if (!ost_common::DiskTypeIsValid(prefix)) {
        LOGGER_ERR("Invalid server type, prefix:%s", prefix.c_str());
        return false;
    }
    host = name.substr(colon + 1);
    // The address becomes a URL's host, a directory and a Rivelink argument. A ":" belongs to
    // an IPv6 address, which a URL carries in brackets only ("a:b" would be host "a", port "b").
    const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']' &&
                           host.find_first_of("[]", 1) == host.size() - 1;
    if (!ost_common::IsSafeAddress(host) || (host.find_first_of(":[]") != std::string::npos && !bracketed)) {
        LOGGER_ERR("Invalid server name, serverName:%s", name.c_str());
        return false;
    }
    return true;
}

// Must succeed before any query, since it sets the address, disk type and port that every REST
// call uses. linkFlag is 1 only when the Rivelink service runs and its link to this address is
// normal.
int32_t VelmoraStorageServer::Init()
{
    LOGGER_DBG("VelmoraStorageServer Init: %s", m_serverName.c_str());
    std::string prefix;
    std::string host;
    if (!SplitServerName(m_serverName, prefix, host)) {
        return -1;
    }
    m_serverInfo.serverIP = host;
    m_serverInfo.host = host;
    m_storageServerInfo.host = host;
    m_serverInfo.diskType = prefix;
    m_storageServerInfo.diskType = prefix;
    if (!ost_common::ReadConfigInfo("PORT", m_serverInfo.port)) {
        LOGGER_ERR("PORT could not be read: storage server %s is not opened", host.c_str());
        return -1;
    }
    LOGGER_DBG("VelmoraStorageServer Init: %s, diskType: %s", host.c_str(), prefix.c_str());
    m_serverInfo.linkFlag =
        (ost_common::IsRivelinkServiceRunning() && ost_common::IsRivelinkLinkNormal(m_serverInfo.serverIP)) ? 1 : 0;
    return 0;
}

int32_t VelmoraStorageServer::QueryLSUList(bool* unreachable)
{
    bool notAsked = false;
    // Callers may pass null; failures are then recorded in a local flag.
    if (unreachable == nullptr) {
        unreachable = &notAsked;
    }
    *unreachable = false;
    const std::string& diskType = m_storageServerInfo.diskType;
    std::string resource =
        (diskType == PRODUCT_NAME || diskType.empty()) ? FILESYSTEM_QUERY : FILESYSTEM_QUERY_PREFIX + diskType;
    LOGGER_DBG("StorageServer  diskType: %s, filesystemFilter: %s,", diskType.c_str(), resource.c_str());
    Json::Value fileSystems;
    if (GetRestInfo(m_serverInfo, resource, fileSystems) != 0) {
        LOGGER_ERR("Failed to query file system from storage server %s", m_serverInfo.serverIP.c_str());
        *unreachable = true;
        return -1;
    }
    Json::Value pairs;
    mp_string fileCopy;
    if (!ost_common::ReadConfigInfo("FILE_COPY", fileCopy)) {
        LOGGER_ERR("FILE_COPY could not be read: the LSU list of %s stays as it was", m_serverInfo.serverIP.c_str());
        *unreachable = true;  // which LSUs there are is not known
        return -1;
    }
    if (fileCopy != TRUE_TEXT) {
        if (GetRestInfo(m_serverInfo, REPLICATIONPAIR_QUERY, pairs) != 0) {
            LOGGER_ERR("Failed to query replication pair from storage server %s", m_serverInfo.serverIP.c_str());
            *unreachable = true;
            return -1;
        }
    }
    std::vector<LSU*>* list = CreateLSUList(fileSystems, pairs, unreachable);
    // Checked before the swap, so an appliance that cannot be asked leaves the previous list
    // current.
    if (*unreachable) {
        LOGGER_ERR("Storage server %s could not be asked for every LSU: the LSU list stays as it was",
                   m_serverInfo.serverIP.c_str());
        return -1;
    }
    // The list it replaces stays alive: handles and images may still reach its LSUs.
    RetireList(m_lsuList.exchange(list));
    if (list == nullptr) {
        LOGGER_ERR("Failed to create LSU list");
        return -1;
    }
    return 0;
}

std::vector<LSU*>* VelmoraStorageServer::CreateLSUList(Json::Value fileSystems, Json::Value replicationPairs,
                                                       bool* unreachable)
{
    // An empty answer yields null without setting unreachable.
    if (!fileSystems.isArray() || fileSystems.empty()) {
        LOGGER_ERR("Json Data is empty!");
        return nullptr;
    }
    std::vector<LSU*>* list = new std::vector<LSU*>();
    for (const Json::Value& fileSystem : fileSystems) {
        VelmoraLSU* lsu = new VelmoraLSU(m_serverInfo, m_lsuCredentials);
        int32_t refreshed = lsu->RefreshLSU(fileSystem, replicationPairs);
        // One unreachable LSU discards the whole list, so that a partial list is never published.
        if (refreshed == VelmoraLSU::REFRESH_UNREACHABLE) {
            // Leaving the LSU out would tell the host it is not there.
            LOGGER_ERR("The appliance could not be asked for the LSU of a file system: no LSU list");
            delete lsu;
            for (LSU* made : *list) {
                delete made;
            }
            delete list;
            if (unreachable != nullptr) {
                *unreachable = true;
            }
            return nullptr;
        }
        // Other refresh failures drop only that file system's LSU.
        if (refreshed != 0) {
            LOGGER_ERR("Refreash LSU failed!");
            delete lsu;
            continue;
        }
        list->push_back(lsu);
    }
    if (list->empty()) {
        LOGGER_ERR("Create LSU List is empty!");
        delete list;
        return nullptr;
    }
    return list;
}

StorageServerInfo* VelmoraStorageServer::GetInfo()
{
    return &m_storageServerInfo;
}

std::vector<LSU*>* VelmoraStorageServer::GetLSUList()
{
    return GetLSUList(nullptr);
}

std::vector<LSU*>* VelmoraStorageServer::GetLSUList(bool* unreachable)
{
    bool notAsked = false;
    std::vector<LSU*>* list = nullptr;
    // Always queries anew; the list returned is the one just published, or null on any failure.
    if (QueryLSUList(unreachable != nullptr ? unreachable : &notAsked) == 0) {
        list = m_lsuList.load();
    }
    if (list == nullptr) {
        LOGGER_WARN("Failed to retrieve LSU list for storage server: %s", m_serverName.c_str());
    }
    return list;
}

LSU* VelmoraStorageServer::GetLSU(LSUDefinition* definition)
{
    return GetLSU(definition, nullptr);
}

LSU* VelmoraStorageServer::GetLSU(LSUDefinition* definition, bool* unreachable)
{
    if (unreachable != nullptr) {
        *unreachable = false;
    }
    if (definition == nullptr) {
        LOGGER_ERR("LSU definition is NULL");
        return nullptr;
    }
    // An existing list is searched without a new query; only when none exists yet is the appliance
    // asked.
    std::vector<LSU*>* list = m_lsuList.load();
    if (list == nullptr) {
        list = GetLSUList(unreachable);
        if (list == nullptr) {
            return nullptr;
        }
    }
    for (LSU* lsu : *list) {
        LSUInfo* info = lsu->GetInfo();
        // Matched by name, and the first match is returned.
        if (info != nullptr && info->ldef.name == definition->name) {
            return lsu;
        }
    }
    return nullptr;
}

ServerRestInfo VelmoraStorageServer::GetServerInfo() const
{
    ServerRestInfo info;
    info.serverIP = m_serverInfo.serverIP;
    info.port = m_serverInfo.port;
    info.user = m_serverInfo.userName;
    // The copy carries the password, so callers own its wiping.
    info.password = m_serverInfo.password;
    info.host = m_serverInfo.host;
    info.withoutCredentials = m_serverInfo.withoutCredentials;
    return info;
}

int VelmoraStorageServer::GetConfig(char* /*buffer*/, unsigned /*size*/, unsigned* /*used*/)
{
    return 0;
}

int VelmoraStorageServer::SetConfig(const char* /*text*/, char* /*message*/, unsigned /*size*/)
{
    return 0;
}

int VelmoraStorageServer::SubscribeEvent(stsp_evc_handle_s* channel)
{
    return m_eventServer.SubscribeEvent(channel);
}

int VelmoraStorageServer::UnsubscribeEvent(stsp_evc_handle_s* channel)
{
    return m_eventServer.UnsubscribeEvent(channel);
}

int VelmoraStorageServer::AddEvent(sts_event_v11_t event)
{
    // Bit 0 of event_type is set by every AddEvent overload before the event is passed on.
    event.event_type |= 1;
    return m_eventServer.AddEvent(event);
}

int VelmoraStorageServer::AddEvent(sts_event_v11_t event, void* payload)
{
    event.event_type |= 1;
    return m_eventServer.AddEvent(event, payload);
}

int VelmoraStorageServer::AddEvent(sts_event_v11_t event, void* payload, sts_evseqno_v11_t* taken)
{
    event.event_type |= 1;
    return m_eventServer.AddEvent(event, payload, taken);
}

int VelmoraStorageServer::GetEvent(stsp_evc_handle_s* channel, sts_event_v11_t* out)
{
    LOGGER_DBG("VelmoraStorageServer::GetEvent, %s, diskType%s", m_storageServerInfo.host.c_str(),
               m_storageServerInfo.diskType.c_str());
    int result = m_eventServer.GetEvent(channel, out);
    // server_name is overwritten with "diskType:host" whatever GetEvent returned, so out must not
    // be null.
    std::string name = m_serverInfo.diskType + ":" + m_storageServerInfo.host;
    (void)strncpy_s(out->server_name, sizeof(out->server_name), name.c_str(), sizeof(out->server_name));
    return result;
}

int VelmoraStorageServer::GetEventPayload(const sts_event_v11_t* event, void* buffer)
{
    return m_eventServer.GetEventPayload(event, buffer);
}

int VelmoraStorageServer::DelEvent(sts_event_v11_t* event)
{
    return m_eventServer.DelEvent(event);
}

std::string VelmoraStorageServer::GetEventServerPath() const
{
    return m_eventServer.GetPath();
}
