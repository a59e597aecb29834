// Hands the copy flow (copy/ImportEventStep.h) the replication event step of import copies
// (replication/ReplicationEvent.h): the two folders sit beside each other and name nothing of
// each other.
#include <memory>

#include "copy/ImportEventStep.h"
#include "replication/ReplicationEvent.h"

namespace {

// Replication's event set as the copy flow holds it.
class ReplicatedImportEventSet : public ImportEventSet {
public:
    int Make(stsp_image_handle_t source, const stsp_lsu_t* toLsu) { return m_event.Make(source, toLsu); }
    int Send(StartFileCopyInfo& task, ServerRestInfo& access, bool targetAir, bool* markerMayStand) override
    {
        return m_event.Send(task, access, targetAir, markerMayStand);
    }

private:
    SourceImportEvent m_event;
};

int MakeImportEventSet(stsp_image_handle_t source, const stsp_lsu_t* toLsu, std::unique_ptr<ImportEventSet>* set)
{
    std::unique_ptr<ReplicatedImportEventSet> made(new ReplicatedImportEventSet);
    const int rc = made->Make(source, toLsu);
    if (rc == 0) {
        *set = std::move(made);
    }
    return rc;
}

// Installed while the plug-in is loaded (static initialisation), before any of its entry points
// can be called.
const bool installed = [] {
    SetImportEventStep(MakeImportEventSet);
    return true;
}();

}  // namespace
