// What an image asks of the file system it is written to when a write falls short: how full it
// is now. The LSU that hands out the image implements it; the image never names the LSU.
#ifndef VELMORA_IMAGE_SPACE_H
#define VELMORA_IMAGE_SPACE_H

#include <string>

#include "ost/sts_types.h"

// The figures of one file system at one moment.
struct ImageSpaceFigures {
    std::string name;  // the LSU's name, for log texts
    sts_uint64_t used = 0;
    sts_uint64_t capacity = 0;
};

class ImageSpace {
public:
    virtual ~ImageSpace() = default;
    // Asks the appliance for the file system's figures again (on a failure the last ones stay)
    // and gives them.
    virtual ImageSpaceFigures RefreshSpaceFigures() = 0;
};

#endif  // VELMORA_IMAGE_SPACE_H
