// The NetBackup credentials of one storage server, kept once and shared by the server and every
// LSU it made. The server wipes them when it closes: LSUs of replaced lists, which live on as
// long as the process, then hold no copy of the password.
#ifndef VELMORA_SERVER_CREDENTIALS_H
#define VELMORA_SERVER_CREDENTIALS_H

#include <mutex>

#include "appliance/ServerInfo.h"
#include "common/Types.h"

class ServerCredentials {
public:
    // Takes the user and password of `info` and wipes them there.
    explicit ServerCredentials(ServerInfo& info);
    ~ServerCredentials();
    ServerCredentials(const ServerCredentials&) = delete;
    ServerCredentials& operator=(const ServerCredentials&) = delete;

    // `info` with the credentials filled in (empty once wiped); the caller wipes the copy.
    ServerInfo With(const ServerInfo& info) const;
    // Overwrites both texts with zeros and empties them.
    void Wipe();

private:
    mutable std::mutex m_lock;
    mp_string m_user;
    mp_string m_password;
};

#endif  // VELMORA_SERVER_CREDENTIALS_H
