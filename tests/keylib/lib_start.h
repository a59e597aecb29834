// Brings the key library up and down in a test process the way a host does (NeritInitializeEx after
// the test host registered its callbacks; NeritFinalizeEx), over the test host's files master.ksf,
// backup.ksf and third.ksf in its temporary folder, with fewer root-key rounds than the default.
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

// 0, or the initialisation's code; the state is 2 on success and 1 on failure.
uint32_t Start(const Options &options = Options());
void Stop();
// Registers the key in a domain whose keys the application registers (domain 1 is one) and makes it
// the domain's active key; 0 or the first failing call's code.
uint32_t UseKnownKey(uint32_t domain, uint32_t keyId, const uint8_t *key, uint32_t keyLen);
// UseKnownKey in domain 1 with 32 bytes made from the id (the same id gives the same bytes).
uint32_t UseNumberedKey(uint32_t keyId);
std::string Master();
std::string Backup();
std::string Third();
// Removes the three store files and any new file a write left beside them (a fresh start).
void RemoveStoreFiles();

}  // namespace libstart

#endif
