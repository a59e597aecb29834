/*
 * Gives the one process-wide pause record, made on first call.
 */
#include "image/ImageTiming.h"

ImageTiming& GetImageTiming()
{
    static ImageTiming* timing = new ImageTiming();
    return *timing;
}
