// Time limits and pauses of the appliance's REST interface, in one record so that tests can
// shorten them. The plug-in itself never changes them: the defaults are the limits the
// appliance's clients have always used.
#ifndef VELMORA_REST_TIMING_H
#define VELMORA_REST_TIMING_H

#include <atomic>

struct RestTiming {
    // Whole transfer of a GET, connecting and name resolution included.
    std::atomic<long> getTimeoutMs{30000};
    // Whole transfer of a login, a POST or a DELETE.
    std::atomic<long> postTimeoutMs{50000};
    // Pause after each failed new login inside a GET.
    std::atomic<int> reloginPauseMs{10000};
};

// The process-wide record (created on first use, never destroyed).
RestTiming& GetRestTiming();

#endif  // VELMORA_REST_TIMING_H
