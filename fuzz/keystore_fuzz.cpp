// Key store files of every version (1, 2 and 3) through the key library's reader (ReadKsf).
//
// The library runs on the key library tests' own host (files in a temporary folder, a fixed
// clock, a deterministic random source) with the software hardware key manager, so version 3
// files work too. At start the target makes one store of each version; the first hardware root
// key is always the same one, so the version 3 seeds of corpus/keystore/ stay readable in every
// run. Each input is written to a file and read into a fresh keystore record, which is then freed.
//
// VELMORA_FUZZ_WRITE_SEEDS=DIR writes the seed files (every version, with keys, empty, and with a
// dead tail behind the end of a shorter store) into DIR at start.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nerit_frame.h"
#include "nerit_util.h"
#include "soft_hsm.h"
#include "test_host.h"
#include "torv_cfg.h"
#include "torv_hardrk.h"
#include "torv_ksf.h"
#include "torv_mk.h"
#include "torv_rootkey.h"

using namespace testhost;

namespace {

struct KeySpec {
    uint32_t domain, id, len;
    uint8_t status;
};

std::string g_input;
// Hardware records of version 3 root keys: they live as long as the process.
std::vector<std::unique_ptr<KsfHardRk>> g_hardware;

[[noreturn]] void Fail(const char* step)
{
    fprintf(stderr, "keystore_fuzz: %s failed\n%s\n", step, AllLogs().c_str());
    abort();
}

void AddKey(KsfMem* ks, const KeySpec& k)
{
    TorvDomainCfg domain = {};
    domain.domainId = k.domain;
    TorvKeyTypeCfg keyType = {3, 32, 180, {}};
    std::vector<uint8_t> key(k.len);
    for (uint32_t i = 0; i < k.len; ++i) {
        key[i] = static_cast<uint8_t>(0x5A ^ (k.id * 7 + i * 13));
    }
    NeritBuff data = {key.data(), k.len};
    MemMk* mk = static_cast<MemMk*>(NMALLOC(sizeof(MemMk)));
    if (MakeMkEx(&domain, &keyType, &data, k.id, mk, 1) != 0) Fail("MakeMkEx");
    mk->info.status = k.status;
    if (AddMkToArray(ks, mk, 0) != 0) Fail("AddMkToArray");
}

// A keystore with a new root key of the version and the keys given.
KsfMem* Store(uint16_t version, const std::vector<KeySpec>& keys)
{
    KsfMem* ks = static_cast<KsfMem*>(NMALLOC(sizeof(KsfMem)));
    TorvRkCfg cfg = {3650, 1000, {}};
    KsfHardRk* hardware = &ks->hardRk;
    if (version == 3) {
        g_hardware.push_back(std::make_unique<KsfHardRk>());
        hardware = g_hardware.back().get();
    }
    if (TorvCreateRootKey(nullptr, version, &cfg, &ks->rk, hardware) != 0) {
        Fail("TorvCreateRootKey");
    }
    if (version == 3) TorvAssignKsfHardRk(hardware, &ks->hardRk);
    if (TorvProtectRkMaterials(&ks->rk) != 0) Fail("TorvProtectRkMaterials");
    for (const KeySpec& k : keys) AddKey(ks, k);
    ks->updateNum = 5;
    ks->sharedMkUpdateNum = 2;
    return ks;
}

void Write(KsfMem* ks, const std::string& path)
{
    if (WriteKsf(ks, path.c_str(), nullptr, nullptr, nullptr, "seed") != 0) Fail("WriteKsf");
}

// The seeds: each version with keys and empty; a store of three keys overwritten by one of one
// key, which leaves the end of the third record behind the shorter store.
void MakeSeeds(const char* dir)
{
    const std::vector<KeySpec> threeKeys = {{0, 1, 32, 1}, {2, 7, 1, 0}, {2, 8, 112, 2}};
    std::vector<KsfMem*> stores;
    for (uint16_t version : {3, 1, 2}) {  // version 3 first: its hardware key is the first one
        KsfMem* full = Store(version, threeKeys);
        KsfMem* empty = Store(version, {});
        KsfMem* one = Store(version, {{4, 4294967295u, 16, 1}});
        stores.insert(stores.end(), {full, empty, one});
        if (dir == nullptr) continue;
        const std::string base = std::string(dir) + "/v" + std::to_string(version);
        Write(full, base + "-three-keys.ksf");
        Write(empty, base + "-empty.ksf");
        Write(full, base + "-dead-tail.ksf");
        Write(one, base + "-dead-tail.ksf");
    }
    for (KsfMem* ks : stores) FreeKsfSnapshot(ks);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StartRecordLevel();
    softhsm::Reset();
    NeritCallbackTable table = Table();
    softhsm::AddTo(table);
    if (NeritRegFuncEx(&table) != 0) Fail("NeritRegFuncEx");
    TorvKsfName names = {"m", "b", nullptr};
    TorvInitParam param = {1, &names, 0, 0, 1, 1, nullptr, 0};
    if (PriTorvSysInit(TORV_STATE_RUNNING, &param) != 0) Fail("PriTorvSysInit");
    if (TorvHardRkInit(nullptr, 0) != 0) Fail("TorvHardRkInit");
    MakeSeeds(getenv("VELMORA_FUZZ_WRITE_SEEDS"));
    g_input = Path("input.ksf");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    WriteFile(g_input, std::vector<uint8_t>(data, data + size));
    KsfMem* ks = static_cast<KsfMem*>(NMALLOC(sizeof(KsfMem)));
    (void)ReadKsf(g_input.c_str(), "fuzz", ks);
    FreeKsfSnapshot(ks);
    H().logs.clear();
    H().notes.clear();
    return 0;
}
