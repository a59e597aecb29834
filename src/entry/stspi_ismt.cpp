// Marks the deliverable for multi-threaded hosts. Only libstspiVelmoraMT.so is built with this
// file; no code reads or writes the marker.
#include "ost/stspi_entry_points.h"

extern "C" {
STSPI_EXPORT int stspi_ismt = 0;
}
