// The registry of copy operation names (see ImageSet.h).
#include "events/ImageSet.h"

#include "events/AsyncTask.h"
#include "common/Common.h"
#include "ost/sts_status.h"

std::atomic<int>& ImageSet::WaitPollMs()
{
    // The atomic is created once and shared by all ImageSets. wait reads it before each sleep, so
    // a value a test stores takes effect at the next round.
    static std::atomic<int> pollMs{100};
    return pollMs;
}

ImageSet::ImageSet() {}

ImageSet::~ImageSet() {}

int ImageSet::addTask(sts_opname_v11_t name, int eventflag, const sts_image_def_v10_t* /*image*/)
{
    // The key is built before the lock is taken, so only the map work runs under it.
    std::string key = OpNameText(name);
    SimpleLockGuard guard(m_lock);
    // The look-up and the insert run under one lock. Two copies under one name can therefore never
    // both be registered; the second gets STS_CODE_BUSY.
    if (m_sets.find(key) != m_sets.end()) {
        return STS_CODE_BUSY;
    }
    imageset_s& entry = m_sets[key];
    entry.count = 1;
    entry.eventflag = eventflag;
    return STS_EOK;
}

int ImageSet::decTask(sts_opname_v11_t name)
{
    std::string key = OpNameText(name);
    SimpleLockGuard guard(m_lock);
    auto found = m_sets.find(key);
    if (found != m_sets.end()) {
        // Nothing stops the count from going below 0. wait treats any count of 1 or less as done.
        --found->second.count;
    }
    return STS_EOK;
}

void ImageSet::release(sts_opname_v11_t name)
{
    std::string key = OpNameText(name);
    SimpleLockGuard guard(m_lock);
    m_sets.erase(key);
}

void ImageSet::wait(sts_opname_v11_t name)
{
    std::string key = OpNameText(name);
    // The count is copied under the lock and the sleep runs outside it, so decTask and release can
    // change the entry meanwhile. Example: count 2 means a sleep, then a decTask brings it to 1,
    // and the next round returns.
    for (;;) {
        int32_t count = 0;
        {
            SimpleLockGuard guard(m_lock);
            auto found = m_sets.find(key);
            if (found != m_sets.end()) {
                count = found->second.count;
            }
        }
        if (count <= 1) {
            return;
        }
        ost_common::CommSleep(WaitPollMs().load());
    }
}

std::vector<sts_image_def_v10_t> ImageSet::getImageDefList(sts_opname_v11_t name)
{
    std::string key = OpNameText(name);
    SimpleLockGuard guard(m_lock);
    auto found = m_sets.find(key);
    // The definitions are copied while the lock is held, so the caller's vector does not change
    // with later edits of the entry.
    return found != m_sets.end() ? found->second.image_defs : std::vector<sts_image_def_v10_t>();
}
