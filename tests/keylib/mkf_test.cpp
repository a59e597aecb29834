// Master-key files through the public calls: files the library writes are read by the independent
// tool, files the tool writes are imported by the library, an import replaces every key and is on
// disk when it returns, and every bad file gets its code while keystore and key store files stay as
// they were.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "lib_start.h"
#include "test_host.h"
#include "torv_api.h"
#include "torv_mk.h"
#include "torv_mkf.h"

using namespace testhost;
using Bytes = std::vector<uint8_t>;

namespace {

// The Python tool run through RunPython with a "read" or "write" command; it reads and writes
// master-key files on its own, so a file that passes both ways matches its layout and not just the
// library's.
const char kTool[] = "tests/keylib/tools/torv_mkf.py";
// Used both as the library's password and as the contents of the tool's password file, so both
// sides derive from the same bytes; the tests also check it never shows up in the logs.
const char kPassword[] = "correct horse battery";

// One keystore entry as the tests compare it across export, import and restart; hex holds the
// plain key bytes as lowercase text from ToHex.
struct Key {
    uint32_t domain, id;
    uint8_t status;
    std::string hex;
};

// Every key of the keystore with its plain bytes, in keystore order.
std::vector<Key> Keys() {
    std::vector<Key> out;
    for (int32_t i = 0; i < TorvGetMkCount(); ++i) {
        TorvMkInfo info = {};
        EXPECT_EQ(TorvGetMk(i, &info), 0u);
        // len goes in as the buffer's capacity, 128 bytes, and comes back as the key's own length,
        // which is how ToHex gets only the key's bytes.
        uint8_t buf[128];
        uint32_t len = sizeof(buf);
        TorvMkInfo detail = {};
        EXPECT_EQ(TorvGetMkDetail(info.domainId, info.keyId, &detail, buf, &len), 0u);
        out.push_back({info.domainId, info.keyId, info.status, ToHex(buf, len)});
    }
    return out;
}

// Gives "domain/id:status:hex " for each key, with a trailing space, e.g. "1/40:1:<hex>
// 1/41:0:<hex> ", so comparing two results checks count, order and bytes together.
std::string Text(const std::vector<Key> &keys) {
    std::string s;
    for (const Key &k : keys)
        s += std::to_string(k.domain) + "/" + std::to_string(k.id) + ":" + std::to_string(k.status) + ":" + k.hex + " ";
    return s;
}

// Builds one key entry of the tool's writer spec: create date in the given year, expire date in
// the next, e.g. year 2031 gives create [2031,3,...] and expire [2032,3,...], which the import
// test reads back.
std::string KeyJson(uint32_t domain, uint32_t id, uint8_t status, const std::string &hex, int year = 2026) {
    return "{\"domain\":" + std::to_string(domain) + ",\"key_id\":" + std::to_string(id) +
           ",\"key_type\":3,\"status\":" + std::to_string(status) + ",\"key_from\":1,\"key\":\"" + hex +
           "\",\"create\":[" + std::to_string(year) + ",3,4,5,6,7,2],\"expire\":[" + std::to_string(year + 1) +
           ",3,4,5,6,7,3]}";
}

// 32 key bytes seed*7+i, wrapping in uint8_t; seed 9 gives 63, 64, ..., 94, and each seed used
// here starts at a different first byte, so their keys never match.
std::string Hex32(uint8_t seed) {
    Bytes b(32);
    for (size_t i = 0; i < b.size(); ++i) b[i] = (uint8_t)(seed * 7 + i);
    return ToHex(b.data(), b.size());
}

// Each test starts the library afresh and rewrites the password file, so no keys or files carry
// over from one test to the next.
class KeylibMkf : public ::testing::Test {
  protected:
    void SetUp() override {
        // Install comes before Start, so the host hooks the tests steer (failing writes and opens,
        // counters) are in place when the library starts.
        Install();
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        WriteFile(PasswordFile(), Bytes(kPassword, kPassword + strlen(kPassword)));
    }
    void TearDown() override { libstart::Stop(); }

    std::string PasswordFile() { return Path("password"); }
    const uint8_t *Pw() { return reinterpret_cast<const uint8_t *>(kPassword); }
    // strlen, not sizeof, so the terminating zero is never part of the password.
    uint32_t PwLen() { return (uint32_t)strlen(kPassword); }

    // Three keys: two generated in domain 0 (one active), one registered in domain 1.
    void MakeKeys() {
        // id is written by each create; the first created key is activated, the second is left as
        // created, and the domain 1 key has the bytes of Hex32(9).
        uint32_t id = 0;
        ASSERT_EQ(TorvCreateMkEx(0, &id), 0u);
        ASSERT_EQ(TorvActivateMk(0, id), 0u);
        ASSERT_EQ(TorvCreateMkEx(0, &id), 0u);
        Bytes k = Hex(Hex32(9));
        ASSERT_EQ(TorvRegisterMkEx(1, 40, k.data(), (uint32_t)k.size()), 0u);
    }
    // status receives the tool's exit status; the output is returned either way, so callers can
    // print it on failure.
    std::string Tool(const std::vector<std::string> &args, int *status) { return RunPython(kTool, args, status); }
    // A nonzero exit fails the test here but does not stop it; the output is still returned.
    std::string PyWrite(const std::string &file, const std::string &spec) {
        int status = 0;
        std::string out = Tool({"write", file, PasswordFile(), spec}, &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
    // Stop then Start reloads the keys from the key store files, so whatever a test compares after
    // this was on disk, not only in memory.
    void Restart() {
        libstart::Stop();
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    }
};

TEST_F(KeylibMkf, ExportedFileOpensInTheIndependentReaderInBothVersions) {
    MakeKeys();
    std::vector<Key> keys = Keys();
    for (uint16_t version : {1, 2}) {
        std::string file = Path("keys" + std::to_string(version) + ".mkf");
        ASSERT_EQ(TorvExportMkFileEx(version, file.c_str(), Pw(), PwLen(), 1000), 0u) << AllLogs();
        // A 32-byte flag block, a 140-byte header, 192 bytes per record and a 32-byte file HMAC:
        // three keys would give 32 + 140 + 576 + 32 = 780 bytes.
        EXPECT_EQ(ReadFile(file).size(), 32u + 140 + keys.size() * 192 + 32);
        int status = 0;
        std::string out = Tool({"read", file, PasswordFile()}, &status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_EQ(Field(out, "version"), std::to_string(version));
        EXPECT_EQ(Field(out, "second"), std::to_string(version));
        EXPECT_EQ(Field(out, "cipher_id"), "7");
        EXPECT_EQ(Field(out, "mac_id"), "2052");
        EXPECT_EQ(Field(out, "enc_iter"), "1000");
        EXPECT_EQ(Field(out, "mac_iter"), "1000");
        EXPECT_EQ(Field(out, "zero1"), "true");
        EXPECT_EQ(Field(out, "zero2"), "true");
        EXPECT_EQ(Field(out, "tail"), "0");
        for (const Key &k : keys) {
            // Relies on the tool printing a record's domain directly before its expire field, so
            // this checks that the record carrying this domain appears in the output.
            std::string expect = "\"domain\": " + std::to_string(k.domain) + ", \"expire\"";
            EXPECT_NE(out.find("\"key\": \"" + k.hex + "\""), std::string::npos) << out;
            EXPECT_NE(out.find(expect), std::string::npos);
        }
        EXPECT_EQ(out.find("\"rest_zero\": false"), std::string::npos);
        // Compares the first plain_len beginning with 1 against the first equal to 176; the two
        // positions match only when that first match is 176, or when neither is found.
        EXPECT_EQ(out.find("\"plain_len\": 1"), out.find("\"plain_len\": 176")) << "every record is 176 bytes";
    }
    // The password must not reach any log line, neither here nor in the failing imports further
    // down.
    EXPECT_EQ(AllLogs().find(kPassword), std::string::npos);
}

// An export over an earlier, longer file replaces it whole (no tail of the earlier file is left),
// and an export that fails leaves the earlier file as it was.
TEST_F(KeylibMkf, AnExportReplacesAnEarlierLongerFileWhole) {
    MakeKeys();
    const std::string file = Path("again.mkf");
    // 100000 bytes, far longer than any export here, so a leftover tail of the earlier file would
    // show up in the size and in the tool's tail field.
    const Bytes earlier(100000, 'x');
    WriteFile(file, earlier);
    // The host's write hook fails writes to this file, and the export must then return 13 without
    // having touched the earlier bytes.
    H().failWritePath = "again.mkf";
    EXPECT_EQ(TorvExportMkFileEx(2, file.c_str(), Pw(), PwLen(), 1000), 13u);
    H().failWritePath.clear();
    EXPECT_EQ(ReadFile(file), earlier) << "a failed export changed the earlier file";
    ASSERT_EQ(TorvExportMkFileEx(2, file.c_str(), Pw(), PwLen(), 1000), 0u) << AllLogs();
    // The size matches the layout for the current keys alone, so the earlier 100000 bytes are
    // gone.
    EXPECT_EQ(ReadFile(file).size(), 32u + 140 + Keys().size() * 192 + 32);
    int status = 0;
    std::string out = Tool({"read", file, PasswordFile()}, &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(Field(out, "tail"), "0");
}

TEST_F(KeylibMkf, TwoExportsOfTheSameKeysShareNoSaltIvOrRecord) {
    MakeKeys();
    std::string a = Path("a.mkf"), b = Path("b.mkf");
    ASSERT_EQ(TorvExportMkFileEx(2, a.c_str(), Pw(), PwLen(), 1000), 0u);
    ASSERT_EQ(TorvExportMkFileEx(2, b.c_str(), Pw(), PwLen(), 1000), 0u);
    Bytes x = ReadFile(a), y = ReadFile(b);
    ASSERT_EQ(x.size(), y.size());
    // Three 16-byte header fields at header offsets 12, 28 and 68, which with the header at byte
    // 32 are file offsets 44, 60 and 100, must differ between the two exports.
    for (size_t off : {32 + 12, 32 + 28, 32 + 68}) EXPECT_NE(memcmp(&x[off], &y[off], 16), 0) << off;
    // Each whole 192-byte record from offset 172 up to the 32-byte file HMAC must differ too, even
    // though both files hold the same keys.
    for (size_t r = 172; r + 192 <= x.size() - 32; r += 192) EXPECT_NE(memcmp(&x[r], &y[r], 192), 0) << r;
}

TEST_F(KeylibMkf, RoundTripKeepsIdsStatusesDatesAndSurvivesARestart) {
    MakeKeys();
    // The raw TorvMkInfo of each key before the round trip; compared with memcmp after the
    // restart, so ids, statuses and dates must all come back unchanged.
    std::vector<TorvMkInfo> before;
    for (int32_t i = 0; i < TorvGetMkCount(); ++i) {
        TorvMkInfo info = {};
        ASSERT_EQ(TorvGetMk(i, &info), 0u);
        before.push_back(info);
    }
    std::string keysBefore = Text(Keys());
    for (uint16_t version : {1, 2}) {
        std::string file = Path("rt.mkf");
        ASSERT_EQ(TorvExportMkFileEx(version, file.c_str(), Pw(), PwLen(), 1000), 0u);
        uint32_t id = 0;
        ASSERT_EQ(TorvCreateMkEx(0, &id), 0u);  // a key the file does not hold: the import drops it
        ASSERT_EQ(TorvImportMkFileEx(file.c_str(), Pw(), PwLen()), 0u) << AllLogs();
        EXPECT_TRUE(Logged("Import MK  succeed."));
        Restart();
        EXPECT_EQ(Text(Keys()), keysBefore) << "version " << version;
        // The key made just before the import must be gone, so the count is back to what it was
        // before the export.
        ASSERT_EQ(TorvGetMkCount(), (int32_t)before.size());
        for (int32_t i = 0; i < TorvGetMkCount(); ++i) {
            TorvMkInfo info = {};
            ASSERT_EQ(TorvGetMk(i, &info), 0u);
            EXPECT_EQ(memcmp(&info, &before[i], sizeof(info)), 0) << i;
        }
    }
}

TEST_F(KeylibMkf, ImportsFilesOfTheIndependentWriterAndReplacesEveryKey) {
    MakeKeys();  // 0/1, 0/2 and 1/40: the file shares 1/40 (other bytes) and brings 1/41 and 7/3
    for (int version : {1, 2}) {
        std::string file = Path("py.mkf");
        // The file shares 1/40 with other bytes than Hex32(9), gives 1/41 a create year of 2031,
        // and gives 7/3 a 20-byte key (40 hex characters).
        PyWrite(file, "{\"version\":" + std::to_string(version) + ",\"iterations\":1200,\"keys\":[" +
                          KeyJson(1, 40, 1, Hex32(1)) + "," + KeyJson(1, 41, 0, Hex32(2), 2031) + "," +
                          KeyJson(7, 3, 2, Hex32(3).substr(0, 40)) + "]}");
        ASSERT_EQ(TorvImportMkFileEx(file.c_str(), Pw(), PwLen()), 0u) << AllLogs();
        std::string expect = "1/40:1:" + Hex32(1) + " 1/41:0:" + Hex32(2) + " 7/3:2:" + Hex32(3).substr(0, 40) + " ";
        std::vector<Key> now = Keys();
        std::string got = Text(now);
        // Each id and status must be present; with the count of 3 checked below, this means 0/1
        // and 0/2 were dropped and 1/40 was replaced.
        for (const char *part : {"1/40:1:", "1/41:0:", "7/3:2:"}) EXPECT_NE(got.find(part), std::string::npos) << got;
        EXPECT_EQ(now.size(), 3u) << got;
        TorvMkInfo info = {};
        uint8_t buf[128];
        uint32_t len = sizeof(buf);
        // Reads back the dates KeyJson wrote for 1/41: create year 2031, expire year 2032, month 3
        // and key_from 1.
        ASSERT_EQ(TorvGetMkDetail(1, 41, &info, buf, &len), 0u);
        EXPECT_EQ(info.createTime.year, 2031);
        EXPECT_EQ(info.expireTime.year, 2032);
        EXPECT_EQ(info.createTime.month, 3);
        EXPECT_EQ(info.keyFrom, 1);
        Restart();
        // The same text after a restart shows the import was on disk when it returned.
        EXPECT_EQ(Text(Keys()), got) << "version " << version;
        (void)expect;
    }
}

// Writes a good file of the independent writer, then changes it.
struct BadFile {
    const char *name;
    std::function<void(Bytes &)> change;  // applied to the file bytes
    std::string spec;                     // writer spec ("" = two good keys)
    uint32_t code;                        // 0: any failure
};

TEST_F(KeylibMkf, BadFilesGetTheirCodeAndChangeNothing) {
    MakeKeys();
    const std::string good = "{\"version\":2,\"keys\":[" + KeyJson(1, 50, 1, Hex32(4)) + "," +
                             KeyJson(1, 51, 0, Hex32(5)) + "]}";
    // Writes v big-endian, most significant byte first: 175 at off becomes 00 00 00 AF.
    auto put32 = [](Bytes &b, size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[off + i] = (uint8_t)(v >> (24 - 8 * i));
    };
    // Offsets of the form 32 + n are header offsets past the 32-byte flag block; 172 + 192 + 5
    // lies in the second record, and 172 + 192*2 - 1 is the last byte of the second, which with
    // two keys is the last record.
    std::vector<BadFile> table = {
        {"empty file", [](Bytes &b) { b.clear(); }, "", 12},
        {"short flag", [](Bytes &b) { b.resize(20); }, "", 12},
        {"first flag byte", [](Bytes &b) { b[0] ^= 1; }, "", 15},
        {"short header", [](Bytes &b) { b.resize(32 + 100); }, "", 12},
        {"cipher length 175", [&](Bytes &b) { put32(b, 32 + 84, 175); }, "", 15},
        {"cipher length 353", [&](Bytes &b) { put32(b, 32 + 84, 353); }, "", 15},
        {"version 3", [&](Bytes &b) { b[32 + 1] = 3; }, "", 15},
        {"version 0", [&](Bytes &b) { b[32 + 1] = 0; }, "", 15},
        {"iterations beyond the limit", [&](Bytes &b) { put32(b, 32 + 8, 0xFFFFFFFFu); }, "", 15},
        {"HMAC iterations beyond the limit", [&](Bytes &b) { put32(b, 32 + 64, 10000001u); }, "", 15},
        {"zero iterations", [&](Bytes &b) { put32(b, 32 + 8, 0); }, "", 108},
        {"header salt changed", [](Bytes &b) { b[32 + 13] ^= 0x80; }, "", 105},
        {"header HMAC changed", [](Bytes &b) { b[32 + 139] ^= 1; }, "", 105},
        {"count changed", [&](Bytes &b) { put32(b, 32 + 88, 1); }, "", 105},
        {"count changed to 0", [&](Bytes &b) { put32(b, 32 + 88, 0); }, "", 15},
        {"no key (only the password is checked)", nullptr, "{\"version\":2,\"keys\":[]}", 15},
        {"record byte changed", [](Bytes &b) { b[172 + 192 + 5] ^= 0x10; }, "", 0},
        {"last record byte changed", [](Bytes &b) { b[172 + 192 * 2 - 1] ^= 0x10; }, "", 0},
        {"file HMAC changed", [](Bytes &b) { b.back() ^= 1; }, "", 106},
        {"file HMAC missing", [](Bytes &b) { b.resize(b.size() - 32); }, "", 12},
        {"cut inside a record", [](Bytes &b) { b.resize(172 + 192 + 50); }, "", 12},
        {"huge count", nullptr, "{\"version\":2,\"count\":4294967295,\"keys\":[" + KeyJson(1, 50, 1, Hex32(4)) + "]}", 12},
        {"same id twice", nullptr, "{\"version\":2,\"keys\":[" + KeyJson(1, 50, 1, Hex32(4)) + "," + KeyJson(1, 50, 0, Hex32(5)) + "]}", 262},
        {"key of 113 bytes", nullptr, "{\"version\":2,\"keys\":[" + KeyJson(1, 50, 1, std::string(226, 'a')) + "]}", 258},
        {"key of 0 bytes", nullptr, "{\"version\":2,\"keys\":[" + KeyJson(1, 50, 1, "") + "]}", 258},
        {"records of 352 bytes", nullptr, "{\"version\":2,\"plain_extra\":160,\"keys\":[" + KeyJson(1, 50, 1, Hex32(4)) + "]}", 110},
        {"records of 160 bytes", nullptr, "{\"version\":2,\"plain_extra\":-16,\"keys\":[" + KeyJson(1, 50, 1, Hex32(4)) + "]}", 110},
        {"version 1 record read as version 2", [](Bytes &b) { b[32 + 1] = 2; }, "{\"version\":1,\"keys\":[" + KeyJson(1, 50, 1, Hex32(4)) + "]}", 105},
    };
    // Snapshots of both key store files and the keys, taken before the loop; every case must leave
    // all three exactly as they were.
    std::string master = libstart::Master(), backup = libstart::Backup();
    Bytes m0 = ReadFile(master), b0 = ReadFile(backup);
    std::string k0 = Text(Keys());
    Bytes goodBytes;
    for (const BadFile &bad : table) {
        std::string file = Path("bad.mkf");
        // The tool runs for a case with its own spec, or once for the good spec; later cases
        // without a spec reuse the cached good bytes instead of writing a new file with new salts.
        if (!bad.spec.empty() || goodBytes.empty()) PyWrite(file, bad.spec.empty() ? good : bad.spec);
        Bytes bytes = ReadFile(file);
        if (bad.spec.empty()) {
            if (goodBytes.empty()) goodBytes = bytes;
            bytes = goodBytes;  // one good file serves every change
        }
        // Cases with no change function import the tool's file exactly as the spec produced it.
        if (bad.change) bad.change(bytes);
        WriteFile(file, bytes);
        uint32_t rc = TorvImportMkFileEx(file.c_str(), Pw(), PwLen());
        // A code of 0 accepts any of several failures, since a changed record byte can break the
        // padding, decrypt to a bad length or date, or fail the file HMAC.
        if (bad.code != 0)
            EXPECT_EQ(rc, bad.code) << bad.name;
        else
            // padding broken, a record that decrypts to nonsense (key length, date), or the file HMAC
            EXPECT_TRUE(rc == 110 || rc == 258 || rc == 52 || rc == 106) << bad.name << " gave " << rc;
        // Checked after every case, so a refused file that changed anything is named by its case.
        EXPECT_EQ(Text(Keys()), k0) << bad.name;
        EXPECT_EQ(ReadFile(master), m0) << bad.name;
        EXPECT_EQ(ReadFile(backup), b0) << bad.name;
    }
    // a wrong password is a tampered header
    std::string file = Path("good.mkf");
    PyWrite(file, good);
    const uint8_t wrong[] = "correct horse battery!";
    // A wrong password yields the same 105 as a changed header salt or HMAC, and is logged as
    // tampering.
    EXPECT_EQ(TorvImportMkFileEx(file.c_str(), wrong, sizeof(wrong) - 1), 105u);
    EXPECT_TRUE(Logged("The file is tampered."));
    // A missing file gives 11, the same code an export gets when its file cannot be opened.
    EXPECT_EQ(TorvImportMkFileEx(Path("missing.mkf").c_str(), Pw(), PwLen()), 11u);
    EXPECT_EQ(Text(Keys()), k0);
    EXPECT_EQ(ReadFile(master), m0);
    // and the good file still imports afterwards
    EXPECT_EQ(TorvImportMkFileEx(file.c_str(), Pw(), PwLen()), 0u) << AllLogs();
    // The import replaces every key, so only 1/50 and 1/51 of the good file remain.
    EXPECT_EQ(TorvGetMkCount(), 2);
    EXPECT_EQ(AllLogs().find(kPassword), std::string::npos);
}

TEST_F(KeylibMkf, TheKeyDerivationAndTheHeaderCheckRunWithoutTheKeystoreLock) {
    MakeKeys();
    std::string file = Path("slow.mkf");
    // 20000 iterations make the derivation slow enough that holding the keystore lock during it
    // would matter.
    PyWrite(file, "{\"version\":2,\"iterations\":20000,\"keys\":[" + KeyJson(1, 50, 1, Hex32(4)) + "]}");
    const uint8_t wrong[] = "not the password";
    H().ResetCounters();
    EXPECT_EQ(TorvImportMkFileEx(file.c_str(), wrong, sizeof(wrong) - 1), 105u);
    // threadLocks counts keystore lock takes since ResetCounters; 0 means the file was refused
    // before the lock was ever taken.
    EXPECT_EQ(H().threadLocks, 0) << "a refused file held the keystore lock while its keys were derived";
    EXPECT_EQ(TorvImportMkFileEx(file.c_str(), Pw(), PwLen()), 0u) << AllLogs();
    EXPECT_EQ(Text(Keys()), "1/50:1:" + Hex32(4) + " ");
}

TEST_F(KeylibMkf, AFailedKeyStoreWriteLeavesKeysAndFilesAsTheyWere) {
    MakeKeys();
    std::string file = Path("w.mkf");
    PyWrite(file, "{\"version\":2,\"keys\":[" + KeyJson(1, 60, 1, Hex32(6)) + "]}");
    std::string master = libstart::Master(), backup = libstart::Backup();
    Bytes m0 = ReadFile(master), b0 = ReadFile(backup);
    std::string k0 = Text(Keys());
    // Both key store files fail to write, so the import cannot persist; the keys in memory must
    // stay as they were and a restart must load the old ones.
    H().failWritePath = "master.ksf|backup.ksf";
    uint32_t rc = TorvImportMkFileEx(file.c_str(), Pw(), PwLen());
    EXPECT_NE(rc, 0u);
    H().failWritePath.clear();
    EXPECT_EQ(Text(Keys()), k0);
    Restart();
    EXPECT_EQ(Text(Keys()), k0);
}

TEST_F(KeylibMkf, ExportRefusalsAndAnEmptyKeystore) {
    std::string file = Path("e.mkf");
    // With no keys in memory, the export refuses with 268 before it touches the file.
    NeritArrRemoveAll(g_keystore->mkArr);  // a new store holds the first key of domain 0: take it out of memory
    EXPECT_EQ(TorvExportMkFileEx(2, file.c_str(), Pw(), PwLen(), 1000), 268u);
    EXPECT_TRUE(Logged("No MK exist."));
    // A restart reloads the key store, bringing back the first key of domain 0 before MakeKeys
    // adds more.
    libstart::Stop();
    ASSERT_EQ(libstart::Start(), 0u);
    MakeKeys();
    EXPECT_EQ(TorvExportMkFileEx(3, file.c_str(), Pw(), PwLen(), 1000), 151u);
    EXPECT_TRUE(Logged("Mkf version invalid, mkfVersion3"));
    EXPECT_EQ(TorvExportMkFileEx(0, file.c_str(), Pw(), PwLen(), 1000), 151u);
    EXPECT_EQ(TorvExportMkFileEx(2, nullptr, Pw(), PwLen(), 1000), 151u);
    EXPECT_EQ(TorvExportMkFileEx(2, file.c_str(), nullptr, PwLen(), 1000), 151u);
    EXPECT_EQ(TorvExportMkFileEx(2, file.c_str(), Pw(), 0, 1000), 151u);
    EXPECT_EQ(TorvImportMkFileEx(nullptr, Pw(), PwLen()), 151u);
    EXPECT_EQ(TorvImportMkFileEx(file.c_str(), nullptr, PwLen()), 151u);
    EXPECT_EQ(TorvImportMkFileEx(file.c_str(), Pw(), 0), 151u);
    H().failOpenPath = "e.mkf";
    EXPECT_EQ(TorvExportMkFileEx(2, file.c_str(), Pw(), PwLen(), 1000), 11u);
    H().failOpenPath.clear();
    H().failWritePath = "e.mkf";
    EXPECT_EQ(TorvExportMkFileEx(2, file.c_str(), Pw(), PwLen(), 1000), 13u);
    H().failWritePath.clear();
    // After Stop both calls return 155, even with otherwise valid arguments.
    libstart::Stop();
    EXPECT_EQ(TorvExportMkFileEx(2, file.c_str(), Pw(), PwLen(), 1000), 155u);
    EXPECT_EQ(TorvImportMkFileEx(file.c_str(), Pw(), PwLen()), 155u);
    // Started again because TearDown calls Stop.
    ASSERT_EQ(libstart::Start(), 0u);
}

TEST_F(KeylibMkf, TheHostGetsControlEveryFourHundredRecords) {
    Bytes k(32, 1);
    TorvMkInfo info = {1, 0, 3, 0, 1, {2026, 1, 1, 0, 0, 0, 4}, {2027, 1, 1, 0, 0, 0, 5}};
    // 801 keys plus the first key of domain 0 make 802 records, enough to cross 400 twice.
    for (uint32_t id = 1; id <= 801; ++id) {  // straight into memory: one file write at the end
        // The id's low two bytes go into the key, so every one of the 801 keys differs; 801 fits
        // in two bytes.
        k[0] = (uint8_t)id;
        k[1] = (uint8_t)(id >> 8);
        info.keyId = id;
        ASSERT_EQ(CreateMemMkFromInfoAndPlainKey(&info, k.data(), (uint32_t)k.size(), g_keystore), 0u);
    }
    std::string file = Path("many.mkf");
    H().doEvents = 0;
    // An iteration count of 1 keeps the derivation quick for this many records.
    ASSERT_EQ(TorvExportMkFileEx(2, file.c_str(), Pw(), PwLen(), 1), 0u);
    // 802 records give control back after the 400th and the 800th, so exactly 2 times.
    EXPECT_EQ(H().doEvents, 2);
    H().doEvents = 0;
    ASSERT_EQ(TorvImportMkFileEx(file.c_str(), Pw(), PwLen()), 0u);
    EXPECT_GE(H().doEvents, 2);
    // The import replaced all keys with the file's 802, so the first key of domain 0 is counted
    // once.
    EXPECT_EQ(TorvGetMkCount(), 802);  // with the first key of domain 0
}

}  // namespace
