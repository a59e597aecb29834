// Closing a storage server against the plug-in's own threads that post through its handle.
//
// The task worker posts a finished copy's status event through the server of the host's handle,
// while the host may close that server on another thread. A post holds a ServerUse from its check
// of the handle to the end of the post; the close holds a ServerClosing while it detaches the
// server, so it waits for posts under way and a later post finds the handle empty. The close
// destroys the server after releasing it: the server's event threads, joined by its destructor,
// may call the host, which may post a status.
#ifndef VELMORA_SERVER_USE_H
#define VELMORA_SERVER_USE_H

#include <mutex>
#include <shared_mutex>

// Shared: any number of posts at once.
class ServerUse {
public:
    ServerUse();
    ServerUse(const ServerUse&) = delete;
    ServerUse& operator=(const ServerUse&) = delete;

private:
    std::shared_lock<std::shared_mutex> m_hold;
};

// Exclusive: one close, with no post under way.
class ServerClosing {
public:
    ServerClosing();
    ServerClosing(const ServerClosing&) = delete;
    ServerClosing& operator=(const ServerClosing&) = delete;

private:
    std::unique_lock<std::shared_mutex> m_hold;
};

// True while a close holds its lock; does not wait. For tests: a server must be destroyed after
// its close released the lock, since its destruction may wait for a thread that takes a ServerUse.
bool ServerCloseUnderWay();

#endif  // VELMORA_SERVER_USE_H
