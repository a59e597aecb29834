#include "lib_start.h"

#include "nerit_util.h"
#include "rund_crypto.h"
#include "test_host.h"
#include "torv_cfg.h"
#include "torv_mem.h"
#include "torv_rootkey.h"

namespace libstart {

std::string Master() { return testhost::Path("master.ksf"); }
std::string Backup() { return testhost::Path("backup.ksf"); }
std::string Third() { return testhost::Path("third.ksf"); }

uint32_t Start(const Options &options) {
    NeritCheckCpuEndianMode();
    TorvRkCfg quick = {3650, 1000, {}};  // fewer PBKDF2 rounds keep the suite quick
    CfgSetDefaultRootKeyCfg(&quick);
    if (NeritInitializeLock() != 0) return 1;
    if (InitMaskCode() != 0) return 601;
    std::string m = Master(), b = Backup(), t = Third();
    TorvKsfName names = {m.c_str(), b.c_str(), t.c_str()};
    TorvInitParam param = {options.role, &names, options.third, options.deleteOnFail, 0, 0, nullptr, 0};
    uint32_t rc = PriTorvSysInit(TORV_STATE_INITIALISING, &param);
    if (rc != 0) return rc;
    CfgSetMkMaxCount(4096);
    rc = MemLoadDataEx(options.role);
    PriTorvSysSetState(rc == 0 ? TORV_STATE_RUNNING : TORV_STATE_FAILED);
    return rc;
}

void Stop() {
    MemFreeGlobal();
    TorvWipeRkComponent();
    UninitMaskCode();
    NeritFinalizeLock();
}

}  // namespace libstart
