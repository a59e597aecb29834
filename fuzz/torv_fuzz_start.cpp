/*
 * Starts the key library at most once per process on the test host, and empties the host's
 * captured logs and notes before each input; Path hands names to the test host.
 */
#include "torv_fuzz_start.h"

#include <stdio.h>
#include <stdlib.h>

#include "lib_start.h"
#include "test_host.h"

namespace torvfuzz {

void StartOnce(uint32_t role) {
    // A function-local static runs this lambda only on the first call, so a later call's role is
    // ignored.
    static bool started = [role] {
        testhost::Install();
        libstart::Options options;
        options.role = role;
        if (libstart::Start(options) != 0) {
            fprintf(stderr, "torv fuzz host: the library did not start\n%s\n", testhost::AllLogs().c_str());
            abort();
        }
        return true;
    }();
    (void)started;
    testhost::H().logs.clear();  // the capture would grow with every input
    testhost::H().notes.clear();
}

std::string Path(const std::string &name) { return testhost::Path(name); }

}  // namespace torvfuzz
