// The storage server of this system: one appliance named "<disk type>:<management address>".
// It asks the appliance for its file systems (and replication pairs) whenever its LSU list is
// wanted, builds one VelmoraLSU per usable file system, and owns the server's event spool.
//
// Threads: the LSU list pointer is replaced atomically by each query; a list once handed out
// stays valid while the server lives (readers may still walk it), so earlier lists are never
// released before the server ends. Event operations are serialised by the spool.
#ifndef VELMORA_VELMORA_STORAGE_SERVER_H
#define VELMORA_VELMORA_STORAGE_SERVER_H

#include <json/json.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "events/EventServer.h"
#include "lsu/ServerCredentials.h"
#include "appliance/ServerInfo.h"
#include "lsu/StorageServer.h"

class VelmoraStorageServer : public StorageServer {
public:
    // The disk type and address of a server name "<disk type>:<address>": false (ERR record)
    // when the name has no ":", the disk type is not valid or the address is refused (IsSafeAddress;
    // an address holding ":" or brackets must be one bracketed IPv6 literal "[...]"). Checked
    // before a server is built, since building it makes its spool directory; every open of a
    // server, event channels' included, goes through it.
    static bool SplitServerName(const std::string& name, std::string& prefix, std::string& host);

    // Both build the event spool first (VelmoraException when the name cannot name a spool
    // directory, code 2060026, or its monitor cannot start).
    VelmoraStorageServer(std::string name, std::string user, std::string password);
    explicit VelmoraStorageServer(std::string name);
    ~VelmoraStorageServer() override;
    VelmoraStorageServer(const VelmoraStorageServer&) = delete;
    VelmoraStorageServer& operator=(const VelmoraStorageServer&) = delete;

    // Parses the name, reads the port and the Rivelink state: 0 or -1.
    int32_t Init();
    // Queries the appliance and replaces the current list: 0 or -1. `*unreachable` (when not
    // null) is set when the appliance could not be asked (a query of file systems, replication
    // pairs or an LSU's file-copy relations failed: every GET refused, a wrong password, the
    // management addresses down) or ost.conf could not be read; the current list then stays. Otherwise -1 means the appliance
    // answered without a usable file system.
    int32_t QueryLSUList(bool* unreachable = nullptr);
    // The LSUs of the file systems that refresh, in reply order; null when none does, or when
    // the appliance could not be asked for one of them (`*unreachable` set when not null).
    std::vector<LSU*>* CreateLSUList(Json::Value fileSystems, Json::Value replicationPairs,
                                     bool* unreachable = nullptr);

    StorageServerInfo* GetInfo() override;
    std::vector<LSU*>* GetLSUList() override;
    LSU* GetLSU(LSUDefinition* definition) override;
    // As those, with `*unreachable` telling that a null result is because the appliance could
    // not be asked (no list, or no LSU, is known) rather than that there is no such LSU.
    std::vector<LSU*>* GetLSUList(bool* unreachable);
    LSU* GetLSU(LSUDefinition* definition, bool* unreachable);
    // True once a query of the appliance gave an LSU list: a GetLSU without result then means
    // the LSU is not there, not that the appliance could not be asked.
    bool HasLsuList() const { return m_lsuList.load() != nullptr; }
    ServerRestInfo GetServerInfo() const override;
    int GetConfig(char* buffer, unsigned size, unsigned* used) override;
    int SetConfig(const char* text, char* message, unsigned size) override;
    int SubscribeEvent(stsp_evc_handle_s* channel) override;
    int UnsubscribeEvent(stsp_evc_handle_s* channel) override;
    int AddEvent(sts_event_v11_t event) override;
    int AddEvent(sts_event_v11_t event, void* payload) override;
    // As above, reporting the number the event was given.
    int AddEvent(sts_event_v11_t event, void* payload, sts_evseqno_v11_t* taken);
    int GetEvent(stsp_evc_handle_s* channel, sts_event_v11_t* out) override;
    int GetEventPayload(const sts_event_v11_t* event, void* buffer) override;
    int DelEvent(sts_event_v11_t* event) override;
    std::string GetEventServerPath() const override;

private:
    EventServer m_eventServer;
    StorageServerInfo m_storageServerInfo;
    std::atomic<std::vector<LSU*>*> m_lsuList;
    std::map<std::string, velmora_server_config_t> m_serverConfigs;
    std::string m_serverName;
    ServerInfo m_serverInfo;
    // The credentials every LSU of this server uses; wiped when the server closes.
    std::shared_ptr<ServerCredentials> m_lsuCredentials;
};

#endif  // VELMORA_VELMORA_STORAGE_SERVER_H
