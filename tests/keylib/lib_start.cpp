/*
 * Starts and stops the key library over three store files in the test host's folder, after setting
 * a quicker default root-key configuration, and registers and activates known keys for tests.
 * RemoveStoreFiles clears the files between runs.
 */
#include "lib_start.h"

#include <unistd.h>

#include "test_host.h"
#include "torv_api.h"

namespace libstart {

std::string Master() { return testhost::Path("master.ksf"); }
std::string Backup() { return testhost::Path("backup.ksf"); }
std::string Third() { return testhost::Path("third.ksf"); }

// Also removes any ".new" file a write left behind. A missing file's unlink fails quietly.
void RemoveStoreFiles() {
    for (const std::string &f : {Master(), Backup(), Third()}) {
        unlink(f.c_str());
        unlink((f + ".new").c_str());
    }
}

uint32_t Start(const Options &options) {
    TorvRkCfg quick = {3650, 1000, {}};  // fewer PBKDF2 rounds keep the suite quick
    // Must come before NeritInitializeEx, so a store created at start uses 1000 rounds.
    TorvSetDefaultRootKeyCfg(&quick);
    std::string m = Master(), b = Backup(), t = Third();
    // names points into m, b and t, which outlive the initialize call.
    TorvKsfName names = {m.c_str(), b.c_str(), t.c_str()};
    uint32_t flags[2] = {options.third, options.deleteOnFail};
    return NeritInitializeEx(options.role, &names, 0, flags);
}

void Stop() { NeritFinalizeEx(); }

uint32_t UseKnownKey(uint32_t domain, uint32_t keyId, const uint8_t *key, uint32_t keyLen) {
    uint32_t rc = TorvRegisterMkEx(domain, keyId, key, keyLen);
    // Activation is tried only when registration returned 0.
    return rc != 0 ? rc : TorvActivateMk(domain, keyId);
}

uint32_t UseNumberedKey(uint32_t keyId) {
    uint8_t key[32];
    // Byte i is keyId*7 + i. For example, id 2 gives 14, 15, …, 45.
    for (uint32_t i = 0; i < sizeof(key); ++i) key[i] = (uint8_t)(keyId * 7 + i);
    return UseKnownKey(1, keyId, key, sizeof(key));
}

}  // namespace libstart
