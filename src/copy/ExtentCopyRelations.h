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
//   relation device:<X> <S> device:<Y> <T> <source|target> <id>
//   pending device:<X> <S> device:<Y> <T> <source|target> <call> <ids listed before, "," or "-">
//   user device:<X> <S> device:<Y> <T> <call>     (call: <boot id>/<pid>/<process start>/<n>)
//   moved device:<X> <S> device:<Y> <T> <digest of a line of the older form taken over>
//
// An appliance is named by the device id it gives itself at login (the session's), so that one
// appliance opened under several storage-server names (addresses, a name and its address) is one
// appliance: calls under any of its names share one journal. The pair's hash is taken of the four
// fields after the kind. Lines carry their pair, so pairs whose names hash alike share a file
// without mixing. The folder and files are never opened through a symbolic link, and a journal is
// read only up to the session files' size bound.
//
// Older versions named an appliance by its storage server's host instead (the same lines with
// "<X host>" and "<Y host>", in the file of the hash of those four fields). Such lines are still
// read: they are extent copies' relations for the LSU queries, and a call of the pair under those
// host names moves them (relations, creations in progress and users) into its journal, where
// they are settled as usual. The journal names every line it ever took ("moved", the digest of
// each, kept across take-overs of the old files of several host names), so that lines left in an old file (its removal failed, or a call died before it) are neither
// taken twice nor read any more. An old journal that no version can read (another kind of entry
// at its name, over the size bound) is renamed to "<name>.unreadable.<time>.<pid>" (ERR record),
// so that it fails neither the pair's calls nor the LSU queries for good.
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
// appliance no longer lists is dropped from the journal without a request. When one could not be
// removed at a call's end (its deletion failed, or its side's device id or relations could not be
// listed), the call pauses and tries the removal again, a few rounds, each under the journal's
// lock taken afresh (a call of the pair that registered meanwhile keeps the relations then);
// what still stays after that stays recorded for the next call. The relations
// recorded, and those new since a pending creation with their members (until it is settled),
// are no replication partners.
//
// The journal is read and written under its lock, which a call holds while it creates or
// removes relations (REST requests included), so calls of the same pair on this media server
// never see half of each other's work (the older journal's lock is taken under it while its
// lines move). Calls of other media servers, and calls of an older version still running after
// an upgrade, are not coordinated with calls of this one.
#ifndef VELMORA_EXTENT_COPY_RELATIONS_H
#define VELMORA_EXTENT_COPY_RELATIONS_H

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "lsu/ExtentCopyRelationSet.h"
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

    // Learns both appliances' device ids (their sessions, or a login), makes sure both relations
    // exist, creating and recording the missing ones, and registers this call as a user. 0, or
    // -1 (ERR record) when a device id or the relations are unknown, a relation
    // cannot be created or the journal cannot be kept; on -1 this call is no user and what it
    // alone used is removed.
    int Acquire();
    // Unregisters this call; the pair's last user removes the recorded relations, trying again
    // after a pause, a few times, those it could not remove (they stay recorded after that).
    void Release();

private:
    // Learns the two appliances' device ids, which name the pair in the journal (false, ERR
    // record, when either is unknown).
    bool KnowThePair();

    ExtentCopyPair m_pair;
    std::string m_token;
    std::string m_key;        // the pair in the journal's lines (device ids)
    std::string m_legacyKey;  // the pair in lines of the older form (storage-server names)
    bool m_registered = false;
};

// What the journals hold about the relations of file system `fs` on one appliance, in `found`
// (nothing when nothing is recorded): lines of the current form that name the appliance's device
// id, and lines of the older form that name its storage-server host `host`. `deviceIdOf` gives
// the device id; it is asked at most once, and only when a line of the current form names `fs`.
// 0, or -1 (ERR record) when the folder cannot be listed whole, a journal in it cannot be read
// (another kind of entry than a file, over the size bound, a read error) or the device id is
// needed and unknown: then which relations are extent copies' is not known. It is the call this
// folder hands down to the LSUs' partner listings (lsu/ExtentCopyRelationSet.h) while the plug-in
// is loaded.
int ExtentCopyRelationsOf(const std::string& host, const std::string& fs,
                          const std::function<bool(std::string&)>& deviceIdOf, ExtentCopyRelationSet& found);

// The part of ExtentCopyRelationsOf that reads the lines of the journal files (all of them, as
// "moved" lines name lines of other files): what they hold about `fs` of the appliance is added
// to `found`. 0, or -1 when the device id is needed and `deviceIdOf` fails.
int ExtentCopyRelationsInLines(const std::vector<std::string>& lines, const std::string& host, const std::string& fs,
                               const std::function<bool(std::string&)>& deviceIdOf, ExtentCopyRelationSet& found);

// The folder of the journals.
extern const char* const EXTENT_COPY_RELATIONS_DIR;

#endif  // VELMORA_EXTENT_COPY_RELATIONS_H
