/*
 * Holds one server's user and password under a mutex: construction copies them out of the given
 * record and wipes them there, With copies them into other records, and Wipe, also run at
 * destruction, clears them.
 */
#include "lsu/ServerCredentials.h"

#include "common/Wipe.h"

ServerCredentials::ServerCredentials(ServerInfo& info) : m_user(info.userName), m_password(info.password)
{
    ost_common::Wipe(info.userName);
    ost_common::Wipe(info.password);
}

ServerCredentials::~ServerCredentials()
{
    Wipe();
}

ServerInfo ServerCredentials::With(const ServerInfo& info) const
{
    ServerInfo filled = info;
    std::lock_guard<std::mutex> hold(m_lock);
    filled.userName = m_user;
    filled.password = m_password;
    return filled;
}

void ServerCredentials::Wipe()
{
    std::lock_guard<std::mutex> hold(m_lock);
    ost_common::Wipe(m_user);
    ost_common::Wipe(m_password);
}
