// The file-copy relations that extent copies made (see ExtentCopyRelationSet.h).
#include "lsu/ExtentCopyRelationSet.h"

#include <algorithm>
#include <atomic>

#include "common/Log.h"

namespace {

// Set while the plug-in is loaded, read by every LSU's partner listing.
std::atomic<ExtentCopyRelationsCall> relationsCall{nullptr};

}  // namespace

// A recorded id matches whatever `remoteFs` and `copyDirect` are. Otherwise the id belongs to a
// creation that has the same remote file system and copyDirect and whose `before` list lacks it.
// For example, with a creation {fsB, "1", before {r1}}, r2 towards fsB with "1" is contained,
// while r1 is contained only if it is recorded.
bool ExtentCopyRelationSet::Contains(const std::string& id, const std::string& remoteFs,
                                     const std::string& copyDirect) const
{
    if (recorded.count(id) != 0) {
        return true;
    }
    return std::any_of(creations.begin(), creations.end(), [&](const Creation& c) {
        return c.remoteFs == remoteFs && c.copyDirect == copyDirect &&
               std::find(c.before.begin(), c.before.end(), id) == c.before.end();
    });
}

void SetExtentCopyRelationsCall(ExtentCopyRelationsCall call)
{
    relationsCall.store(call);
}

int ExtentCopyRelationsOfFs(const std::string& host, const std::string& fs,
                            const std::function<bool(std::string&)>& deviceIdOf, ExtentCopyRelationSet& found)
{
    // Reset first, so that when no call is set, `found` is left empty.
    found = ExtentCopyRelationSet();
    // A single load, so a concurrent SetExtentCopyRelationsCall(nullptr) between the null check
    // and the call cannot leave a null pointer to be called.
    ExtentCopyRelationsCall call = relationsCall.load();
    if (call == nullptr) {
        LOGGER_ERR("No reader of the extent copies' relation journals is set: the extent copies' relations of <%s> "
                   "on <%s> cannot be told", fs.c_str(), host.c_str());
        return -1;
    }
    return call(host, fs, deviceIdOf, found);
}
