// Points where tests step into the plug-in's work or make a step fail, in one record like the
// timing records. The plug-in itself never sets them; unset, each costs one atomic load.
#ifndef VELMORA_TEST_SEAMS_H
#define VELMORA_TEST_SEAMS_H

#include <atomic>

struct TestSeams {
    // Called by the image entry points once the LSU's file system was found mounted, before
    // any image file is touched.
    std::atomic<void (*)()> afterMountCheck{nullptr};
};

// The process-wide record (created on first use, never destroyed).
TestSeams& GetTestSeams();

// Calls the seam when one is set.
inline void RunTestSeam(const std::atomic<void (*)()>& seam)
{
    void (*call)() = seam.load();
    if (call != nullptr) {
        call();
    }
}

#endif  // VELMORA_TEST_SEAMS_H
