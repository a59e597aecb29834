// Version query of the library.
#include "fenlock.h"

extern "C" const char *GetQdFenlockVersion(unsigned short *version)
{
    if (version != nullptr) {
        *version = 0x050A;
    }
    return "Quendrel Fenlock V100R001C01SPC010B002";
}
