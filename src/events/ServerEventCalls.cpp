#include "events/ServerEventCalls.h"

#include "common/Log.h"
#include "ost/sts_status.h"

namespace {

// What the event code gets for a call that was not handed down: a failure with an ERR record,
// never a silent "nothing to do".
bool NoServerName(StorageServer* /*server*/, std::string& /*name*/)
{
    LOGGER_ERR("No storage-server call is handed down to the event code: the server's name is not known");
    return false;
}

int NoGetEvent(StorageServer* /*server*/, stsp_evc_handle_s* /*channel*/, sts_event_v11_t* /*out*/)
{
    LOGGER_ERR("No storage-server call is handed down to the event code: no event of the server can be read");
    return STS_EINTERNAL;
}

int NoAddEvent(StorageServer* /*server*/, const sts_event_v11_t& /*event*/)
{
    LOGGER_ERR("No storage-server call is handed down to the event code: the event is not added to the server's "
               "spool");
    return STS_EINTERNAL;
}

ServerEventCalls Filled(const ServerEventCalls& calls)
{
    ServerEventCalls filled = calls;
    if (filled.serverName == nullptr) {
        filled.serverName = NoServerName;
    }
    if (filled.getEvent == nullptr) {
        filled.getEvent = NoGetEvent;
    }
    if (filled.addEvent == nullptr) {
        filled.addEvent = NoAddEvent;
    }
    return filled;
}

// Set during the plug-in's load, before any thread runs; only read afterwards.
ServerEventCalls& Calls()
{
    static ServerEventCalls calls = Filled(ServerEventCalls());
    return calls;
}

}  // namespace

const ServerEventCalls& GetServerEventCalls()
{
    return Calls();
}

void SetServerEventCalls(const ServerEventCalls& calls)
{
    Calls() = Filled(calls);
}
