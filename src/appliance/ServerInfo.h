// Connection record of one storage server: where its appliance is managed and with which
// NetBackup credentials. Built by the storage server from its name; copied into every LSU and
// every REST call.
#ifndef VELMORA_SERVER_INFO_H
#define VELMORA_SERVER_INFO_H

#include "common/Types.h"

struct ServerInfo {
    // Management address. The REST request operations replace it, through their reference, by
    // the address whose login succeeded.
    mp_string serverIP;
    mp_string port;      // decimal port of the management interface (ost.conf "PORT")
    mp_string userName;
    mp_string password;  // plain; never logged
    // Host part of the storage server's name: the server key of the management-IP files.
    mp_string host;
    mp_string diskType;
    mp_int32 linkFlag = 0;  // 1 when the Rivelink link is used
    // True for a server opened without any credentials (not with empty ones): it cannot log in
    // and is served the sessions that logins with credentials cached.
    bool withoutCredentials = false;
};

#endif  // VELMORA_SERVER_INFO_H
