// The copies of ServerRestInfo (ServerInfo.h), which wipe the passwords they drop.
#include "appliance/ServerInfo.h"

#include <utility>

#include "common/Wipe.h"

// Wipes the password being replaced before copying the other record's, so the dropped secret is
// cleared rather than simply overwritten.
ServerRestInfo& ServerRestInfo::operator=(const ServerRestInfo& other)
{
    // Without this check, a self-assignment would wipe the very password it then copies from.
    if (this != &other) {
        ost_common::Wipe(password);
        serverIP = other.serverIP;
        port = other.port;
        user = other.user;
        password = other.password;
        host = other.host;
        withoutCredentials = other.withoutCredentials;
    }
    return *this;
}

ServerRestInfo& ServerRestInfo::operator=(ServerRestInfo&& other) noexcept
{
    if (this != &other) {
        // Same order as the copy: the current password is wiped before the other record's is moved
        // in.
        ost_common::Wipe(password);
        serverIP = std::move(other.serverIP);
        port = std::move(other.port);
        user = std::move(other.user);
        password = std::move(other.password);
        host = std::move(other.host);
        withoutCredentials = other.withoutCredentials;
    }
    return *this;
}

ServerRestInfo::~ServerRestInfo()
{
    ost_common::Wipe(password);
}
