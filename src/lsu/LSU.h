// A logical storage unit (one file system of the appliance) as the storage server and the entry
// points reach it. The storage server owns its LSUs and deletes them through this interface.
#ifndef VELMORA_LSU_H
#define VELMORA_LSU_H

#include <string>
#include <vector>

#include "lsu/StorageServer.h"
#include "ost/sts_types.h"

// The LSU's record: name, sizes, flags, replication partners and usage figures.
struct LSUInfo {
    LSUDefinition ldef;
    sts_uint64_t maxTransferSize = 0;
    sts_uint64_t blockSize = 0;
    sts_uint32_t flags = 0;
    sts_uint32_t sourceCount = 0;
    sts_uint32_t targetCount = 0;
    sts_uint64_t capacity = 0;
    sts_uint64_t capacityAgain = 0;
    sts_uint64_t used = 0;
    sts_uint64_t usedAgain = 0;
    sts_uint64_t imageCount = 0;
    std::vector<sts_lsu_spec_v11_t> sources;
    std::vector<sts_lsu_spec_v11_t> targets;
};

// LSU flag bits.
const sts_uint32_t LSU_FLAGS_INITIAL = 0x41;          // carried by every LSU of this system
const sts_uint32_t LSU_FLAG_HAS_PARTNERS = 0x2000;     // at least one replication partner
const sts_uint32_t LSU_FLAG_REPLICATION_TARGET = 0x4000;  // has sources
const sts_uint32_t LSU_FLAG_REPLICATION_SOURCE = 0x8000;  // has targets

class Image;

class LSU {
public:
    virtual ~LSU() {}
    // The LSU's record, its usage figures refreshed first.
    virtual LSUInfo* GetInfo() = 0;
    virtual int SetLabel(std::string label) = 0;
    virtual std::string GetLabel() = 0;
    // The image operations (the entry points mount the LSU first). Create and open give a new
    // image that the caller owns, or null; create throws VelmoraException when the header
    // cannot be written. Delete gives 0 when the image file is gone and that is flushed in its
    // directory (also when it was missing already), -1 when it could not be removed or flushed.
    // The list is never null.
    virtual Image* CreateImage(ImageDefinition definition) = 0;
    virtual Image* OpenImage(ImageDefinition definition, int mode) = 0;
    virtual int DeleteImage(ImageDefinition definition) = 0;
    virtual std::vector<Image*>* GetImageList() = 0;
    // The LSU's home directory on this host, ending with "/".
    virtual std::string GetImagePath() = 0;
};

#endif  // VELMORA_LSU_H
