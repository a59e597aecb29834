// Event-channel entry points: open a push or pull channel on a storage server's events, pull
// events, read payloads, delete events, close channels.
//
// All channels of one server name share one server handle, kept in evc_srvs for the life of the
// process, so each name has one storage-server object with one event spool monitor. A push
// channel's handler runs on the spool's monitor or backlog thread: from inside it the host may
// pull, read payloads, delete events and open pull channels, but must not open push channels or
// close channels of the same server.
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "entry/EntryPointGuard.h"
#include "common/Log.h"
#include "lsu/StorageServer.h"
#include "entry/Velmora.h"
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"

namespace {

const int32_t PUSH_MODE = 1;
const int32_t PULL_MODE = 0;

// Guards evc_srvs from the look-up through the opening of a missing server to its insertion,
// so that concurrent opens of a new name share one server handle.
std::mutex g_evcServersLock;

// The storage server behind a handle, or null when the handle is null or its server closed.
StorageServer* ServerOf(stsp_server_handle_s* handle)
{
    return handle != nullptr ? handle->server : nullptr;
}

// The shared server handle of a name, opened when there is none yet: 0, or the open's result
// (nothing is stored then).
int SharedServer(const sts_session_def_v7_t* session, const char* serverName, const sts_cred_v7_t* credentials,
                 const char* interface, stsp_server_handle_s** out)
{
    std::lock_guard<std::mutex> hold(g_evcServersLock);
    auto found = evc_srvs.find(serverName);
    if (found != evc_srvs.end()) {
        *out = found->second;
        return STS_EOK;
    }
    stsp_server_handle_s* handle = nullptr;
    int rc = stspi_open_server_v11(session, serverName, credentials, interface, &handle);
    if (rc != STS_EOK) {
        // The host never saw this handle; nothing else points at it.
        delete handle;
        return rc;
    }
    evc_srvs[serverName] = handle;
    // The handle and its storage server (with the spool's monitor thread) stay for the life of
    // the process, also while evc_srvs itself is destroyed at exit.
    static std::vector<stsp_server_handle_s*>* kept = new std::vector<stsp_server_handle_s*>();
    kept->push_back(handle);
    *out = handle;
    return STS_EOK;
}

}  // namespace

extern "C" int stspi_open_evchannel_v11(const sts_session_def_v7_t* session, const char* serverName,
                                        const sts_cred_v7_t* credentials, const char* interface,
                                        sts_evhandler_v11_t handler, sts_event_v11_t* event, int flags,
                                        sts_evseqno_v11_t start, stsp_evc_handle_s** channel)
try {
    if (session == nullptr || serverName == nullptr || channel == nullptr) {
        return STS_EINVAL;
    }
    LOGGER_INFO("Enter to stspi_open_evchannel_v11, %d, server name %s", static_cast<int>(start), serverName);
    int32_t mode;
    if (handler != nullptr) {
        mode = PUSH_MODE;
        LOGGER_DBG("push open evchannel");
        if (event == nullptr) {
            return STS_EINVAL;
        }
    } else {
        mode = PULL_MODE;
        LOGGER_DBG("pull open evchannel");
        if (event != nullptr) {
            LOGGER_DBG("event is not null");
            return STS_EINVAL;
        }
    }
    stsp_server_handle_s* server = nullptr;
    int rc = SharedServer(session, serverName, credentials, interface, &server);
    if (rc != STS_EOK) {
        return rc;
    }
    stsp_evc_handle_s* handle = new stsp_evc_handle_s;
    handle->server_handle = server;
    handle->flags = flags;
    handle->mode = mode;
    handle->pushing = 0;
    handle->next_seqno = start;
    handle->handler = handler;
    handle->event_buffer = event;
    if (mode == PUSH_MODE) {
        StorageServer* storage = ServerOf(server);
        rc = storage != nullptr ? storage->SubscribeEvent(handle) : STS_EINTERNAL;
        if (rc != STS_EOK) {
            delete handle;
            return rc;
        }
    }
    *channel = handle;
    return STS_EOK;
} catch (...) {
    return EntryPointFailed("stspi_open_evchannel_v11");
}

extern "C" int stspi_close_evchannel_v11(stsp_evc_handle_t channel)
try {
    if (channel == nullptr || channel->server_handle == nullptr) {
        return STS_EINVAL;
    }
    StorageServer* storage = ServerOf(channel->server_handle);
    StorageServerInfo* info = storage != nullptr ? storage->GetInfo() : nullptr;
    LOGGER_INFO("Enter to stspi_close_evchannel_v11 %s", info != nullptr ? info->host.c_str() : "");
    if (storage != nullptr) {
        // Returns once no delivery to the channel can run any more.
        (void)storage->UnsubscribeEvent(channel);
    }
    delete channel;
    return STS_EOK;
} catch (...) {
    return EntryPointFailed("stspi_close_evchannel_v11");
}

extern "C" int stspi_get_event_v11(stsp_evc_handle_t channel, sts_event_v11_t* event)
try {
    if (channel == nullptr || event == nullptr) {
        return STS_EINVAL;
    }
    LOGGER_DBG("Enter stspi_get_event_v11");
    StorageServer* storage = ServerOf(channel->server_handle);
    if (storage == nullptr) {
        return STS_EINVAL;
    }
    return storage->GetEvent(channel, event);
} catch (...) {
    return EntryPointFailed("stspi_get_event_v11");
}

extern "C" int stspi_get_event_payload_v11(stsp_server_handle_t server, void* payload, const sts_event_v11_t* event)
try {
    if (server == nullptr || payload == nullptr || event == nullptr) {
        return STS_EINVAL;
    }
    LOGGER_DBG("Enter to stspi_get_event_payload_v11");
    StorageServer* storage = ServerOf(server);
    if (storage == nullptr) {
        LOGGER_ERR("stspi_get_event_payload_v11 STS_EINVAL: storage server is closed");
        return STS_EINVAL;
    }
    return storage->GetEventPayload(event, payload);
} catch (...) {
    return EntryPointFailed("stspi_get_event_payload_v11");
}

extern "C" int stspi_delete_event_v11(stsp_server_handle_t server, sts_event_v11_t* event)
try {
    if (server == nullptr || event == nullptr) {
        return STS_EINVAL;
    }
    LOGGER_DBG("Enter to stspi_delete_event_v11");
    StorageServer* storage = ServerOf(server);
    if (storage == nullptr) {
        LOGGER_ERR("stspi_delete_event_v11 STS_EINVAL: storage server is closed");
        return STS_EINVAL;
    }
    return storage->DelEvent(event);
} catch (...) {
    return EntryPointFailed("stspi_delete_event_v11");
}
