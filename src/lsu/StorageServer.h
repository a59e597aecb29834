// A storage server as the host names it ("<disk type>:<management address>"): the abstract
// interface every part of the plug-in uses, and the small records that carry a server's names
// and the arguments of LSU and image operations.
//
// The virtual operations keep their order (the copy flows and the import service call them
// through this interface). Event operations are serialised by the server's event spool; the LSU
// list is replaced atomically by each query, and lists of earlier queries stay valid while the
// server lives.
#ifndef VELMORA_STORAGE_SERVER_H
#define VELMORA_STORAGE_SERVER_H

#include <string>
#include <vector>

#include "appliance/ServerInfo.h"
#include "image/ImageDefinition.h"
#include "common/Types.h"
#include "ost/sts_types.h"

struct stsp_evc_handle_s;
class LSU;

// The names the plug-in writes into the host's server, image and event records.
struct StorageServerInfo {
    mp_string host;      // the text after the first ":" of the server name
    mp_string diskType;  // the text before it
};

// Declared for the server's configuration map, which no operation fills.
struct velmora_server_config_t {
    mp_string name;
    mp_string value;
    mp_string type;
    mp_string description;
};

// The LSU name GetLSU looks for.
struct LSUDefinition {
    mp_string name;
};

class StorageServer {
public:
    virtual ~StorageServer() {}
    // The server's names; never null.
    virtual StorageServerInfo* GetInfo() = 0;
    // The LSUs of a fresh query of the appliance, or null when the query failed.
    virtual std::vector<LSU*>* GetLSUList() = 0;
    // The LSU of that name from the latest list (a query runs only when there is none yet).
    virtual LSU* GetLSU(LSUDefinition* definition) = 0;
    virtual ServerRestInfo GetServerInfo() const = 0;
    virtual int GetConfig(char* buffer, unsigned size, unsigned* used) = 0;
    virtual int SetConfig(const char* text, char* message, unsigned size) = 0;
    virtual int SubscribeEvent(stsp_evc_handle_s* channel) = 0;
    virtual int UnsubscribeEvent(stsp_evc_handle_s* channel) = 0;
    virtual int AddEvent(sts_event_v11_t event) = 0;
    virtual int AddEvent(sts_event_v11_t event, void* payload) = 0;
    // The channel's next event with this server's name written into it, or 2060043.
    virtual int GetEvent(stsp_evc_handle_s* channel, sts_event_v11_t* out) = 0;
    virtual int GetEventPayload(const sts_event_v11_t* event, void* buffer) = 0;
    virtual int DelEvent(sts_event_v11_t* event) = 0;
    // The event spool's directory, ending with "/".
    virtual std::string GetEventServerPath() const = 0;
};

#endif  // VELMORA_STORAGE_SERVER_H
