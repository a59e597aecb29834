/*
 * Keeps a process-wide set of copy operation names under one mutex: registering a name already
 * present gives STS_CODE_BUSY until ReleaseCopyName erases it, so a name is held by one
 * registration at a time.
 */
#include "CopyNameGuard.h"

#include <cstring>
#include <map>
#include <mutex>

#include "sts_status.h"

namespace {

struct Registration {
    int count = 0;
    int eventFlag = 0;
};

std::mutex& GuardLock()
{
    // Allocated once and never destroyed, so the lock and map stay usable through process exit.
    static std::mutex* lock = new std::mutex();
    return *lock;
}

std::map<std::string, Registration>& Names()
{
    static auto* names = new std::map<std::string, Registration>();
    return *names;
}

}  // namespace

std::string OperationNameText(const sts_opname_v11_t& name)
{
    // strnlen is bounded by the array size, so a name filling op_name without a terminator still
    // ends at the array's end.
    return std::string(name.op_name, strnlen(name.op_name, sizeof name.op_name));
}

int RegisterCopyName(const sts_opname_v11_t& name, int eventFlag, const sts_image_def_v10_t* /*target*/)
{
    std::lock_guard<std::mutex> hold(GuardLock());
    auto inserted = Names().emplace(OperationNameText(name), Registration());
    if (!inserted.second) {
        return STS_CODE_BUSY;
    }
    inserted.first->second.count = 1;
    inserted.first->second.eventFlag = eventFlag;
    return STS_EOK;
}

void ReleaseCopyName(const sts_opname_v11_t& name)
{
    std::lock_guard<std::mutex> hold(GuardLock());
    Names().erase(OperationNameText(name));
}
