/*
 * Starts the test host and library once per process with key 1 of kDomain, then clears the
 * captured logs and notes on every call.
 */
#include "gilp_fuzz_host.h"

#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "lib_start.h"
#include "test_host.h"

namespace gilpfuzz {

void StartOnce() {
    // A static's initializer runs only on the first call, so later inputs skip the start.
    static bool started = [] {
        testhost::Install();
        std::vector<uint8_t> mk(32);
        for (int i = 0; i < 32; ++i) mk[i] = (uint8_t)i;
        if (libstart::Start() != 0 || libstart::UseKnownKey(kDomain, 1, mk.data(), 32) != 0) {
            fprintf(stderr, "gilp fuzz host: the library did not start\n%s\n", testhost::AllLogs().c_str());
            abort();
        }
        return true;
    }();
    (void)started;
    testhost::H().logs.clear();  // the capture would grow with every input
    testhost::H().notes.clear();
}

std::string Path(const std::string &name) { return testhost::Path(name); }

}  // namespace gilpfuzz
