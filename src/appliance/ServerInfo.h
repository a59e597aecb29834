// Connection records of one storage server: where its appliance is managed and with which
// NetBackup credentials. Built by the storage server from its name; copied into every LSU and
// every REST call (ServerInfo), and into the copy flows and the file-copy service (ServerRestInfo).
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

// A server's access data as the copy flows take it. The password is wiped when the record
// ends or is overwritten.
struct ServerRestInfo {
    mp_string serverIP;
    mp_string port;
    mp_string user;
    mp_string password;
    mp_string host;
    bool withoutCredentials = false;  // as ServerInfo::withoutCredentials

    ServerRestInfo() = default;
    ServerRestInfo(const ServerRestInfo& other) = default;
    ServerRestInfo& operator=(const ServerRestInfo& other);
    ServerRestInfo& operator=(ServerRestInfo&& other) noexcept;
    ~ServerRestInfo();
};

#endif  // VELMORA_SERVER_INFO_H
