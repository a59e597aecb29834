/*
 * Wrappers that reach the operation-name registry through the global task manager. Registration is
 * refused with STS_EINTERNAL when there is no manager; release then does nothing.
 */
#include "copy/CopyNameGuard.h"

#include <cstring>

#include "events/AsyncTaskManager.h"
#include "common/Log.h"
#include "ost/sts_status.h"

std::string OperationNameText(const sts_opname_v11_t& name)
{
    // strnlen stops at the end of the field, so a name that fills every byte without a NUL still
    // gives text of the field's full length.
    return std::string(name.op_name, strnlen(name.op_name, sizeof name.op_name));
}

int RegisterCopyName(const sts_opname_v11_t& name, int eventFlag, const sts_image_def_v10_t* target)
{
    // The registry is the task manager's: it exists once the plug-in was started.
    AsyncTaskManager* manager = g_taskManager;
    if (manager == nullptr) {
        LOGGER_ERR("No task manager: the plug-in was not started; copy %s refused.",
                   OperationNameText(name).c_str());
        return STS_EINTERNAL;
    }
    return manager->getImageSet()->addTask(name, eventFlag, target);
}

void ReleaseCopyName(const sts_opname_v11_t& name)
{
    AsyncTaskManager* manager = g_taskManager;
    if (manager == nullptr) {
        return;
    }
    (void)manager->getImageSet()->decTask(name);
    manager->getImageSet()->release(name);
}
