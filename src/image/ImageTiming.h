// Pauses of the image writer, in one record so that tests can shorten them. The plug-in itself
// never changes them.
#ifndef VELMORA_IMAGE_TIMING_H
#define VELMORA_IMAGE_TIMING_H

#include <atomic>

struct ImageTiming {
    // A short or failed write asks the appliance for the LSU's free space this many times...
    std::atomic<int> shortWritePasses{10};
    // ...with this pause after each pass that found room, giving the appliance time to report
    // a full file system.
    std::atomic<int> shortWritePauseMs{2000};
};

// The process-wide record (created on first use, never destroyed).
ImageTiming& GetImageTiming();

#endif  // VELMORA_IMAGE_TIMING_H
