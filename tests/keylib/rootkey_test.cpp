// Root-key block: creation, check, byte order and root master key, checked against the independent
// reader tools/torv_rk.py.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include "fenlock.h"
#include "nerit_util.h"
#include "soft_hsm.h"
#include "test_host.h"
#include "torv_cfg.h"
#include "torv_hardrk.h"
#include "torv_rootkey.h"

using namespace testhost;
using Bytes = std::vector<uint8_t>;

namespace {

// Handed to the Python tool as the component the library uses by default, so the tool and the
// library derive the same root master key; also searched for in the program binary below.
const char kDefaultComponent[] = "3e59f2431f72f1de447c934f1e9410b98ab9df0f11ae87531a1dd4ebc0fcb168";
// The Python tool that checks and makes root-key blocks independently of the library.
const char kScript[] = "tests/keylib/tools/torv_rk.py";


// The block as a key store file holds it: big-endian (version 1 keeps bytes 156-167 in host order).
Bytes FileForm(TorvKsfRk rk, uint16_t version) {
    // rk is a copy, so the caller's block stays in host order; the hash is set on the host-order
    // block before the conversion.
    EXPECT_EQ(TorvSetRkHash(&rk, version), 0u);
    CvtByteOrderForKsfRk(&rk, TORV_CVT_TO_BIG_ENDIAN, version);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&rk);
    return Bytes(p, p + sizeof(rk));
}

// Reads sizeof(rk) bytes from the front of file; the file must be at least that long.
TorvKsfRk HostForm(const Bytes &file, uint16_t version) {
    TorvKsfRk rk;
    memcpy(&rk, file.data(), sizeof(rk));
    CvtByteOrderForKsfRk(&rk, TORV_CVT_TO_HOST, version);
    return rk;
}

Bytes Rmk(const TorvKsfRk &rk) {
    Bytes out(TORV_RMK_LEN);
    NeritBuffOut o = {out.data(), (uint32_t)out.size()};
    // TorvMakeRmk returns 1 on success and 0 on each refusal tested in MakeRmkRefusals.
    EXPECT_EQ(TorvMakeRmk(&rk, &o), 1u);
    return out;
}

class KeylibRootKey : public ::testing::Test {
  protected:
    void SetUp() override {
        Install();
        // The endian check, the mask code and the config data must be set up before any block is
        // created; the mask code is also what TorvProtectRkMaterials uses.
        NeritCheckCpuEndianMode();
        ASSERT_EQ(InitMaskCode(), 0u);
        ASSERT_EQ(CfgDataInitEx(), 0u);
        ASSERT_EQ(CfgGetRootKeyCfg(&cfg_), 0u);
        // The Python tool reads the count from the block, so lowering it here keeps both sides in
        // step.
        cfg_.rmkIter = 1000;  // keeps the tests quick; the reader derives with the same count
    }
    TorvRkCfg cfg_;
};

}  // namespace

TEST_F(KeylibRootKey, NewBlockReadByTheIndependentReader) {
    for (uint16_t version : {(uint16_t)1, (uint16_t)2}) {
        SCOPED_TRACE(version);
        TorvKsfRk rk = {};
        ASSERT_EQ(TorvCreateRootKey(nullptr, version, &cfg_, &rk, nullptr), 0u);
        EXPECT_TRUE(Logged("Root Key is generated."));
        rk.mkNum = 3;
        // Four distinct bytes show a wrong byte order: 0x01020304 is 16909060 and 0x0A0B0C0D is
        // 168496141 only when read big-endian.
        rk.updateNum = 0x01020304;
        rk.sharedMkUpdateNum = 0x0A0B0C0D;
        Bytes file = FileForm(rk, version);
        WriteFile(Path("rk.bin"), file);
        int status = -1;
        std::string json = RunPython(kScript, {"check", Path("rk.bin"), std::to_string(version), kDefaultComponent}, &status);
        EXPECT_EQ(status, 0) << json;
        EXPECT_EQ(Field(json, "hash_ok"), "true") << json;
        EXPECT_EQ(Field(json, "validity_days"), "3650");
        EXPECT_EQ(Field(json, "weekday_ok"), "true");
        EXPECT_EQ(Field(json, "rmk_iter"), "1000");
        EXPECT_EQ(Field(json, "mk_num"), "3");
        EXPECT_EQ(Field(json, "update_num"), "16909060");
        EXPECT_EQ(Field(json, "shared_update_num"), "168496141");
        EXPECT_EQ(Field(json, "reserved_zero"), "true");
        Bytes rmk = Rmk(rk);
        EXPECT_EQ(Field(json, "rmk"), ToHex(rmk.data(), rmk.size()));

        TorvKsfRk back = HostForm(file, version);
        EXPECT_EQ(TorvCheckRk(&back, version), 0u);
        // Only the first TORV_RK_HASHED_LEN bytes are compared, the part the block's hash covers.
        EXPECT_EQ(memcmp(&back, &rk, TORV_RK_HASHED_LEN), 0);
    }
}

TEST_F(KeylibRootKey, BlocksWrittenByTheIndependentWriterAreAccepted) {
    // Version 3 blocks come from the tool too, so the check is tested on a version this file
    // cannot create without hardware.
    for (uint16_t version : {(uint16_t)1, (uint16_t)2, (uint16_t)3}) {
        SCOPED_TRACE(version);
        int status = -1;
        std::string json = RunPython(kScript, {"make", Path("fixture.bin"), std::to_string(version), kDefaultComponent}, &status);
        ASSERT_EQ(status, 0) << json;
        TorvKsfRk rk = HostForm(ReadFile(Path("fixture.bin")), version);
        EXPECT_EQ(rk.version, version);
        EXPECT_EQ(rk.createTime.year, 2025);
        EXPECT_EQ(rk.rmkIter, 1000u);
        EXPECT_EQ(rk.mkNum, 3u);
        EXPECT_EQ(rk.updateNum, 0x01020304u);
        EXPECT_EQ(rk.sharedMkUpdateNum, 0x0A0B0C0Du);
        EXPECT_EQ(TorvCheckRk(&rk, version), 0u);
        Bytes rmk = Rmk(rk);
        EXPECT_EQ(ToHex(rmk.data(), rmk.size()), Field(json, "rmk"));
    }
}

TEST_F(KeylibRootKey, CheckRefusesDamage) {
    TorvKsfRk rk = {};
    ASSERT_EQ(TorvCreateRootKey(nullptr, 2, &cfg_, &rk, nullptr), 0u);
    Bytes file = FileForm(rk, 2);
    struct {
        const char *what;
        size_t offset;
        uint32_t expected;
    } cases[] = {
        {"salt byte", 120, 103}, {"material A", 30, 103}, {"create year", 5, 103},
        {"update counter", 159, 103}, {"hash", 223, 103}, {"reserved tail", 170, 103},
    };
    for (const auto &c : cases) {
        Bytes bad = file;
        bad[c.offset] ^= 0x01;
        TorvKsfRk host = HostForm(bad, 2);
        EXPECT_EQ(TorvCheckRk(&host, 2), c.expected) << c.what;
    }
    TorvKsfRk host = HostForm(file, 2);
    host.mkNum = 4097;  // refused before the hash is looked at
    // Cleared so the two Logged checks below see only this call's lines.
    H().logs.clear();
    EXPECT_EQ(TorvCheckRk(&host, 2), 267u);
    EXPECT_TRUE(Logged("KSF mkNum (4097) invalid, (MAX = 4096)."));
    EXPECT_FALSE(Logged("KSF header integrity error."));
    host = HostForm(file, 2);
    EXPECT_EQ(TorvCheckRk(&host, 4), 253u);
    EXPECT_TRUE(Logged("KSF version 4 is not correct."));
    EXPECT_EQ(TorvCheckRk(&host, 2), 0u);  // the check leaves the block in host order
}

TEST_F(KeylibRootKey, EveryBlockIsNew) {
    const uint8_t entropy[] = "caller entropy";
    NeritBuff e = {entropy, sizeof(entropy)};
    TorvKsfRk a = {}, b = {};
    // The same caller entropy twice must still give new salt and materials each time.
    ASSERT_EQ(TorvCreateRootKey(&e, 2, &cfg_, &a, nullptr), 0u);
    ASSERT_EQ(TorvCreateRootKey(&e, 2, &cfg_, &b, nullptr), 0u);
    EXPECT_NE(memcmp(a.salt, b.salt, 32), 0);
    EXPECT_NE(memcmp(a.materialA, b.materialA, 32), 0);
    EXPECT_NE(memcmp(a.materialB, b.materialB, 32), 0);
    EXPECT_NE(memcmp(a.materialA, a.materialB, 32), 0);
    EXPECT_EQ(a.reserved0, 0);
    for (uint8_t r : a.reserved1) EXPECT_EQ(r, 0);
    EXPECT_NE(Rmk(a), Rmk(b));
}

TEST_F(KeylibRootKey, MaterialsAreMaskedInPlace) {
    TorvKsfRk rk = {};
    ASSERT_EQ(TorvCreateRootKey(nullptr, 2, &cfg_, &rk, nullptr), 0u);
    TorvKsfRk clear = rk;
    ASSERT_EQ(TorvProtectRkMaterials(&rk), 0u);
    EXPECT_NE(memcmp(rk.materialA, clear.materialA, 32), 0);
    EXPECT_NE(memcmp(rk.materialB, clear.materialB, 32), 0);
    // Only the two materials are masked; the salt stays as it was.
    EXPECT_EQ(memcmp(rk.salt, clear.salt, 32), 0);
    ASSERT_EQ(TorvUnprotectRkMaterials(&rk), 0u);
    EXPECT_EQ(memcmp(&rk, &clear, sizeof(rk)), 0);
    // Without the mask code the protection fails with 1 instead of leaving the materials in clear.
    UninitMaskCode();
    EXPECT_EQ(TorvProtectRkMaterials(&rk), 1u);
}

TEST_F(KeylibRootKey, CreationFailures) {
    TorvKsfRk rk = {};
    EXPECT_EQ(TorvCreateRootKey(nullptr, 2, &cfg_, nullptr, nullptr), 151u);
    EXPECT_TRUE(Logged("TorvCreateRootKey - "));
    // A missing configuration has its own code, 284, while a missing output block gives 151.
    EXPECT_EQ(TorvCreateRootKey(nullptr, 2, nullptr, &rk, nullptr), 284u);
    TorvRkCfg zero = cfg_;
    zero.validity = 0;
    EXPECT_EQ(TorvCreateRootKey(nullptr, 2, &zero, &rk, nullptr), 151u);
    EXPECT_TRUE(Logged("SetLifeTime failed 151"));
    // The clock failing gives 201, and random data failing gives 107.
    H().clockFails = true;
    EXPECT_EQ(TorvCreateRootKey(nullptr, 2, &cfg_, &rk, nullptr), 201u);
    H().clockFails = false;
    H().randomFills = false;
    H().entropyFails = true;  // the OpenSSL fallback cannot seed
    EXPECT_EQ(TorvCreateRootKey(nullptr, 2, &cfg_, &rk, nullptr), 107u);
    EXPECT_TRUE(Logged("RundRandom() failed."));
    EXPECT_TRUE(Logged("CreateRkParameters failed 107"));
    // Every byte of the block must be zero after the failure, so no partial key material is left
    // behind.
    for (size_t i = 0; i < sizeof(rk); ++i) ASSERT_EQ(reinterpret_cast<uint8_t *>(&rk)[i], 0) << i;  // wiped
    // version 3 without a hardware key manager fails and leaves nothing
    H().randomFills = true;
    KsfHardRk hw = {};
    EXPECT_NE(TorvCreateRootKey(nullptr, 3, &cfg_, &rk, &hw), 0u);
    EXPECT_EQ(rk.version, 0);
}

TEST_F(KeylibRootKey, VersionThreeMakesAHardwareKey) {
    softhsm::Reset();
    NeritCallbackTable t = Table();
    // The software HSM is added to the host's callback table and registered before the hardware
    // root key layer starts.
    softhsm::AddTo(t);
    ASSERT_EQ(NeritRegFuncEx(&t), 0u);
    ASSERT_EQ(TorvHardRkInit(nullptr, 0), 0u);
    TorvKsfRk rk = {};
    KsfHardRk hw = {};
    ASSERT_EQ(TorvCreateRootKey(nullptr, 3, &cfg_, &rk, &hw), 0u);
    EXPECT_EQ(hw.flag, 1u);
    EXPECT_EQ(TorvHardRkCount(), 1);
    Bytes file = FileForm(rk, 3);
    TorvKsfRk back = HostForm(file, 3);
    EXPECT_EQ(TorvCheckRk(&back, 3), 0u);
    // The hardware key is freed before the layer is shut down.
    TorvKsfHardRkRmvFree(&hw);
    TorvHardRkUninit();
}

TEST_F(KeylibRootKey, RootMasterKeyFollowsTheComponentSetting) {
    int status = -1;
    std::string json = RunPython(kScript, {"make", Path("fixture.bin"), "2", kDefaultComponent}, &status);
    ASSERT_EQ(status, 0);
    TorvKsfRk rk = HostForm(ReadFile(Path("fixture.bin")), 2);
    Bytes byDefault = Rmk(rk);
    EXPECT_EQ(ToHex(byDefault.data(), byDefault.size()), Field(json, "rmk"));

    Bytes other = Hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    ASSERT_EQ(TorvSetRkComponent(other.data(), 32), 0u);
    Bytes withOther = Rmk(rk);
    EXPECT_NE(withOther, byDefault);
    // The tool, given the other component, must derive the same root master key as the library.
    std::string json2 = RunPython(kScript, {"check", Path("fixture.bin"), "2", ToHex(other.data(), 32)}, &status);
    EXPECT_EQ(Field(json2, "rmk"), ToHex(withOther.data(), withOther.size()));

    Bytes same = Hex(kDefaultComponent);  // the default handed in explicitly
    ASSERT_EQ(TorvSetRkComponent(same.data(), 32), 0u);
    EXPECT_EQ(Rmk(rk), byDefault);
    ASSERT_EQ(TorvSetRkComponent(nullptr, 0), 0u);  // back to the default
    EXPECT_EQ(Rmk(rk), byDefault);

    // A component must be exactly 32 bytes, and a null one is refused unless its length is 0.
    EXPECT_EQ(TorvSetRkComponent(other.data(), 31), 151u);
    EXPECT_EQ(TorvSetRkComponent(nullptr, 32), 151u);
    // Once the library is running the component can no longer be changed, and the one in force
    // stays.
    PriTorvSysSetState(TORV_STATE_RUNNING);
    EXPECT_EQ(TorvSetRkComponent(other.data(), 32), 254u);  // not while stores are in use
    EXPECT_EQ(Rmk(rk), byDefault);
}

TEST_F(KeylibRootKey, MakeRmkRefusals) {
    TorvKsfRk rk = {};
    ASSERT_EQ(TorvCreateRootKey(nullptr, 2, &cfg_, &rk, nullptr), 0u);
    uint8_t out[64];
    // 0xCC in every byte shows whether TorvMakeRmk wrote anything.
    memset(out, 0xCC, sizeof(out));
    NeritBuffOut none = {out, 0};
    EXPECT_EQ(TorvMakeRmk(&rk, &none), 0u);
    EXPECT_EQ(out[0], 0xCC);  // nothing derived
    EXPECT_TRUE(Logged("TorvMakeRmk - "));
    NeritBuffOut o = {out, 64};
    EXPECT_EQ(TorvMakeRmk(nullptr, &o), 0u);
    EXPECT_EQ(TorvMakeRmk(&rk, nullptr), 0u);
    rk.rmkIter = TORV_MAX_RMK_ITER + 1;  // an iteration count read from a damaged or crafted file
    EXPECT_EQ(TorvMakeRmk(&rk, &o), 0u);
    EXPECT_TRUE(Logged("rmkIter (10000001) exceeds the limit 10000000."));
    rk.rmkIter = 0;
    EXPECT_EQ(TorvMakeRmk(&rk, &o), 0u);
    // An iteration count of 0 gets past the limit check and is refused by the derivation itself
    // with 151.
    EXPECT_TRUE(Logged("RundPbkdf2() failed 151"));
}

namespace {

// The bytes of a component that exists nowhere in memory as a whole: each byte is computed when needed.
uint8_t ComponentByte(size_t i) { return (uint8_t)((i * 37 + 11) ^ 0xA5); }

// Whether the 32 bytes of ComponentByte lie in any writable mapping of the process (stack, data,
// heap; mappings above 64 MiB, such as a sanitizer's shadow, are left out). Reads memory directly, so
// the address sanitizer must not check these loads.
__attribute__((no_sanitize("address"))) bool ComponentInMemory() {
    FILE *maps = fopen("/proc/self/maps", "r");
    // Returning true when the mappings cannot be read makes the EXPECT_FALSE checks fail instead
    // of passing unchecked.
    if (maps == nullptr) return true;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof(line), maps) != nullptr) {
        unsigned long from = 0, to = 0;
        char perms[5] = {};
        // Only mappings that are both readable and writable are scanned.
        if (sscanf(line, "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r' || perms[1] != 'w') continue;
        if (to - from > (64ul << 20) || strstr(line, "[vvar") != nullptr) continue;
        // volatile makes each byte read from memory.
        const volatile uint8_t *p = reinterpret_cast<const volatile uint8_t *>(from);
        // Slides a 32-byte window byte by byte and compares each byte against ComponentByte
        // computed on the spot, so the search itself holds no copy of the component.
        for (unsigned long at = 0; !found && at + 32 <= to - from; ++at) {
            size_t i = 0;
            while (i < 32 && p[at + i] == ComponentByte(i)) ++i;
            found = i == 32;
        }
    }
    fclose(maps);
    return found;
}

}  // namespace

// The default component is not one piece of data in the program, and a component the host hands over
// is held masked, in clear only while a root master key is derived, and wiped at finalisation.
TEST_F(KeylibRootKey, TheComponentIsNeverHeldInClear) {
    Bytes program;
    {
        FILE *f = fopen("/proc/self/exe", "rb");
        ASSERT_NE(f, nullptr);
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) program.insert(program.end(), buf, buf + n);
        fclose(f);
    }
    Bytes byDefault = Hex(kDefaultComponent);
    // Every 8-byte window of the default component, at offsets 0 to 24, must be absent from the
    // program file.
    for (size_t at = 0; at + 8 <= byDefault.size(); ++at)
        EXPECT_EQ(std::search(program.begin(), program.end(), byDefault.begin() + (long)at,
                              byDefault.begin() + (long)at + 8),
                  program.end())
            << "8 bytes of the default component at " << at;

    int status = -1;
    std::string json = RunPython(kScript, {"make", Path("fixture.bin"), "2", kDefaultComponent}, &status);
    ASSERT_EQ(status, 0);
    TorvKsfRk rk = HostForm(ReadFile(Path("fixture.bin")), 2);
    Bytes rmkDefault = Rmk(rk);

    // Checked before the component is handed over, so a later match can only come from the
    // library.
    EXPECT_FALSE(ComponentInMemory());
    {
        uint8_t component[32];
        // Built on the stack and wiped with memset_s once handed over, so any copy found
        // afterwards belongs to the library.
        for (size_t i = 0; i < sizeof(component); ++i) component[i] = ComponentByte(i);
        ASSERT_EQ(TorvSetRkComponent(component, 32), 0u);
        memset_s(component, sizeof(component), 0, sizeof(component));
    }
    EXPECT_FALSE(ComponentInMemory());
    Bytes rmkSet = Rmk(rk);  // derived under the component handed over, which is wiped again after use
    EXPECT_FALSE(ComponentInMemory());
    std::string hex;
    // Built one byte at a time, so only hex text of the component exists, never its 32 bytes in a
    // row.
    for (size_t i = 0; i < 32; ++i) hex += ToHex(std::vector<uint8_t>{ComponentByte(i)}.data(), 1);
    std::string json2 = RunPython(kScript, {"check", Path("fixture.bin"), "2", hex}, &status);
    EXPECT_EQ(Field(json2, "rmk"), ToHex(rmkSet.data(), rmkSet.size()));

    TorvWipeRkComponent();  // what finalisation does: the default is in use again
    // After the wipe the root master key is again the one derived under the default.
    EXPECT_EQ(Rmk(rk), rmkDefault);
}
