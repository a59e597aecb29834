#include "events/ServerUse.h"

namespace {

// Created once and never destroyed: the worker may post while static objects go at exit.
std::shared_mutex& ServerCloseLock()
{
    static std::shared_mutex* const lock = new std::shared_mutex();
    return *lock;
}

}  // namespace

ServerUse::ServerUse() : m_hold(ServerCloseLock()) {}

ServerClosing::ServerClosing() : m_hold(ServerCloseLock()) {}

bool ServerCloseUnderWay()
{
    std::shared_mutex& lock = ServerCloseLock();
    if (!lock.try_lock_shared()) {
        return true;
    }
    lock.unlock_shared();
    return false;
}
