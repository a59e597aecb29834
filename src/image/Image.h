// An image as the entry points reach it, and the record an image keeps about itself.
//
// Image file format (one regular file per image):
//   bytes 0 .. 6351        the host's image definition given at creation (the header)
//   bytes 6352 .. 262143   reserved header area; it holds the image's metadata
//   bytes 262144 ..        image data: data byte n is file byte 262144 + n
// The image size is the file size less 262144 (0 for a shorter file). Data never moves.
#ifndef VELMORA_IMAGE_H
#define VELMORA_IMAGE_H

#include <string>

#include "image/ImageDefinition.h"
#include "ost/sts_types.h"

// The file offset where image data begins.
const sts_uint64_t IMAGE_DATA_OFFSET = 262144;
// Size of the header: the host's image definition.
const sts_uint64_t IMAGE_HEADER_SIZE = sizeof(sts_image_def_v10_t);
// Bytes of metadata an image can hold: the reserved header area.
const sts_uint64_t IMAGE_META_CAPACITY = IMAGE_DATA_OFFSET - IMAGE_HEADER_SIZE;
// Result of a failed image read or write (all 64 bits set).
const sts_uint64_t IMAGE_IO_FAILED = ~static_cast<sts_uint64_t>(0);

struct ImageInfo {
    ImageDefinition idef;
    std::string imageName;  // the base name, for log texts
};

class Image {
public:
    virtual ~Image() = 0;
    // The image's record, refreshed from its file first.
    virtual ImageInfo* GetInfo() = 0;
    // Writes `length` data bytes at data offset `offset` and stores the count written through
    // `written`: 0 when all were written, 2060031 when the LSU has no room, IMAGE_IO_FAILED
    // otherwise.
    virtual sts_uint64_t write(void* buffer, sts_uint64_t length, sts_uint64_t offset, sts_uint64_t* written) = 0;
    // Reads up to `length` data bytes from data offset `offset`: the count (0 at or past the
    // end), or IMAGE_IO_FAILED.
    virtual sts_uint64_t read(void* buffer, sts_uint64_t length, sts_uint64_t offset) = 0;
    virtual int remove() = 0;
};

// True when data at `offset` with `length` bytes stays within the largest file offset.
bool ImageRangeFits(sts_uint64_t offset, sts_uint64_t length);

#endif  // VELMORA_IMAGE_H
