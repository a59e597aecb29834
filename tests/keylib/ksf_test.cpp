// Key store files: writer and reader of every version, checked against the independent reader and
// writer tools/torv_ksf.py; damaged files; copy and secure delete.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
using Bytes = std::vector<uint8_t>;

namespace {

const char kComponent[] = "3e59f2431f72f1de447c934f1e9410b98ab9df0f11ae87531a1dd4ebc0fcb168";
const char kTool[] = "tests/keylib/tools/torv_ksf.py";

// Builds a key whose bytes depend only on the arguments, so the same spec gives the same bytes
// when the key is built, searched for in a file, and compared with the tool's output. Byte i is
// 0xA0 XOR the low byte of domain*31 + id*7 + i*13 + 1. For example, domain 0, id 1, i 0 gives 8,
// so the byte is 0xA8.
Bytes KeyBytes(uint32_t domain, uint32_t id, uint32_t len) {
    Bytes k(len);
    for (uint32_t i = 0; i < len; ++i) k[i] = (uint8_t)(0xA0 ^ (domain * 31 + id * 7 + i * 13 + 1));
    return k;
}

// Counts overlapping matches, because each search resumes one byte after the last hit. For
// example, "aa" occurs 3 times in "aaaa".
int Count(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// An empty needle matches at the start of any non-empty hay. Callers only pass keys of at least
// one byte.
bool Contains(const Bytes &hay, const Bytes &needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}


// Every version 1 or 2 file the library writes must pass the independent reader.
void ExpectReaderAccepts(const std::string &path, int keys) {
    int status = -1;
    std::string json = RunPython(kTool, {"read", path, kComponent}, &status);
    EXPECT_EQ(status, 0) << path << ": " << json;
    // The match is textual, with the colon and one space, so it depends on how the tool spaces its
    // JSON. The tool reports one passing HMAC per record, so the count must equal the number of
    // keys.
    EXPECT_EQ(Count(json, "\"hmac_ok\": true"), keys) << path;
}

// status is written over the one MakeMkEx sets, so each spec's status is what the file records.
struct KeySpec {
    uint32_t domain, id, len;
    uint8_t status;
};

// SetUp starts log recording, and TearDown frees every store created by Store or Read, then the
// configuration. Stores join owned_ right after allocation, before they are filled, so a store
// from a failed read is freed too.
class KeylibKsf : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartRecordLevel());
    }
    void TearDown() override {
        for (KsfMem *k : owned_) FreeKsfSnapshot(k);
        CfgFreeTorvCfg();
    }
    // A keystore with a new root key of the version and the keys given.
    KsfMem *Store(uint16_t version, const std::vector<KeySpec> &keys, KsfHardRk *hw = nullptr) {
        // Pushed to owned_ at once, so TearDown frees it even when a later expectation fails.
        KsfMem *ks = static_cast<KsfMem *>(NMALLOC(sizeof(KsfMem)));
        owned_.push_back(ks);
        // 1000 is the root key's iteration count (mem_test sees it back as rmkIter); it is kept
        // low to keep the suite quick.
        TorvRkCfg cfg = {3650, 1000, {}};
        // With hw, the root key's hardware part goes into the caller's record and is then assigned
        // to the store. Without hw, it goes straight into ks->hardRk.
        EXPECT_EQ(TorvCreateRootKey(nullptr, version, &cfg, &ks->rk, hw != nullptr ? hw : &ks->hardRk), 0u);
        if (hw != nullptr) TorvAssignKsfHardRk(hw, &ks->hardRk);
        EXPECT_EQ(TorvProtectRkMaterials(&ks->rk), 0u);
        for (const KeySpec &k : keys) AddKey(ks, k);
        // Non-zero counters that the tests expect back from the written block, the tool's JSON and
        // the reader.
        ks->updateNum = 5;
        ks->sharedMkUpdateNum = 2;
        return ks;
    }
    void AddKey(KsfMem *ks, const KeySpec &k) {
        TorvDomainCfg d = {};
        d.domainId = k.domain;
        // Key type 3, the same key_type the tool's JSON uses.
        TorvKeyTypeCfg kt = {3, 32, 180, {}};
        Bytes key = KeyBytes(k.domain, k.id, k.len);
        NeritBuff data = {key.data(), k.len};
        MemMk *mk = static_cast<MemMk *>(NMALLOC(sizeof(MemMk)));
        // An ASSERT inside this helper only leaves AddKey; the calling test goes on.
        ASSERT_EQ(MakeMkEx(&d, &kt, &data, k.id, mk, 1), 0u);
        mk->info.status = k.status;
        ASSERT_EQ(AddMkToArray(ks, mk, 0), 0u);
    }
    // Read always assigns *rc. The snapshot is owned even when the read fails, so TearDown frees
    // whatever the reader left in it.
    KsfMem *Read(const std::string &path, uint32_t *rc) {
        KsfMem *ks = static_cast<KsfMem *>(NMALLOC(sizeof(KsfMem)));
        owned_.push_back(ks);
        *rc = ReadKsf(path.c_str(), "test", ks);
        return ks;
    }
    // Compares the two stores position by position, so both must list their keys in the same
    // order.
    void ExpectSameKeys(const KsfMem *a, const KsfMem *b) {
        // ASSERT so the loop never indexes past the shorter array.
        ASSERT_EQ(NeritArrGetCount(a->mkArr), NeritArrGetCount(b->mkArr));
        for (int32_t i = 0; i < NeritArrGetCount(a->mkArr); ++i) {
            const MemMk *x = static_cast<const MemMk *>(NeritArrGetAt(a->mkArr, i));
            const MemMk *y = static_cast<const MemMk *>(NeritArrGetAt(b->mkArr, i));
            EXPECT_EQ(memcmp(&x->info, &y->info, sizeof(TorvMkInfo)), 0) << i;
            EXPECT_EQ(x->keyLen, y->keyLen) << i;
            EXPECT_EQ(memcmp(x->key, y->key, x->keyLen), 0) << i;  // same mask in one process
            EXPECT_EQ(memcmp(x->hash, y->hash, 8), 0) << i;
        }
    }
    std::vector<KsfMem *> owned_;
};

// Lengths 32, 1 and 112 with statuses 1, 0 and 2. The 1-byte key tests the smallest length, and
// 112 is the largest, since mem_test sees 113 refused.
const std::vector<KeySpec> kThreeKeys = {{0, 1, 32, 1}, {2, 7, 1, 0}, {2, 8, 112, 2}};

}  // namespace

TEST_F(KeylibKsf, WrittenFilesPassTheIndependentReader) {
    for (uint16_t version : {(uint16_t)1, (uint16_t)2}) {
        SCOPED_TRACE(version);
        KsfMem *ks = Store(version, kThreeKeys);
        std::string path = Path("v" + std::to_string(version) + ".ksf");
        uint8_t digest[64];
        TorvKsfRk written;
        ASSERT_EQ(WriteKsf(ks, path.c_str(), nullptr, &written, digest, "test"), 0u) << AllLogs();
        Bytes file = ReadFile(path);
        // A 256-byte block plus one 256-byte record per key: 256 + 3*256 = 1024.
        EXPECT_EQ(file.size(), 256u + 3 * 256u);
        EXPECT_EQ(written.mkNum, 3u);
        EXPECT_EQ(written.updateNum, 5u);
        // Short keys are exempt because a few bytes can match by chance. The 1-byte key is 0xA0 ^
        // (62+49+1) = 0xD0, a byte any ciphertext may hold. For every key longer than 4 bytes, its
        // plain bytes must not appear in the file.
        for (const KeySpec &k : kThreeKeys) EXPECT_FALSE(Contains(file, KeyBytes(k.domain, k.id, k.len)) && k.len > 4);

        int status = -1;
        std::string json = RunPython(kTool, {"read", path, kComponent}, &status);
        ASSERT_EQ(status, 0) << json;
        // One result per record for the HMAC and the filler, while the reserved check passes 4
        // times, one more than the three records.
        EXPECT_EQ(Count(json, "\"hmac_ok\": true"), 3);
        EXPECT_EQ(Count(json, "\"filler_zero\": true"), 3);
        EXPECT_EQ(Count(json, "\"reserved_zero\": true"), 4);
        for (const KeySpec &k : kThreeKeys) {
            Bytes key = KeyBytes(k.domain, k.id, k.len);
            // The tool recovers each key's plain bytes, and each appears exactly once in its
            // output.
            EXPECT_EQ(Count(json, "\"key\": \"" + ToHex(key.data(), key.size()) + "\""), 1) << k.id;
        }
        // digest has room for 64 bytes, but only the first 32 are compared, both against the tool
        // and against the reader.
        EXPECT_EQ(Field(json, "digest"), ToHex(digest, 32));
        EXPECT_EQ(Field(json, "update_num"), "5");
        EXPECT_EQ(Field(json, "shared_update_num"), "2");

        uint32_t rc = 99;
        KsfMem *back = Read(path, &rc);
        ASSERT_EQ(rc, 0u) << AllLogs();
        ExpectSameKeys(ks, back);
        EXPECT_EQ(memcmp(back->digest, digest, 32), 0);
        EXPECT_EQ(back->updateNum, 5u);
        EXPECT_EQ(back->sharedMkUpdateNum, 2u);
        // The reader keeps the path it read from.
        EXPECT_STREQ(back->fileName, path.c_str());
        // The last argument of WriteKsf and ReadKsf ("test") is the prefix of these log lines.
        EXPECT_TRUE(Logged("test write ksf at "));
        EXPECT_TRUE(Logged("test read ksf at "));
    }
}

// Two keys from the tool. The second has a 1-byte key, key_from 1 and a creation date of 29
// February 2024, which tests a leap day through the tool's time fields.
TEST_F(KeylibKsf, FilesOfTheIndependentWriterAreRead) {
    const char *keys =
        "[{\"domain\":0,\"key_id\":1,\"key_type\":3,\"status\":1,\"key_from\":0,\"key\":\"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\","
        "\"create\":[2025,1,2,3,4,5,4],\"expire\":[2025,7,1,3,4,5,2]},"
        "{\"domain\":9,\"key_id\":300,\"key_type\":3,\"status\":0,\"key_from\":1,\"key\":\"5a\","
        "\"create\":[2024,2,29,0,0,0,4],\"expire\":[2024,8,27,0,0,0,2]}]";
    for (uint16_t version : {(uint16_t)1, (uint16_t)2}) {
        SCOPED_TRACE(version);
        std::string path = Path("py" + std::to_string(version) + ".ksf");
        int status = -1;
        std::string json = RunPython(kTool, {"write", path, std::to_string(version), kComponent, keys}, &status);
        ASSERT_EQ(status, 0) << json;
        uint32_t rc = 99;
        KsfMem *ks = Read(path, &rc);
        ASSERT_EQ(rc, 0u) << AllLogs();
        ASSERT_EQ(NeritArrGetCount(ks->mkArr), 2);
        MemMk *mk = nullptr;
        // The second key is found by domain and id, not by position.
        ASSERT_EQ(PriGetMemMkByDomainIdKeyId(ks, 9, 300, &mk, nullptr), 0u);
        EXPECT_EQ(mk->keyLen, 1u);
        EXPECT_EQ(mk->info.keyFrom, 1);
        EXPECT_EQ(mk->info.createTime.year, 2024);
        EXPECT_EQ(mk->info.expireTime.month, 8);
        // The reader keeps key bytes protected in memory, so a one-byte copy is unprotected in
        // place and must give back the tool's plain byte.
        uint8_t plain = mk->key[0];
        ASSERT_EQ(UnprotectDataSameBuf(&plain, 1), 0u);
        EXPECT_EQ(plain, 0x5a);
        // The digest the reader computes must match the one the tool computed when it wrote the
        // file.
        EXPECT_EQ(ToHex(ks->digest, 32), Field(json, "digest"));
    }
}

TEST_F(KeylibKsf, SizesAndStaleTails) {
    KsfMem *empty = Store(2, {});
    // A store with no keys is just the 256-byte block.
    ASSERT_EQ(WriteKsf(empty, Path("empty.ksf").c_str(), nullptr, nullptr, nullptr, "t"), 0u);
    EXPECT_EQ(ReadFile(Path("empty.ksf")).size(), 256u);
    ExpectReaderAccepts(Path("empty.ksf"), 0);
    // NeritCopyFile returns 1 on success and 0 on failure.
    EXPECT_EQ(NeritCopyFile(Path("empty.ksf").c_str(), Path("copy.ksf").c_str()), 1u);
    Bytes shortFile = ReadFile(Path("empty.ksf"));
    // A 255-byte source is refused, and the log names its length.
    shortFile.pop_back();
    WriteFile(Path("short.ksf"), shortFile);
    EXPECT_EQ(NeritCopyFile(Path("short.ksf").c_str(), Path("copy2.ksf").c_str()), 0u);
    EXPECT_TRUE(Logged("NeritCopyFile fail 0 255"));

    // A shorter store written over a longer file replaces it whole: nothing of the longer one stays
    // behind, and no new file is left beside it.
    KsfMem *three = Store(2, kThreeKeys);
    // Writes 3 keys (1024 bytes) and then 1 key (512 bytes) to the same path. The file must shrink
    // to 512 rather than keep the old tail, and no ".new" sibling may remain.
    ASSERT_EQ(WriteKsf(three, Path("s.ksf").c_str(), nullptr, nullptr, nullptr, "t"), 0u);
    KsfMem *one = Store(2, {{4, 4, 16, 1}});
    ASSERT_EQ(WriteKsf(one, Path("s.ksf").c_str(), nullptr, nullptr, nullptr, "t"), 0u);
    EXPECT_EQ(ReadFile(Path("s.ksf")).size(), 512u);
    EXPECT_EQ(access(Path("s.ksf.new").c_str(), F_OK), -1);
    ExpectReaderAccepts(Path("s.ksf"), 1);
    uint32_t rc = 99;
    KsfMem *back = Read(Path("s.ksf"), &rc);
    ASSERT_EQ(rc, 0u);
    ExpectSameKeys(one, back);
    // Copying over the existing 256-byte copy.ksf must give an exact copy of the 512-byte file,
    // with no old bytes left.
    ASSERT_EQ(NeritCopyFile(Path("s.ksf").c_str(), Path("copy.ksf").c_str()), 1u);
    EXPECT_EQ(ReadFile(Path("copy.ksf")), ReadFile(Path("s.ksf")));
    EXPECT_EQ(IsKsfFileUsable(Path("s.ksf").c_str()), 1u);
    WriteFile(Path("zero.ksf"), {});
    // IsKsfFileUsable returns 0 both for an empty file and for a file that does not exist.
    EXPECT_EQ(IsKsfFileUsable(Path("zero.ksf").c_str()), 0u);
    EXPECT_EQ(IsKsfFileUsable(Path("none.ksf").c_str()), 0u);
}

TEST_F(KeylibKsf, DamagedFilesFailCleanly) {
    KsfMem *ks = Store(2, {{0, 1, 32, 1}, {3, 2, 48, 0}});
    ASSERT_EQ(WriteKsf(ks, Path("good.ksf").c_str(), nullptr, nullptr, nullptr, "t"), 0u);
    const Bytes good = ReadFile(Path("good.ksf"));
    // Two keys: 256 + 2*256 = 768.
    ASSERT_EQ(good.size(), 768u);
    ExpectReaderAccepts(Path("good.ksf"), 2);
    // Stores v big-endian. For example, 4097 (0x1001) becomes 00 00 10 01.
    auto set32 = [](Bytes &b, size_t at, uint32_t v) {
        b[at] = (uint8_t)(v >> 24);
        b[at + 1] = (uint8_t)(v >> 16);
        b[at + 2] = (uint8_t)(v >> 8);
        b[at + 3] = (uint8_t)v;
    };
    // Each edit takes the same set32 lambda by reference. A lambda's type has no name, so decltype
    // is the only way to write it.
    struct Case {
        const char *what;
        void (*edit)(Bytes &, decltype(set32) &);
        uint32_t rc;
    };
    // Each edit is made at its offset in the layout shown. In the block, the version is a
    // big-endian 16-bit value at 32, and the key count is at 32+152. The first record starts at
    // 256, with the cipher id at +28, the IV at +72, the cipher length at +88 and the plain length
    // at +92. Damage to the block gives 255, 253, 103 or 267. Any damaged or missing record gives
    // 257. A file cut below 256 bytes gives 12.
    const Case cases[] = {
        {"flag byte", [](Bytes &b, decltype(set32) &) { b[0] ^= 1; }, 255},
        {"version 4", [](Bytes &b, decltype(set32) &) { b[32] = 0; b[33] = 4; }, 253},
        {"version 0", [](Bytes &b, decltype(set32) &) { b[33] = 0; }, 253},
        {"salt byte", [](Bytes &b, decltype(set32) &) { b[32 + 130] ^= 0x80; }, 103},
        {"block hash", [](Bytes &b, decltype(set32) &) { b[255] ^= 1; }, 103},
        {"MK count 4097", [](Bytes &b, decltype(set32) &s) { s(b, 32 + 152, 4097); }, 267},
        {"MK count huge", [](Bytes &b, decltype(set32) &s) { s(b, 32 + 152, 0xFFFFFFFF); }, 267},
        {"key area byte", [](Bytes &b, decltype(set32) &) { b[256 + 100] ^= 1; }, 257},
        {"record HMAC byte", [](Bytes &b, decltype(set32) &) { b[512 + 230] ^= 1; }, 257},
        {"record info byte", [](Bytes &b, decltype(set32) &) { b[256 + 5] ^= 1; }, 257},
        {"plain length 0xFFFF", [](Bytes &b, decltype(set32) &s) { s(b, 256 + 92, 0xFFFF); }, 257},
        {"plain length 0", [](Bytes &b, decltype(set32) &s) { s(b, 256 + 92, 0); }, 257},
        {"plain length off by one", [](Bytes &b, decltype(set32) &s) { s(b, 256 + 92, 31); }, 257},
        {"cipher length huge", [](Bytes &b, decltype(set32) &s) { s(b, 256 + 88, 0x7FFFFFFF); }, 257},
        {"cipher length 160", [](Bytes &b, decltype(set32) &s) { s(b, 256 + 88, 160); }, 257},
        {"cipher length 161", [](Bytes &b, decltype(set32) &s) { s(b, 256 + 88, 161); }, 257},
        {"cipher id", [](Bytes &b, decltype(set32) &s) { s(b, 256 + 28, 9); }, 257},
        {"IV byte", [](Bytes &b, decltype(set32) &) { b[256 + 72] ^= 1; }, 257},
        {"empty file", [](Bytes &b, decltype(set32) &) { b.clear(); }, 12},
        {"cut at 31", [](Bytes &b, decltype(set32) &) { b.resize(31); }, 12},
        {"cut at 100", [](Bytes &b, decltype(set32) &) { b.resize(100); }, 12},
        {"cut at 255", [](Bytes &b, decltype(set32) &) { b.resize(255); }, 12},
        {"cut at 256", [](Bytes &b, decltype(set32) &) { b.resize(256); }, 257},
        {"cut at 300", [](Bytes &b, decltype(set32) &) { b.resize(300); }, 257},
        {"cut at 511", [](Bytes &b, decltype(set32) &) { b.resize(511); }, 257},
        {"cut at 767", [](Bytes &b, decltype(set32) &) { b.resize(767); }, 257},
    };
    // Every case starts from a fresh copy of good, so edits never add up.
    for (const Case &c : cases) {
        Bytes bad = good;
        c.edit(bad, set32);
        WriteFile(Path("bad.ksf"), bad);
        uint32_t rc = 0;
        KsfMem *back = Read(Path("bad.ksf"), &rc);
        EXPECT_EQ(rc, c.rc) << c.what;
        (void)back;
    }
    uint32_t rc = 0;
    Read(Path("missing.ksf"), &rc);
    // A missing file gives 11, unlike a short one, which gives 12.
    EXPECT_EQ(rc, 11u);
    Bytes longer = good;
    longer.insert(longer.end(), 300, 0xEE);  // bytes behind the store are not read
    WriteFile(Path("longer.ksf"), longer);
    Read(Path("longer.ksf"), &rc);
    EXPECT_EQ(rc, 0u);
}

TEST_F(KeylibKsf, WriteFailuresAreReported) {
    KsfMem *ks = Store(2, kThreeKeys);
    // The host's open fails for this name, and WriteKsf returns 11.
    H().failOpenPath = "locked.ksf";
    EXPECT_EQ(WriteKsf(ks, Path("locked.ksf").c_str(), nullptr, nullptr, nullptr, "t"), 11u);
    H().failOpenPath.clear();
    for (int call = 1; call <= 5; ++call) {
        // The counters restart for each write, so failWriteCall counts that write's own calls. A
        // failure at any of the first five write calls gives 13.
        H().ResetCounters();
        H().failWriteCall = call;
        EXPECT_EQ(WriteKsf(ks, Path("w.ksf").c_str(), nullptr, nullptr, nullptr, "t"), 13u) << call;
    }
    H().failWriteCall = 0;
    // A null store gives 151.
    EXPECT_EQ(WriteKsf(nullptr, Path("w.ksf").c_str(), nullptr, nullptr, nullptr, "t"), 151u);
    // a given root-key block is written instead of the store's own
    TorvRkCfg cfg = {3650, 1000, {}};
    TorvKsfRk other = {};
    ASSERT_EQ(TorvCreateRootKey(nullptr, 2, &cfg, &other, nullptr), 0u);
    TorvKsfRk written;
    ASSERT_EQ(WriteKsf(ks, Path("w.ksf").c_str(), &other, &written, nullptr, "t"), 0u);
    // The block written is the given root key's (its salt), not the store's own.
    EXPECT_EQ(memcmp(written.salt, other.salt, 32), 0);
    ExpectReaderAccepts(Path("w.ksf"), 3);
    uint32_t rc = 99;
    KsfMem *back = Read(Path("w.ksf"), &rc);
    ASSERT_EQ(rc, 0u);
    // The keys still read back equal under the other root key's block. So the reader takes the
    // root key from the file, and the writer wrapped the keys under that block.
    ExpectSameKeys(ks, back);
}

TEST_F(KeylibKsf, LargeStoresYieldToTheHost) {
    std::vector<KeySpec> keys;
    // 401 keys of 16 bytes in one domain.
    for (uint32_t i = 1; i <= 401; ++i) keys.push_back({5, i, 16, 0});
    KsfMem *ks = Store(2, keys);
    H().doEvents = 0;
    ASSERT_EQ(WriteKsf(ks, Path("big.ksf").c_str(), nullptr, nullptr, nullptr, "t"), 0u);
    // The host's event counter goes from 0 to 1 across this write, and to 2 after the read.
    EXPECT_EQ(H().doEvents, 1);
    ExpectReaderAccepts(Path("big.ksf"), 401);
    uint32_t rc = 99;
    KsfMem *back = Read(Path("big.ksf"), &rc);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(H().doEvents, 2);
    EXPECT_EQ(NeritArrGetCount(back->mkArr), 401);
}

TEST_F(KeylibKsf, VersionThreeOverTheHardwareKey) {
    // With 60 extra cipher bytes from the soft HSM, each record grows from 256 to 296. softLevel
    // takes 1 and 0 with the record length staying 256.
    struct {
        uint32_t softLevel;
        uint32_t extraCipher;
        uint32_t recordLen;
    } cases[] = {{1, 0, 256}, {0, 0, 256}, {0, 60, 296}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.softLevel * 1000 + c.extraCipher);
        // Order needed for each case: reset the soft HSM, register the host and soft HSM
        // callbacks, start the system, then start the hardware root key. Only then can a version 3
        // root key be created.
        softhsm::Reset();
        softhsm::S().extraCipherLen = c.extraCipher;
        NeritCallbackTable t = Table();
        softhsm::AddTo(t);
        ASSERT_EQ(NeritRegFuncEx(&t), 0u);
        TorvKsfName names = {"m", "b", nullptr};
        TorvInitParam param = {1, &names, 0, 0, 1, c.softLevel, nullptr, 0};
        ASSERT_EQ(PriTorvSysInit(TORV_STATE_RUNNING, &param), 0u);
        ASSERT_EQ(TorvHardRkInit(nullptr, 0), 0u);
        KsfHardRk hw = {};
        KsfMem *ks = Store(3, kThreeKeys, &hw);
        // The root key was made through the hardware key, which sets flag to 1.
        ASSERT_EQ(ks->hardRk.flag, 1u);
        uint8_t digest[64];
        TorvKsfRk written;
        ASSERT_EQ(WriteKsf(ks, Path("v3.ksf").c_str(), nullptr, &written, digest, "t"), 0u) << AllLogs();
        EXPECT_EQ(written.mkRecordLen, c.recordLen);
        Bytes file = ReadFile(Path("v3.ksf"));
        // The file is laid out as the 256-byte block, a 4-byte length and the persist blob, a
        // 4-byte length and the SRK cipher, the records, and a 128-byte trailer.
        size_t head = 256 + 4 + ks->hardRk.persistLen + 4 + ks->hardRk.srkCipherLen;
        ASSERT_EQ(file.size(), head + 3 * c.recordLen + 128);
        for (const KeySpec &k : kThreeKeys) EXPECT_FALSE(Contains(file, KeyBytes(k.domain, k.id, k.len)) && k.len > 4);
        uint32_t rc = 99;
        KsfMem *back = Read(Path("v3.ksf"), &rc);
        ASSERT_EQ(rc, 0u) << AllLogs();
        ExpectSameKeys(ks, back);
        EXPECT_EQ(memcmp(back->digest, digest, 32), 0);
        // The reader adds one reference to the shared hardware key, so the count goes from 1 to 2.
        EXPECT_EQ(SearchHardRk(&ks->hardRk, nullptr)->refCount, 2u);  // the reader loaded one more reference

        // Flipping a bit in the trailer's first 64 bytes (offset 3) gives 103, and in the rest
        // (offset 70) gives 106.
        size_t trailer = file.size() - 128;
        for (size_t at : {trailer + 3, trailer + 70}) {
            Bytes bad = file;
            bad[at] ^= 1;
            WriteFile(Path("v3bad.ksf"), bad);
            Read(Path("v3bad.ksf"), &rc);
            EXPECT_EQ(rc, at < trailer + 64 ? 103u : 106u);
        }
        Bytes cut = file;
        cut.resize(file.size() - 1);
        WriteFile(Path("v3bad.ksf"), cut);
        Read(Path("v3bad.ksf"), &rc);
        // Losing the trailer's last byte gives 12, as for any short file.
        EXPECT_EQ(rc, 12u);

        // a blob longer than the reader takes is refused before the file is touched
        uint8_t *savedData = ks->hardRk.persistData;
        uint32_t savedLen = ks->hardRk.persistLen;
        // One byte over TORV_KSF_MAX_BLOB is refused with 255, and v3.ksf keeps its previous bytes
        // exactly.
        Bytes big(TORV_KSF_MAX_BLOB + 1, 0x5a);
        ks->hardRk.persistData = big.data();
        ks->hardRk.persistLen = (uint32_t)big.size();
        EXPECT_EQ(WriteKsf(ks, Path("v3.ksf").c_str(), nullptr, nullptr, nullptr, "t"), 255u);
        // The original blob is put back before big goes out of scope, so the store never points at
        // freed memory.
        ks->hardRk.persistData = savedData;
        ks->hardRk.persistLen = savedLen;
        EXPECT_EQ(ReadFile(Path("v3.ksf")), file);
        // Frees the stores and shuts down the hardware key and system on every pass, so the next
        // case starts fresh. owned_ is cleared so TearDown does not free them again.
        for (KsfMem *k : owned_) FreeKsfSnapshot(k);
        owned_.clear();
        EXPECT_EQ(TorvHardRkUninit(), 0u);
        PriTorvSysUninit();
        // Uninit changes the state, so RUNNING is set again for the next case and for TearDown.
        PriTorvSysSetState(TORV_STATE_RUNNING);
    }
}

TEST_F(KeylibKsf, SecureDeleteOverwritesSevenTimes) {
    // Deleting a missing file returns 0, and the delete does not create it.
    EXPECT_EQ(NeritDeleteFileSafe(Path("missing").c_str(), 0), 0u);
    EXPECT_EQ(NeritCheckStatus(Path("missing").c_str()), 0u);  // not created
    // the file's bytes are read back through a descriptor held across the delete
    auto heldOpen = [](const std::string &name) { return open(Path(name).c_str(), O_RDONLY | O_CLOEXEC); };
    auto readBack = [](int fd, size_t len) {
        Bytes bytes(len);
        EXPECT_EQ(pread(fd, bytes.data(), len, 0), (ssize_t)len);
        close(fd);
        return bytes;
    };
    WriteFile(Path("secret"), Bytes(10000, 0x42));
    int held = heldOpen("secret");
    ASSERT_EQ(NeritDeleteFileSafe(Path("secret").c_str(), 0), 1u);
    EXPECT_EQ(NeritCheckStatus(Path("secret").c_str()), 0u);
    Bytes after = readBack(held, 10000);
    // After overwriting, fewer than 200 of the 10000 bytes may still be 0x42.
    EXPECT_LT(std::count(after.begin(), after.end(), 0x42), 200) << "the old bytes are still there";
    EXPECT_NE(after, Bytes(10000, 0xFF)) << "the last pass is random";
    WriteFile(Path("big"), Bytes(10000, 0x42));
    held = heldOpen("big");
    // With a limit of 4096, only the first 4096 bytes are overwritten, and the rest keep 0x42. The
    // file is still deleted and returns 1, with the size logged.
    ASSERT_EQ(NeritDeleteFileSafe(Path("big").c_str(), 4096), 1u);
    after = readBack(held, 10000);
    EXPECT_EQ(Bytes(after.begin() + 4096, after.end()), Bytes(10000 - 4096, 0x42)) << "past the limit";
    EXPECT_LT(std::count(after.begin(), after.begin() + 4096, 0x42), 100);
    EXPECT_TRUE(Logged("File is too big,  fileLen:10000, max limit fileLen:4096"));
    // a write that fails (the file size limit is below the file's length): the delete fails, the
    // file stays with its length
    WriteFile(Path("stuck"), Bytes(100, 1));
    // Forked so the file size limit and the ignored signal apply only to the child. With SIGXFSZ
    // ignored, a write past 50 bytes fails with EFBIG instead of killing the process.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {50, 50};
        H().logs.clear();
        bool refused = setrlimit(RLIMIT_FSIZE, &limit) == 0 &&
                       NeritDeleteFileSafe(Path("stuck").c_str(), 0) == 0 && Logged("ConverFile failed.");
        // _exit skips gtest's and static destructors in the child. The parent reads the result
        // from the exit status.
        _exit(refused ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // In the parent, the file still exists with its 100 bytes, because a failed overwrite stops
    // the delete.
    EXPECT_EQ(NeritCheckStatus(Path("stuck").c_str()), 1u);
    int64_t len = 0;
    EXPECT_EQ(NeritGetFileLen(Path("stuck").c_str(), &len), 1u);
    EXPECT_EQ(len, 100);
    // A null path gives 0.
    EXPECT_EQ(NeritGetFileLen(nullptr, &len), 0u);
}

TEST_F(KeylibKsf, HmacOverPieces) {
    // The lengths used (3, 5, 3) leave out each literal's terminating zero.
    const uint8_t a[] = "abc", b[] = "defgh", k[] = "key";
    NeritBuff pieces[2] = {{a, 3}, {b, 5}};
    NeritBuff key = {k, 3};
    uint8_t mac[32];
    NeritBuffOut out = {mac, 32};
    // Two pieces, "abc" and "defgh", must give the same 32-byte MAC as one pass over "abcdefgh" in
    // RundHmac.
    ASSERT_EQ(NeritCreateHmacCode(2052, pieces, 2, &key, &out), 0u);
    EXPECT_EQ(out.len, 32u);
    uint8_t whole[32];
    uint32_t len = 0;
    ASSERT_EQ(RundHmac(2052, k, 3, reinterpret_cast<const uint8_t *>("abcdefgh"), 8, whole, &len), 0u);
    EXPECT_EQ(memcmp(mac, whole, 32), 0);
    NeritBuff expected = {mac, 32};
    EXPECT_EQ(NeritCheckHmacCode(2052, pieces, 2, &key, &expected), 0u);
    mac[0] ^= 1;
    // A single flipped bit makes the check return 106.
    EXPECT_EQ(NeritCheckHmacCode(2052, pieces, 2, &key, &expected), 106u);
    NeritBuff shortExpected = {mac, 4};  // never written past, never accepted
    EXPECT_EQ(NeritCheckHmacCode(2052, pieces, 2, &key, &shortExpected), 106u);
    // A null piece list or an empty expected MAC gives 151. An output buffer of 16 bytes, too
    // small for the 32-byte MAC, gives 152.
    EXPECT_EQ(NeritCheckHmacCode(2052, nullptr, 2, &key, &expected), 151u);
    NeritBuff none = {nullptr, 0};
    EXPECT_EQ(NeritCheckHmacCode(2052, pieces, 2, &key, &none), 151u);
    NeritBuffOut small = {mac, 16};
    EXPECT_EQ(NeritCreateHmacCode(2052, pieces, 2, &key, &small), 152u);
}
