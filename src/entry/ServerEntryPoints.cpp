// Server entry points: open (with credentials, or as a copy target taking over a source's
// session), close, the configuration calls and the server properties by handle.
#include <cstring>
#include <string>

#include "entry/EntryPointGuard.h"
#include "common/Log.h"
#include "events/ServerUse.h"
#include "entry/Velmora.h"
#include "common/VelmoraException.h"
#include "lsu/VelmoraStorageServer.h"
#include "common/Wipe.h"
#include "fenlock.h"
#include "ost/sts_status.h"

namespace {

// User name and password from the host's record: false when either terminator is missing.
bool ReadCredentials(const sts_cred_t* credentials, std::string& user, std::string& password)
{
    // The field holds the user name, a '\0', then the password and its '\0', all within the fixed
    // size.
    const char* text = credentials->text;
    const size_t size = sizeof(credentials->text);
    const void* userEnd = std::memchr(text, '\0', size);
    if (userEnd == nullptr) {
        return false;
    }
    size_t userLength = static_cast<const char*>(userEnd) - text;
    const char* pass = text + userLength + 1;
    size_t rest = size - userLength - 1;
    // For "bob\0pw\0" in a 64-byte field, userEnd is at 3, pass at 4, rest 60, passEnd at 6,
    // giving "bob" and "pw"; a user name ending in the last byte leaves rest 0 and fails without a
    // second search.
    const void* passEnd = rest > 0 ? std::memchr(pass, '\0', rest) : nullptr;
    if (passEnd == nullptr) {
        return false;
    }
    user.assign(text, userLength);
    password.assign(pass, static_cast<const char*>(passEnd) - pass);
    return true;
}

// Builds and starts the storage-server object of a handle: 0 or 2060026.
int OpenInto(const char* entry, stsp_server_handle_s* handle, const char* name, const sts_cred_t* credentials,
             const sts_session_def_t* session)
{
    std::string user;
    std::string password;
    // Without credentials, user and password stay empty and the name-only constructor is used.
    if (credentials != nullptr && !ReadCredentials(credentials, user, password)) {
        LOGGER_ERR("%s STS_EINVAL: credentials without their terminators", entry);
        return STS_EINVAL;
    }
    // The name is checked before the server's spool directory, its files and its monitor
    // thread are made.
    std::string prefix;
    std::string host;
    // Only whether the name splits matters here; a failure comes before any server object exists.
    if (!VelmoraStorageServer::SplitServerName(name, prefix, host)) {
        LOGGER_ERR("%s STS_ESERVER: Failed to initialize storage server %s", entry, name);
        return STS_ESERVER;
    }
    VelmoraStorageServer* server = nullptr;
    try {
        server = credentials != nullptr ? new VelmoraStorageServer(name, user, password)
                                        : new VelmoraStorageServer(name);
        // Wiped right after construction, so the local copy is cleared before Init can fail; the
        // catch wipes too because the constructor may throw first.
        ost_common::Wipe(password);
        if (server->Init() != 0) {
            LOGGER_ERR("%s STS_ESERVER: Failed to initialize storage server %s", entry, name);
            delete server;
            return STS_ESERVER;
        }
    } catch (VelmoraException&) {
        ost_common::Wipe(password);
        LOGGER_ERR("%s STS_ESERVER: Exception caught when openning storage server %s", entry, name);
        delete server;
        return STS_ESERVER;
    }
    // The handle changes only on success; after any failure it keeps a null server and session.
    handle->server = server;
    handle->session = session;
    return STS_EOK;
}

}  // namespace

extern "C" int stspi_open_server_v11(const sts_session_def_t* session, const char* server_name,
                                     const sts_cred_t* credentials, const char* /*unused*/,
                                     stsp_server_handle_s** out)
try {
    // Credentials are required here; the target open below accepts none.
    if (session == nullptr || out == nullptr || server_name == nullptr || credentials == nullptr) {
        return STS_EINVAL;
    }
    LOGGER_DBG("stspi_open_server_v11: Storage server name -> %s", server_name);
    // *out is set before the open, so on failure it points at a handle whose server and session
    // are null.
    stsp_server_handle_s* handle = new stsp_server_handle_s{nullptr, nullptr};
    *out = handle;
    int rc = OpenInto("stspi_open_server_v11", handle, server_name, credentials, session);
    if (rc == STS_EOK) {
        LOGGER_DBG("stspi_open_server_v11 STS_EOK: Storage server name -> %s", server_name);
    }
    return rc;
} catch (...) {
    return EntryPointFailed("stspi_open_server_v11");
}

extern "C" int stspi_open_target_server_v11(stsp_server_handle_t source, const char* server_name,
                                            const sts_cred_t* credentials, const char* /*unused*/,
                                            stsp_server_handle_s** out)
try {
    LOGGER_DBG("Enter to stspi_open_target_server_v11");
    if (source == nullptr || server_name == nullptr) {
        return STS_EINVAL;
    }
    if (credentials == nullptr) {
        LOGGER_DBG("credentials is null");
    }
    if (out == nullptr) {
        return STS_EINVAL;
    }
    stsp_server_handle_s* handle = new stsp_server_handle_s{nullptr, nullptr};
    *out = handle;
    // The new handle takes the source handle's session instead of having one of its own.
    int rc = OpenInto("stspi_open_target_server_v11", handle, server_name, credentials, source->session);
    if (rc == STS_EOK) {
        LOGGER_DBG("stspi_open_target_server_v11 STS_EOK: Storage server name -> %s", server_name);
    }
    return rc;
} catch (...) {
    return EntryPointFailed("stspi_open_target_server_v11");
}

extern "C" int stspi_close_server_v11(stsp_server_handle_t handle)
try {
    if (handle == nullptr) {
        return STS_EINVAL;
    }
    LOGGER_DBG("stspi_close_server_v11");
    // The handle stays: LSU references and list handles may still point at it. A status post
    // of a copy task under way finishes first; a later one finds no server. The server is
    // deleted outside the lock: its event threads may call the host, which may post a status.
    StorageServer* server = nullptr;
    {
        // The pointer is taken and cleared inside the ServerClosing scope, and the scope ends
        // before the delete.
        ServerClosing closing;
        server = handle->server;
        handle->server = nullptr;
    }
    // A second close finds a null server, deletes nothing and still returns STS_EOK.
    delete server;
    LOGGER_DBG("stspi_close_server_v11 STS_EOK");
    return STS_EOK;
} catch (...) {
    return EntryPointFailed("stspi_close_server_v11");
}

extern "C" int stspi_get_server_config_v11(stsp_server_handle_t handle, char* buffer, sts_uint32_t size,
                                           sts_uint32_t* used)
try {
    // A closed server gives STS_EINVAL in both configuration calls, not the STS_ESERVER of the
    // properties call.
    if (handle == nullptr || handle->server == nullptr || buffer == nullptr || used == nullptr) {
        return STS_EINVAL;
    }
    LOGGER_DBG("Enter stspi_get_server_config_v11");
    // GetConfig's status is returned unchanged.
    return handle->server->GetConfig(buffer, size, used);
} catch (...) {
    return EntryPointFailed("stspi_get_server_config_v11");
}

extern "C" int stspi_set_server_config_v11(stsp_server_handle_t handle, const char* text, char* message,
                                           sts_uint32_t size)
try {
    if (handle == nullptr || handle->server == nullptr || text == nullptr || message == nullptr) {
        return STS_EINVAL;
    }
    LOGGER_DBG("Enter stspi_set_server_config_v11");
    return handle->server->SetConfig(text, message, size);
} catch (...) {
    return EntryPointFailed("stspi_set_server_config_v11");
}

extern "C" int stspi_get_server_prop_v11(stsp_server_handle_t handle, sts_server_info_t* info)
try {
    if (handle == nullptr || info == nullptr) {
        return STS_EINVAL;
    }
    LOGGER_DBG("stspi_get_server_prop_v11");
    if (handle->server == nullptr) {
        LOGGER_ERR("stspi_get_server_prop_v11 STS_ESERVER: storage server handle is null");
        return STS_ESERVER;
    }
    StorageServerInfo* serverInfo = handle->server->GetInfo();
    if (serverInfo == nullptr) {
        LOGGER_ERR("stspi_get_server_prop_v11 STS_EINTERNAL: no storage server information");
        return STS_EINTERNAL;
    }
    (void)strncpy_s(info->server_name, sizeof info->server_name, serverInfo->host.c_str(),
                    sizeof info->server_name);
    // set_server_prop_v11 resets the flags and sets the fixed capabilities, but leaves server_name
    // as copied above.
    set_server_prop_v11(info);
    LOGGER_DBG("stspi_get_server_prop_v11 STS_EOK: Storage server name -> %s", serverInfo->host.c_str());
    return STS_EOK;
} catch (...) {
    return EntryPointFailed("stspi_get_server_prop_v11");
}
