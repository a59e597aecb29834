// The file-copy relations that extent copies make between two file systems, shared by the
// calls that need them and removed by the last one.
//
// An extent copy from file system S of appliance X to file system T of appliance Y needs
// relation 1 on Y (T towards S, copyDirect 1) and relation 2 on X (S towards T, copyDirect 0).
// Only relations towards the other appliance count (its remote-device id as the appliance lists
// it), so copies from another appliance with the same file-system names never touch them. A
// relation that the appliance already lists and that no extent copy made (an administrator's)
// is used and never removed. A relation an extent copy made is recorded, with every call that
// uses it, in a journal on this media server:
//
//   /opt/Velmora/conf/extent_copy_relations/<hash of the pair>.txt (+ ".lock", flock)
//   relation <X host> <S> <Y host> <T> <source|target> <id>
//   pending <X host> <S> <Y host> <T> <source|target> <call> <ids listed before, "," or "-">
//   user <X host> <S> <Y host> <T> <call>          (call: <boot id>/<pid>/<process start>/<n>)
//
// Lines carry their pair, so pairs whose names hash alike share a file without mixing. The
// folder and files are never opened through a symbolic link, and a journal is read only up to
// the session files' size bound.
//
// A call registers itself before it creates anything and removes itself at its end; the last
// call of the pair removes the recorded relations (the source's with
// "?forceDeleteOnDemandCfg=1"), each once. A user whose process is gone (killed, crashed; a
// pid now used by another process counts as gone), or a call of this process that has ended
// (its line stayed as its last store failed), no longer counts: the next call of the pair
// takes its relations over and removes them in turn.
//
// A relation query that fails is asked again a few times; when the relations stay unknown,
// nothing is created (the copy fails) and nothing recorded is dropped. Before a creation the
// call records it as pending with the ids listed before; afterwards the relations listed that
// were not there are recorded as its own (two when a re-sent creation made a duplicate) and the
// pending entry goes. A pending entry of a call that is no live user any more (killed inside
// the creation) is settled the same way by the next call of the pair. A recorded relation the
// appliance no longer lists is dropped from the journal without a request; one whose deletion
// failed, or whose side could not be listed, stays recorded for the next call. The relations
// recorded, and those new since a pending creation with their members (until it is settled),
// are no replication partners.
//
// The journal is read and written under its lock, which a call holds while it creates or
// removes relations (REST requests included), so calls of the same pair on this media server
// never see half of each other's work. Calls of other media servers are not coordinated.
#ifndef VELMORA_EXTENT_COPY_RELATIONS_H
#define VELMORA_EXTENT_COPY_RELATIONS_H

#include <set>
#include <string>
#include <vector>

#include "lsu/StorageServer.h"

// The two file systems of an extent copy and the access data of their appliances.
struct ExtentCopyPair {
    ServerRestInfo source;
    ServerRestInfo target;
    std::string sourceFs;
    std::string targetFs;
};

// One extent copy's use of the pair's relations.
class ExtentCopyRelationUse {
public:
    explicit ExtentCopyRelationUse(const ExtentCopyPair& pair);
    // Releases the relations when Acquire succeeded and Release was not called.
    ~ExtentCopyRelationUse();
    ExtentCopyRelationUse(const ExtentCopyRelationUse&) = delete;
    ExtentCopyRelationUse& operator=(const ExtentCopyRelationUse&) = delete;

    // Makes sure both relations exist, creating and recording the missing ones, and registers
    // this call as a user. 0, or -1 (ERR record) when the relations are unknown, a relation
    // cannot be created or the journal cannot be kept; on -1 this call is no user and what it
    // alone used is removed.
    int Acquire();
    // Unregisters this call; the pair's last user removes the recorded relations.
    void Release();

private:
    ExtentCopyPair m_pair;
    std::string m_token;
    bool m_registered = false;
};

// The relations of one file system that extent copies made or are making, as the journals
// record them. They are no replication partners.
struct ExtentCopyRelationSet {
    // A creation in progress (or left so by a killed call): the relations towards `remoteFs`
    // with `copyDirect` that are not in `before` are its.
    struct Creation {
        std::string remoteFs;
        std::string copyDirect;  // "0" or "1"
        std::vector<std::string> before;
    };
    std::set<std::string> recorded;
    std::vector<Creation> creations;

    // True for the relation `id` towards `remoteFs` with `copyDirect`: recorded, or one a
    // creation in progress made.
    bool Contains(const std::string& id, const std::string& remoteFs, const std::string& copyDirect) const;
};

// What the journals hold about the relations of file system `fs` on the appliance of
// storage-server host `host` (nothing when nothing is recorded).
ExtentCopyRelationSet ExtentCopyRelationsOf(const std::string& host, const std::string& fs);

// The folder of the journals.
extern const char* const EXTENT_COPY_RELATIONS_DIR;

#endif  // VELMORA_EXTENT_COPY_RELATIONS_H
