// Brings the key library's keystore up and down in a test process the way its initialisation does
// (locks, mask, state record, configuration, safe read of the key store files), over the test host's
// files master.ksf, backup.ksf and third.ksf in its temporary folder.
#ifndef KEYLIB_LIB_START_H
#define KEYLIB_LIB_START_H

#include <string>

#include "torv.h"

namespace libstart {

struct Options {
    uint32_t role = 1;
    uint32_t third = 0;
    uint32_t deleteOnFail = 0;
};

// 0, or the failing step's code; the state is 2 on success and 1 on failure.
uint32_t Start(const Options &options = Options());
void Stop();
std::string Master();
std::string Backup();
std::string Third();

}  // namespace libstart

#endif
