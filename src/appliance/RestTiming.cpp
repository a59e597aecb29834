/*
 * Returns the one process-wide RestTiming, allocated at first call and never freed.
 */
#include "appliance/RestTiming.h"

RestTiming& GetRestTiming()
{
    static RestTiming* timing = new RestTiming();
    return *timing;
}
