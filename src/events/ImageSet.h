// The registry of the image copies in progress, by operation name. A copy registers its name
// before it copies (addTask) and, once it has run, lowers the count (decTask) and removes the
// name (release); a second copy under a name that is registered is refused with 2060005.
// Different names never wait for each other: the lock is held for one look-up or change only.
#ifndef VELMORA_IMAGE_SET_H
#define VELMORA_IMAGE_SET_H

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "common/SimpleLock.h"
#include "ost/sts_types.h"

class ImageSet {
public:
    struct imageset_s {
        int32_t count = 0;
        std::vector<sts_image_def_v10_t> image_defs;  // never filled by the system
        int32_t eventflag = 0;                        // kept, not read
    };

    // The ImageSet's waits, shortened by tests.
    static std::atomic<int>& WaitPollMs();

    ImageSet();
    ~ImageSet();
    ImageSet(const ImageSet&) = delete;
    ImageSet& operator=(const ImageSet&) = delete;

    // 0 with the name registered (count 1), or 2060005 when it is registered already. The image
    // definition is not stored.
    int addTask(sts_opname_v11_t name, int eventflag, const sts_image_def_v10_t* image);
    // Lowers a registered name's count by one (no lower bound): 0.
    int decTask(sts_opname_v11_t name);
    // Removes the name when registered.
    void release(sts_opname_v11_t name);
    // Returns once the name's count is at most 1 (an unregistered name counts 0).
    void wait(sts_opname_v11_t name);
    // A copy of the name's image definitions; empty for a name not registered.
    std::vector<sts_image_def_v10_t> getImageDefList(sts_opname_v11_t name);

private:
    std::map<std::string, imageset_s> m_sets;
    SimpleLock m_lock;
};

#endif  // VELMORA_IMAGE_SET_H
