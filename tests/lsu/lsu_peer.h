// Test access to an LSU's mount map, which only the mount code fills, and to its credentials.
#ifndef VELMORA_TESTS_LSU_PEER_H
#define VELMORA_TESTS_LSU_PEER_H

#include <map>
#include <mutex>
#include <string>

#include "lsu/VelmoraLSU.h"

class VelmoraLSUTestPeer {
public:
    static void SetMounts(VelmoraLSU& lsu, const std::map<std::string, std::string>& mounts) {
        std::lock_guard<std::mutex> hold(lsu.m_lock);
        lsu.m_mountPoints = mounts;
    }
    // The access record the LSU's REST requests would use, credentials included.
    static ServerInfo AccessRecord(VelmoraLSU& lsu) { return lsu.m_credentials->With(lsu.m_serverInfo); }
};

#endif
