// How the event code reaches the storage server behind a host's server handle: the handle holds
// the server by the storage-server interface, which the folder above this one owns (lsu/). That
// folder hands these calls down once, when the plug-in is loaded (lsu/ServerEventCalls.cpp);
// the event code never names the interface itself.
#ifndef VELMORA_SERVER_EVENT_CALLS_H
#define VELMORA_SERVER_EVENT_CALLS_H

#include <string>

#include "ost/sts_types.h"

class StorageServer;
struct stsp_evc_handle_s;

struct ServerEventCalls {
    // Gives the server's "<disk type>:<host>": false when the server has no names.
    bool (*serverName)(StorageServer* server, std::string& name) = nullptr;
    // The server's GetEvent: the channel's next event with the server's name written into it.
    int (*getEvent)(StorageServer* server, stsp_evc_handle_s* channel, sts_event_v11_t* out) = nullptr;
    // The server's AddEvent.
    int (*addEvent)(StorageServer* server, const sts_event_v11_t& event) = nullptr;
};

// The calls handed down; every member is set before a server can be opened. A member that was not
// handed down is never null: it fails (false, or 2060022) with an ERR record.
const ServerEventCalls& GetServerEventCalls();
// Called once, while the plug-in is loaded; a null member stands for a call not handed down.
void SetServerEventCalls(const ServerEventCalls& calls);

#endif  // VELMORA_SERVER_EVENT_CALLS_H
