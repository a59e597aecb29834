// The asynchronous copy operations that the task manager runs: an image copy (CopyImageTask) and
// the end of a copy begun on an image handle (EndCopyImageTask). Each run calls the synchronous
// copy entry point on the manager's worker (without the manager's lock); nothing on the copy
// path calls back into the task manager. A named task's status event is posted once its result
// is stored and the task finished, so a host that collects on the event finds the result.
#ifndef VELMORA_COPY_TASKS_H
#define VELMORA_COPY_TASKS_H

#include <string>

#include "events/AsyncTask.h"
#include "ost/sts_types.h"

class CopyImageTask : public Task {
public:
    // `toLsu` null: copy to every replication target of the source LSU. `name` null: an unnamed
    // task, which posts no status event. The records are copied: the host may release its own
    // once the queueing call has returned.
    CopyImageTask(const stsp_lsu_v7_t* toLsu, const sts_image_def_v10_t* toImage, const stsp_lsu_v7_t* fromLsu,
                  const sts_image_def_v10_t* fromImage, const char* name, sts_opname_v11_t opname, int eventflag);
    ~CopyImageTask() override;
    // Result: {size of the source image (0 when it cannot be read), the copy's code}.
    void run() override;

private:
    bool m_toReplicationTargets;
    stsp_lsu_v7_t m_toLsu;
    sts_image_def_v10_t m_toImage;
    stsp_lsu_v7_t m_fromLsu;
    sts_image_def_v10_t m_fromImage;
    std::string m_opname;
    sts_opname_v11_t m_imageset;
    int m_eventflag;
};

class EndCopyImageTask : public Task {
public:
    EndCopyImageTask(stsp_image_handle_s* handle, const char* name);
    ~EndCopyImageTask() override;
    // Result: {0, the end of copy's code}.
    void run() override;

private:
    stsp_image_handle_s* m_handle;
    std::string m_opname;
};

#endif  // VELMORA_COPY_TASKS_H
