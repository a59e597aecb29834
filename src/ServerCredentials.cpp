/*
 * Keeps a server's user name and password apart from ServerInfo. The constructor copies them in
 * and wipes the caller's fields, With returns a filled copy under the mutex, and Wipe or the
 * destructor zeroes them.
 */
#include "ServerCredentials.h"

#include "fenlock.h"

namespace {

void WipeOut(mp_string& text)
{
    // memset_s is used so the zeroing is not removed as a dead store.
    if (!text.empty()) {
        (void)memset_s(&text[0], text.size(), 0, text.size());
    }
    text.clear();
}

}  // namespace

ServerCredentials::ServerCredentials(ServerInfo& info) : m_user(info.userName), m_password(info.password)
{
    WipeOut(info.userName);
    WipeOut(info.password);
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
    WipeOut(m_user);
    WipeOut(m_password);
}
