// Copies of ImageDefinition (ImageDefinition.h), the host's record with them.
#include "image/ImageDefinition.h"

#include <cstring>

// Every constructor leaves the host record fully defined.
ImageDefinition::ImageDefinition()
{
    // Starts the host record all zero rather than indeterminate.
    std::memset(&rawDef, 0, sizeof(rawDef));
}

ImageDefinition::ImageDefinition(const ImageDefinition& other)
    : basename(other.basename), date(other.date), reserved(other.reserved), size(other.size)
{
    // The host record is copied byte for byte, beside the string members.
    std::memcpy(&rawDef, &other.rawDef, sizeof(rawDef));
}

ImageDefinition& ImageDefinition::operator=(const ImageDefinition& other)
{
    // Self-assignment is skipped: memcpy of a range onto itself is undefined.
    if (this != &other) {
        basename = other.basename;
        date = other.date;
        reserved = other.reserved;
        size = other.size;
        std::memcpy(&rawDef, &other.rawDef, sizeof(rawDef));
    }
    return *this;
}
