// The file-copy relations of one file system that extent copies made or are making: they exist
// only for those copies and are no replication partners of the LSU.
//
// Extent copies keep them in journals of their own (copy/ExtentCopyRelations.h); the copy
// folder, above this one, hands down the call that reads them (SetExtentCopyRelationsCall) when
// the plug-in is loaded. While no call is handed down, the relations are unknown: the look-up
// fails with an ERR record, and the LSU lists no partners rather than taking an extent copy's
// relation for one.
#ifndef VELMORA_EXTENT_COPY_RELATION_SET_H
#define VELMORA_EXTENT_COPY_RELATION_SET_H

#include <functional>
#include <set>
#include <string>
#include <vector>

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

// Reads what the extent copies recorded about the relations of file system `fs` of the
// appliance whose storage-server host is `host` into `found`; `deviceIdOf` gives the appliance's
// device id when a record needs it. 0, or -1 (ERR record) when which relations are extent
// copies' is not known.
using ExtentCopyRelationsCall = int (*)(const std::string& host, const std::string& fs,
                                        const std::function<bool(std::string&)>& deviceIdOf,
                                        ExtentCopyRelationSet& found);

// Called once, while the plug-in is loaded; null takes the call back.
void SetExtentCopyRelationsCall(ExtentCopyRelationsCall call);

// The handed-down call's answer; -1 with an ERR record, `found` empty, while none is handed down.
int ExtentCopyRelationsOfFs(const std::string& host, const std::string& fs,
                            const std::function<bool(std::string&)>& deviceIdOf, ExtentCopyRelationSet& found);

#endif  // VELMORA_EXTENT_COPY_RELATION_SET_H
