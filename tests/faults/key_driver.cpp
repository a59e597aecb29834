// The key-store road of the fault sweep: the key library over the test host's files in a fixed
// folder, changed by this process while a second process (this program again, started as a
// command, so the fault injector leaves it alone) holds the same store and changes it first.
//
//   faults_key_driver DIR setup            a store holding key 100 of domain 1
//   faults_key_driver DIR make-import FILE a store holding key 400 of domain 1, active, exported to FILE
//                                          (run in another folder: FILE is what the import reads)
//   faults_key_driver DIR change OP        start; the other process registers key 200; then OP:
//                                          register (key 300, not activated), create (a generated key), remove
//                                          (key 100), import (DIR/import.ksf, holding key 400),
//                                          export (to DIR/export.ksf), erase (the secure erase of
//                                          the whole store)
//   faults_key_driver DIR change register-after-erase
//                                          start; the other process erases the whole store and
//                                          starts again (a new store); then
//                                          registers key 300, which must be refused as the erased
//                                          store's (283): exit status 0 on that refusal alone
//   faults_key_driver DIR other            registers key 200 (the second process)
//   faults_key_driver DIR other-erase      the secure erase of the whole store, then a start (a new
//                                          store; the second process)
//   faults_key_driver DIR erase            start; the secure erase of the whole store, no second
//                                          process (a store file that keeps its second name)
//   faults_key_driver DIR check            starts and prints "keys <id>..." of domain 1, then
//                                          "generated <id>..." of domain 0 (the keys it generates)
//
// Prints "rc <code>" of the start and of OP, each line written out as it ends; exit status 0 when every step succeeded, 1 when one
// reported failure, 2 on a usage error. Never removes the folder.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib_start.h"
#include "test_host.h"
#include "torv_api.h"

namespace {

uint32_t Key(uint32_t id) { return libstart::UseNumberedKey(id); }

int Finish(uint32_t rc) {
    printf("rc %u\n", rc);
    fflush(stdout);
    _exit(rc == 0 ? 0 : 1);  // no clean-up of the test host: the folder stays for the next process
}

uint32_t RunOther(const char *self, const char *dir, const char *what) {
    pid_t pid = fork();
    if (pid == 0) {
        // FAULTS_OTHER="LIB KIND N ACT ERRNO": the second process runs under a fault of its own (a
        // store that it leaves with a stale backup, say), given as the injector's settings.
        const char *other = getenv("FAULTS_OTHER");
        char lib[512], kind[32], n[32], act[32], err[32];
        if (other != nullptr && sscanf(other, "%511s %31s %31s %31s %31s", lib, kind, n, act, err) == 5) {
            setenv("LD_PRELOAD", lib, 1);
            setenv("VELMORA_FAULT_DIRS", dir, 1);
            setenv("VELMORA_FAULT_KIND", kind, 1);
            setenv("VELMORA_FAULT_N", n, 1);
            setenv("VELMORA_FAULT_ACT", act, 1);
            setenv("VELMORA_FAULT_ERRNO", err, 1);
        }
        execl(self, self, dir, what, (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return 999;
    return WIFEXITED(status) ? (uint32_t)WEXITSTATUS(status) : 998;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    // Each line out as it ends: the sweep reads them after a kill, and a line still in stdio's
    // buffer when the process dies is a step it never hears of ("other rc" before the change).
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string dir = argv[1], what = argv[2];
    testhost::H().dir = dir;  // a fixed folder: Install makes and removes none
    testhost::Install();
    uint32_t rc = libstart::Start();
    if (rc != 0) {
        printf("start rc %u\n", rc);
        Finish(rc);
    }
    if (what == "setup") Finish(Key(100));
    if (what == "make-import" && argc == 4) {  // in a store of its own: key 400, active (importable)
        rc = Key(400);
        TorvExportKsfCfg all = {2056, 2, 0};  // every domain, version 2
        if (rc == 0) rc = TorvExportKsf(argv[3], &all);
        Finish(rc);
    }
    if (what == "other") Finish(Key(200));
    if (what == "other-erase") {  // the erase stops the library; the start after it makes a new store
        rc = TorvSecureEraseKeystore();
        Finish(rc == 0 ? libstart::Start() : rc);
    }
    if (what == "erase") Finish(TorvSecureEraseKeystore());  // stops the library: Finish exits at once
    if (what == "check") {
        int32_t n = TorvGetMkCount();
        for (uint32_t domain : {1u, 0u}) {  // the registered keys, then the generated ones
            printf(domain == 1 ? "keys" : "generated");
            for (int32_t i = 0; i < n; ++i) {
                TorvMkInfo info;
                if (TorvGetMk(i, &info) == 0 && info.domainId == domain) printf(" %u", info.keyId);
            }
            printf("\n");
        }
        Finish(n < 0 ? 1 : 0);
    }
    if (what == "change" && argc == 4) {
        std::string op = argv[3];
        const bool afterErase = op == "register-after-erase";
        uint32_t other = RunOther(argv[0], dir.c_str(), afterErase ? "other-erase" : "other");
        printf("other rc %u\n", other);
        if (afterErase) {
            uint8_t key[32];
            for (uint32_t i = 0; i < sizeof(key); ++i) key[i] = (uint8_t)(300 * 7 + i);
            rc = TorvRegisterMkEx(1, 300, key, sizeof(key));
            printf("register rc %u\n", rc);
            Finish(rc == TORV_E_NO_KEYSTORE ? 0 : 1);  // refused as erased: the one right answer
        }
        if (op == "register") {
            uint8_t key[32];
            for (uint32_t i = 0; i < sizeof(key); ++i) key[i] = (uint8_t)(300 * 7 + i);
            rc = TorvRegisterMkEx(1, 300, key, sizeof(key));  // one change: registered, not activated
        }
        else if (op == "create") {
            uint32_t id = 0;
            rc = TorvCreateMkEx(0, &id);  // domain 0: the library generates its keys
            printf("created %u\n", id);
        } else if (op == "remove") rc = TorvRmvMk(1, 100);
        else if (op == "import") {
            TorvImportKsfCfg cfg = {2056, 2, 2, 2};  // every domain, version 2, incremental
            rc = TorvImportKsf((dir + "/import.ksf").c_str(), &cfg);
        } else if (op == "export") {
            TorvExportKsfCfg all = {2056, 2, 0};  // every domain, version 2
            rc = TorvExportKsf((dir + "/export.ksf").c_str(), &all);
        } else if (op == "erase") {
            rc = TorvSecureEraseKeystore();  // stops the library: Finish exits at once
        } else return 2;
        Finish(rc);
    }
    return 2;
}
