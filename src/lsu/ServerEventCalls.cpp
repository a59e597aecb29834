// Hands the event code (events/ServerEventCalls.h) the storage-server calls it makes through a
// host's server handle.
#include "events/ServerEventCalls.h"

#include "lsu/StorageServer.h"

namespace {

bool ServerName(StorageServer* server, std::string& name)
{
    StorageServerInfo* info = server->GetInfo();
    if (info == nullptr) {
        return false;
    }
    name = info->diskType + ":" + info->host;
    return true;
}

int GetEvent(StorageServer* server, stsp_evc_handle_s* channel, sts_event_v11_t* out)
{
    return server->GetEvent(channel, out);
}

int AddEvent(StorageServer* server, const sts_event_v11_t& event)
{
    return server->AddEvent(event);
}

// Installed while the plug-in is loaded (static initialisation), before any of its entry points
// can be called.
const bool installed = [] {
    ServerEventCalls calls;
    calls.serverName = ServerName;
    calls.getEvent = GetEvent;
    calls.addEvent = AddEvent;
    SetServerEventCalls(calls);
    return true;
}();

}  // namespace
