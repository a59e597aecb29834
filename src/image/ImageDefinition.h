// The names and size of one image as the plug-in's image operations pass them along, with the
// host's image definition they were taken from.
#ifndef VELMORA_IMAGE_DEFINITION_H
#define VELMORA_IMAGE_DEFINITION_H

#include "common/Types.h"
#include "ost/sts_types.h"

// The argument of the LSU image operations: names, size and the host's image definition.
struct ImageDefinition {
    mp_string basename;
    mp_string date;
    mp_string reserved;  // set and read by no operation
    mp_uint64 size = 0;
    sts_image_def_v10_t rawDef;

    ImageDefinition();
    ImageDefinition(const ImageDefinition& other);
    ImageDefinition& operator=(const ImageDefinition& other);
};

#endif  // VELMORA_IMAGE_DEFINITION_H
