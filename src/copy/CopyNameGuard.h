// The operation-name guard of the image copies, kept in the ImageSet of the process's task manager:
// while a copy runs under an operation name, a second copy under that name is refused as busy
// (2060005). The test and the registration are one step. Safe on any thread; the copy itself runs
// outside the ImageSet's lock, and nothing here takes the manager's own lock (its worker may hold
// it while it runs an asynchronous copy).
#ifndef VELMORA_COPY_NAME_GUARD_H
#define VELMORA_COPY_NAME_GUARD_H

#include <string>

#include "ost/sts_types.h"

// The text of an operation name: its bytes up to the first NUL, at most 256.
std::string OperationNameText(const sts_opname_v11_t& name);

// Registers the name for a copy with its event flag: 0, 2060005 when it is registered already, or
// 2060022 (ERR record) when the plug-in was not started and there is no task manager.
int RegisterCopyName(const sts_opname_v11_t& name, int eventFlag, const sts_image_def_v10_t* target);
// Ends the registration (lowers its count, then removes it); nothing for a name not registered.
void ReleaseCopyName(const sts_opname_v11_t& name);

#endif  // VELMORA_COPY_NAME_GUARD_H
