// The key library adapter over the real library: start with the product's key store files, the
// root-key component from ost.conf, the private domain and the working domain, string
// encryption to hexadecimal text, and the file HMAC. Every case runs in its own process (the
// library and the adapter keep process-wide state); the product folders are the sandbox's.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "zavuzovom/GILPFunc.h"
#include "zavuzovom/TorvGate.h"
#include "TestSupport.h"
#include "UnderFault.h"
#include "adapter_fixture.h"
#include "torv_api.h"

using testsupport::ModeOf;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

namespace {

// Product paths of the master store, its backup, the third backup and the process lock.
// FirstStartMakesTheStoreAndItsBackup expects the first, second and fourth to exist after a start,
// and the third backup never to appear.
const char kMaster[] = "/opt/Velmora/torv_store.txt";
const char kBackup[] = "/opt/Velmora/torv_store_bak.txt";
const char kThird[] = "/opt/Velmora/torv_config_bak.txt";
const char kLock[] = "/opt/Velmora/torv_store.lock";
// kDefaultComponent is the component a store is opened under when ost.conf names none, as
// NoComponentMeansTheLibraryDefault reads back. kComponent is a well-formed 64-digit value that
// plays the administrator's component.
const char kDefaultComponent[] = "3e59f2431f72f1de447c934f1e9410b98ab9df0f11ae87531a1dd4ebc0fcb168";
const char kComponent[] = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Runs the Python store reader with the path and a component. Its exit status goes to *status, and
// its standard output is parsed as JSON.
Json::Value ReadStore(const std::string& path, const std::string& component, int* status)
{
    std::string out = adaptertest::RunPython("tests/keylib/tools/torv_ksf.py", {"read", path, component}, status);
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(out);
    // On unparsable output the result is a null Json::Value, so a caller's store["keys"].size() is
    // 0 and the count checks fail instead of the test crashing.
    if (!Json::parseFromStream(builder, in, &value, &errors)) {
        value = Json::Value();  // the reader refused the file (and said why on its error output)
    }
    return value;
}

// The domain field of a hexadecimal cipher text (bytes 8 to 11 of its header, big-endian).
unsigned DomainOf(const std::string& hex)
{
    // Two hex digits per byte, so header bytes 8 to 11 start at digit 16 and span 8 digits. For
    // example, "00000002" there gives domain 2.
    return static_cast<unsigned>(std::stoul(hex.substr(16, 8), nullptr, 16));
}

// Uses EXPECT, not ASSERT, so a refused encryption is recorded with the plain length and the
// caller goes on with whatever out holds.
std::string Encrypt(const std::string& plain)
{
    std::string out;
    EXPECT_EQ(EncryptStrTorv(plain, out), 0) << plain.size();
    return out;
}

// The text with its HMAC flag set to 0, its HMAC text (the last 76 bytes) dropped and a digit of
// its IV (header bytes 40 to 55) changed: a text the library alone decrypts, to other bytes.
std::string StripHmac(const std::string& hex)
{
    // The 76 HMAC bytes are the last 152 digits, cut off here.
    std::string t = hex.substr(0, hex.size() - 2 * 76);
    // Digits 8 to 15 are header bytes 4 to 7, the HMAC flag field, written as zero.
    t.replace(2 * 4, 8, "00000000");
    // Digit 81 is the low digit of byte 40, the first IV byte. Toggling it between '0' and '1'
    // changes that byte.
    t[2 * 40 + 1] = t[2 * 40 + 1] == '0' ? '1' : '0';
    return t;
}

// Every case starts from the product folders PrepareProduct sets up. Start is the common
// successful start, with the adapter log printed if it fails.
class GilpFuncTest : public ::testing::Test {
protected:
    void SetUp() override { adaptertest::PrepareProduct(); }
    void Start()
    {
        ASSERT_EQ(InitializeTorv(1), 0) << adaptertest::LogText();
    }
};

TEST_F(GilpFuncTest, FirstStartMakesTheStoreAndItsBackup)
{
    adaptertest::WriteOstConf(std::string("PORT=8088\nTORV_RK_COMPONENT=") + kComponent + "\n");
    // The umask is cleared around the start, so the 0600 checked below is the mode the adapter
    // itself sets, not one narrowed by the process umask.
    mode_t old = umask(0);
    Start();
    umask(old);
    for (const char* path : {kMaster, kBackup, kLock}) {
        ASSERT_TRUE(testsupport::Exists(path)) << path;
        EXPECT_EQ(ModeOf(path) & 07777, 0600u) << path;
    }
    EXPECT_FALSE(testsupport::Exists(kThird)) << "the third backup is never enabled";
    for (const char* path : {kMaster, kBackup}) {
        int status = -1;
        Json::Value store = ReadStore(path, kComponent, &status);
        EXPECT_EQ(status, 0) << store.toStyledString();
        // A new store holds exactly one key: domain 0, status 1.
        ASSERT_EQ(store["keys"].size(), 1u) << path;
        EXPECT_EQ(store["keys"][0]["domain"].asUInt(), 0u);
        EXPECT_EQ(store["keys"][0]["status"].asUInt(), 1u);
        // Bound to the component: the default one does not open it.
        ReadStore(path, kDefaultComponent, &status);
        EXPECT_NE(status, 0);
    }
    // Domain 2 holds no key yet: texts are made in domain 0.
    EXPECT_EQ(DomainOf(Encrypt("x")), 0u);
}

// A symbolic link planted at a key store file or the process lock file is never followed: the file
// it points to keeps its bytes and the refusal leaves an ERR record. A store file that is there but
// cannot be opened is a damaged store, not a missing one: with no readable copy beside it the start
// fails and no new store is written over it (the link may lead to the only copy of the keys).
TEST_F(GilpFuncTest, LinksAtTheStoreFilesAreNotFollowed)
{
    // Each case plants a link at one file. record is the exact ERR text that refusal must leave.
    struct Case {
        const char* file;
        std::string record;
    } cases[] = {
        {kMaster, std::string("Key library file ") + kMaster + " is a symbolic link, not opened."},
        {kBackup, std::string("Key library file ") + kBackup + " is a symbolic link, not opened."},
        {kLock, std::string("Open process lock file ") + kLock + " failed, errno 40."},
    };
    TempDir outside;
    const std::string victim = outside.File("victim");
    // Each round removes all three files first, so only the one link under test exists and the
    // start reaches it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        for (const char* path : {kMaster, kBackup, kLock}) unlink(path);
        // The victim is rewritten each round, so a write through an earlier link cannot go unseen.
        WriteText(victim, "not a key store");
        ASSERT_EQ(symlink(victim.c_str(), c.file), 0);
        adaptertest::ClearLog();
        // The start must fail rather than build a new store over the link.
        EXPECT_NE(InitializeTorv(1), 0) << adaptertest::LogText();
        EXPECT_EQ(ReadText(victim), "not a key store");
        EXPECT_GE(adaptertest::CountRecords("ERR", c.record), 1) << adaptertest::LogText();
        struct stat st;
        // lstat looks at the link itself; if it is still a link, nothing replaced it.
        ASSERT_EQ(lstat(c.file, &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "written over";
        (void)FinalizeTorv();
    }
}

TEST_F(GilpFuncTest, NoComponentMeansTheLibraryDefault)
{
    // No ost.conf component was written, so the store made here opens under kDefaultComponent.
    Start();
    int status = -1;
    Json::Value store = ReadStore(kMaster, kDefaultComponent, &status);
    EXPECT_EQ(status, 0) << store.toStyledString();
}

TEST_F(GilpFuncTest, MalformedComponentFailsTheStart)
{
    // The four malformed values are 62 digits, 66 digits, 64 characters ending in "zz", and 64
    // characters beginning "0x". Each fails on its length or on a non-hex character.
    const std::vector<std::string> values = {
        std::string(kComponent).substr(0, 62),
        std::string(kComponent) + "00",
        std::string(kComponent).substr(0, 62) + "zz",
        "0x" + std::string(kComponent).substr(2),
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        adaptertest::ClearLog();
        adaptertest::WriteOstConf("TORV_RK_COMPONENT=" + value + "\n");
        // Each must fail the start with -1, log one ERR for the value and one for the failed
        // start, and make no store.
        EXPECT_EQ(InitializeTorv(1), -1);
        EXPECT_EQ(adaptertest::CountRecords("ERR", "TORV_RK_COMPONENT in ost.conf is not 64 hexadecimal digits."), 1)
            << adaptertest::LogText();
        EXPECT_EQ(adaptertest::CountRecords("ERR", "TORV initialize failed."), 1);
        EXPECT_FALSE(testsupport::Exists(kMaster)) << "no store is made under a fall-back";
        EXPECT_EQ(adaptertest::LogText().find(value), std::string::npos) << "the value is never logged";
    }
    // Upper-case digits are a well-formed value.
    std::string upper = kComponent;
    // An upper-cased copy of kComponent. The store made under it opens with the lower-case
    // kComponent, so letter case does not change the key.
    for (char& c : upper) c = static_cast<char>(toupper(c));
    adaptertest::WriteOstConf("TORV_RK_COMPONENT=" + upper + "\n");
    Start();
    int status = -1;
    ReadStore(kMaster, kComponent, &status);
    EXPECT_EQ(status, 0);
}

// An ost.conf whose read fails gives no component: the start fails rather than make or open a
// store under the default, and the next start reads the administrator's component.
TEST_F(GilpFuncTest, UnreadableComponentFailsTheStart)
{
    // The case needs the fault injector and is skipped where it is absent.
    if (testsupport::FaultsLibrary() == nullptr) {
        GTEST_SKIP() << "the fault injector is part of the normal build only";
    }
    // The rest of the case runs with the read fault on ost.conf described by this OneFault.
    RUN_CASE_UNDER_FAULT((testsupport::OneFault{"read", 1, "EIO", "ost.conf"}));

    adaptertest::WriteOstConf(std::string("TORV_RK_COMPONENT=") + kComponent + "\n");
    EXPECT_EQ(InitializeTorv(1), -1);
    EXPECT_EQ(adaptertest::CountRecords("ERR", "TORV_RK_COMPONENT could not be read from ost.conf: the key library "
                                               "does not start."),
              1)
        << adaptertest::LogText();
    EXPECT_FALSE(testsupport::Exists(kMaster)) << "no store is made under the default";
    // This later start succeeds, and its store opens under kComponent. The failed read therefore
    // left no store made under the default.
    Start();
    int status = -1;
    ReadStore(kMaster, kComponent, &status);
    EXPECT_EQ(status, 0);
}

TEST_F(GilpFuncTest, StoreOfAnotherComponentIsNotOpened)
{
    adaptertest::WriteOstConf(std::string("TORV_RK_COMPONENT=") + kComponent + "\n");
    // The store is made in a child process, so this process holds no started library and its own
    // InitializeTorv really opens the file.
    ASSERT_EQ(testsupport::RunInChild([] { return InitializeTorv(1) == 0 ? 0 : 1; }, 60), 0);
    std::string before = ReadText(kMaster);
    adaptertest::WriteOstConf(std::string("TORV_RK_COMPONENT=") + kDefaultComponent + "\n");
    // Under a different component the start fails with -1 and the store's bytes stay identical.
    EXPECT_EQ(InitializeTorv(1), -1);
    EXPECT_EQ(ReadText(kMaster), before) << "the store is left alone";
}

TEST_F(GilpFuncTest, SecondStartReusesTheStoreAndCallsNothing)
{
    // The store is made in a child, so the start in this process is a second start over an
    // existing store.
    ASSERT_EQ(testsupport::RunInChild([] { return InitializeTorv(1) == 0 ? 0 : 1; }, 60), 0);
    std::string master = ReadText(kMaster);
    std::string backup = ReadText(kBackup);
    // Starting over the existing store rewrites neither file.
    Start();
    EXPECT_EQ(ReadText(kMaster), master);
    EXPECT_EQ(ReadText(kBackup), backup);
    adaptertest::ClearLog();
    // A repeated InitializeTorv on a started library returns 0 at once. The empty log shows it
    // made no library call.
    EXPECT_EQ(InitializeTorv(1), 0);
    EXPECT_TRUE(adaptertest::Messages().empty()) << "no library call: " << adaptertest::LogText();
    // Starting by file while already started is refused with -1 and one ERR record.
    EXPECT_EQ(InitTorvByFile(kMaster, kBackup, 1, kThird), -1);
    EXPECT_EQ(adaptertest::CountRecords("ERR", "The TORV has initialized, please release first."), 1);
}

TEST_F(GilpFuncTest, FinaliseAndStartByFile)
{
    // FinalizeTorv before any start returns 0.
    EXPECT_EQ(FinalizeTorv(), 0) << "nothing to finalise";
    TempDir dir;
    // The store lives in a temporary folder. The lock's name follows the master's, so m.txt gives
    // m.lock beside it.
    ASSERT_EQ(InitTorvByFile(dir.File("m.txt"), dir.File("b.txt"), 1, dir.File("t.txt")), 0) << adaptertest::LogText();
    EXPECT_TRUE(testsupport::Exists(dir.File("m.lock"))) << "the process lock sits beside the store";
    std::string text = Encrypt("hello");
    // After a finalisation and a fresh start over the same files, the earlier text still decrypts,
    // so its key was kept on disk.
    EXPECT_EQ(FinalizeTorv(), 0);
    ASSERT_EQ(InitTorvByFile(dir.File("m.txt"), dir.File("b.txt"), 1, dir.File("t.txt")), 0);
    std::string plain;
    EXPECT_EQ(DecryptStrTorv(text, plain), 0);
    EXPECT_EQ(plain, "hello");
    // ResetTorv and the WithReset variants keep decrypting old texts and round-tripping new ones.
    EXPECT_EQ(ResetTorv(), 0);
    EXPECT_EQ(DecryptStrTorvWithReset(text, plain), 0);
    EXPECT_EQ(plain, "hello");
    std::string again;
    EXPECT_EQ(EncryptStrTorvWithReset("hello", again), 0);
    EXPECT_EQ(DecryptStrTorv(again, plain), 0);
    EXPECT_EQ(plain, "hello");
}

TEST_F(GilpFuncTest, ResetKeepsThePrivateDomain)
{
    Start();
    // A reset is made before each registration. A largest id of 1 afterwards means both registered
    // keys (ids 0 and 1) survived the resets in domain 2.
    ASSERT_EQ(ResetTorv(), 0) << adaptertest::LogText();
    EXPECT_EQ(RegisterMk(std::string(32, 'K')), 0) << adaptertest::LogText();
    ASSERT_EQ(ResetTorv(), 0);
    EXPECT_EQ(RegisterExternalMk(std::string(40, 'E'), 90), 0) << adaptertest::LogText();
    uint32_t largest = 99;
    EXPECT_EQ(TorvGetMaxMkId(2, &largest), 0u);
    EXPECT_EQ(largest, 1u);
    std::string out;
    // The new text is made in domain 2 and decrypts across the reset that DecryptStrTorvWithReset
    // performs.
    EXPECT_EQ(DecryptStrTorvWithReset(Encrypt("in domain 2"), out), 0) << adaptertest::LogText();
    EXPECT_EQ(out, "in domain 2");
}

// A reset stops and starts the library again over the same store, under the same component.
TEST_F(GilpFuncTest, ResetKeepsTheComponent)
{
    // The component is set before the first start. Texts made before the reset decrypt after it,
    // and texts made after it decrypt too.
    adaptertest::WriteOstConf(std::string("TORV_RK_COMPONENT=") + kComponent + "\n");
    Start();
    std::string text = Encrypt("before the reset");
    std::string out;
    EXPECT_EQ(DecryptStrTorvWithReset(text, out), 0) << adaptertest::LogText();
    EXPECT_EQ(out, "before the reset");
    EXPECT_EQ(EncryptStrTorvWithReset("after", text), 0);
    EXPECT_EQ(DecryptStrTorv(text, out), 0);
    EXPECT_EQ(out, "after");
}

TEST_F(GilpFuncTest, EncryptedLengthsAndRoundTrips)
{
    Start();
    // The expected digits are 2 × (68 + padded length + 76). For 1 byte: 16 padded bytes, so 2 ×
    // 160 = 320 digits. For 16 bytes, a whole extra block is added: 32 padded bytes, so 352
    // digits. For 4096 bytes: 4112 padded bytes, so 8512 digits.
    struct CaseT {
        size_t plainLen;
        size_t digits;
    };
    // 68 header bytes, the padded cipher bytes, 76 bytes of HMAC text.
    const std::vector<CaseT> cases = {{1, 320}, {15, 320}, {16, 352}, {17, 352}, {255, 800}, {4096, 8512}};
    for (const CaseT& c : cases) {
        std::string plain;
        // Bytes run 1 to 255 and are never zero, because a zero byte ends the plain text, as the
        // last check shows.
        for (size_t i = 0; i < c.plainLen; ++i) plain += static_cast<char>(1 + (i * 37) % 255);  // bytes >= 0x80 too
        std::string text = Encrypt(plain);
        EXPECT_EQ(text.size(), c.digits) << c.plainLen;
        // The output uses lower-case digits only.
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
        std::string back;
        EXPECT_EQ(DecryptStrTorv(text, back), 0);
        EXPECT_EQ(back, plain);
    }
    // Fresh salt and IV every time; both decrypt.
    std::string a = Encrypt("127.0.0.11 dev tok ck");
    std::string b = Encrypt("127.0.0.11 dev tok ck");
    // The same plain text gives different cipher texts each time.
    EXPECT_NE(a, b);
    std::string back;
    EXPECT_EQ(DecryptStrTorv(b, back), 0);
    EXPECT_EQ(back, "127.0.0.11 dev tok ck");
    // Upper-case digits decrypt alike.
    std::string upper = a;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    EXPECT_EQ(DecryptStrTorv(upper, back), 0);
    EXPECT_EQ(back, "127.0.0.11 dev tok ck");
    // A zero byte ends the plain text.
    EXPECT_EQ(DecryptStrTorv(Encrypt(std::string("a\0b", 3)), back), 0);
    EXPECT_EQ(back, "a");
}

TEST_F(GilpFuncTest, EmptyTextDoesNotEncrypt)
{
    Start();
    // out starts as "stale" to show that a refusal clears it.
    std::string out = "stale";
    EXPECT_EQ(EncryptStrTorv("", out), -1);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(adaptertest::CountRecords("ERR", "inStr is empty."), 1);
}

TEST_F(GilpFuncTest, RejectedCipherTexts)
{
    Start();
    const std::string good = Encrypt("127.0.0.11 2102351 token cookie");
    // flip toggles one digit between '0' and '1' (any other digit becomes '0'), so exactly one
    // byte changes.
    auto flip = [&](size_t digit) {
        std::string t = good;
        t[digit] = t[digit] == '0' ? '1' : '0';
        return t;
    };
    struct CaseT {
        std::string name;
        std::string text;
        std::string record;  // the ERR message, or "" for none
    };
    // The last 64 digits are the last 32 bytes of the text.
    const size_t macStart = good.size() - 64;
    // flip(139) is the low digit of byte 69, inside the cipher bytes after the 68-byte header.
    // flip(23) is the low digit of byte 11, the last domain byte. "header only" keeps 120 digits,
    // 60 bytes. Empty and odd-length texts are refused with no ERR record.
    const std::vector<CaseT> cases = {
        {"empty", "", ""},
        {"odd length", good.substr(1), ""},
        {"non-hexadecimal pair", "zz" + good.substr(2), "Convert Hex str to str failed."},
        {"non-hexadecimal last digit", good.substr(0, good.size() - 1) + "g", "Convert Hex str to str failed."},
        {"flipped cipher digit", flip(68 * 2 + 3), "TORV decryption failed, ret = %d."},
        {"flipped MAC digit", flip(macStart + 5), "TORV decryption failed, ret = 106."},
        {"flipped domain digit", flip(2 * 8 + 7), "TORV decryption failed, ret = 356."},
        {"last byte removed", good.substr(0, good.size() - 2), "TORV decryption failed, ret = %d."},
        {"header only", good.substr(0, 120), "TORV decryption failed, ret = %d."},
        {"HMAC stripped and IV altered", StripHmac(good), "TORV decryption failed, ret = %d."},
    };
    for (const CaseT& c : cases) {
        SCOPED_TRACE(c.name);
        adaptertest::ClearLog();
        std::string out = "stale";
        // Every rejected text gives -1 and an emptied out.
        EXPECT_EQ(DecryptStrTorv(c.text, out), -1);
        EXPECT_TRUE(out.empty());
        std::vector<std::string> errors;
        for (const std::string& m : adaptertest::Messages()) {
            // Messages come as "LEVEL|text". Only ERR ones without '[' are kept, with the "ERR|"
            // prefix cut, so the comparisons below see only those plain records.
            if (m.rfind("ERR|", 0) == 0 && m.find("[") == std::string::npos) errors.push_back(m.substr(4));
        }
        if (c.record.empty()) {
            EXPECT_TRUE(errors.empty()) << adaptertest::LogText();
        } else if (c.record.find("%d") != std::string::npos) {
            ASSERT_EQ(errors.size(), 1u) << adaptertest::LogText();
            EXPECT_EQ(errors[0].rfind("TORV decryption failed, ret = ", 0), 0u) << errors[0];
        } else {
            EXPECT_EQ(errors, std::vector<std::string>{c.record}) << adaptertest::LogText();
        }
    }
}

TEST_F(GilpFuncTest, HexConversions)
{
    const unsigned char bytes[] = {0x00, 0x0a, 0xff};
    std::string hex = "stale";
    // StrToHex writes two lower-case digits per byte. Null input or zero length gives -1, an
    // emptied string and one ERR each, two in all.
    EXPECT_EQ(StrToHex(bytes, hex, 3), 0);
    EXPECT_EQ(hex, "000aff");
    EXPECT_EQ(StrToHex(nullptr, hex, 3), -1);
    EXPECT_TRUE(hex.empty());
    EXPECT_EQ(StrToHex(bytes, hex, 0), -1);
    EXPECT_EQ(adaptertest::CountRecords("ERR", "Convert str to Hex str failed, strIn is Null or inlen equal 0."), 2);

    struct CaseT {
        std::string text;
        unsigned bufferLen;
        int rc;
        std::vector<unsigned char> bytes;  // the buffer's first bytes afterwards
    };
    // Each buffer is pre-filled with 0xee, so untouched bytes show. A buffer of 2 for 3 bytes, an
    // odd-length text and an empty text write nothing. After "12zz34" the buffer reads 0x12, 0x00,
    // 0x00.
    const std::vector<CaseT> cases = {
        {"000aff", 3, 0, {0x00, 0x0a, 0xff}},
        {"000AfF", 4, 0, {0x00, 0x0a, 0xff, 0xee}},  // only the converted bytes are written
        {"000aff", 2, -1, {0xee, 0xee}},  // too small: nothing written
        {"000af", 3, -1, {0xee, 0xee, 0xee}},
        {"", 3, -1, {0xee}},
        {"12zz34", 3, -1, {0x12, 0x00, 0x00}},  // converted bytes before the bad pair stay
        {"1-", 1, -1, {0x00}},
    };
    adaptertest::ClearLog();
    for (const CaseT& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<unsigned char> buffer(8, 0xee);
        EXPECT_EQ(HexToStr(c.text, buffer.data(), c.bufferLen), c.rc);
        EXPECT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + c.bytes.size()), c.bytes);
    }
    // A null buffer is also refused.
    EXPECT_EQ(HexToStr("00", nullptr, 1), -1);
    // The log was cleared before the HexToStr cases, so this proves HexToStr logs nothing on
    // refusal.
    EXPECT_TRUE(adaptertest::Messages().empty()) << "refusals are silent";
}

TEST_F(GilpFuncTest, PrivateDomainMovesTheWorkingDomainForGood)
{
    Start();
    std::string before = Encrypt("made in domain 0");
    EXPECT_EQ(DomainOf(before), 0u);
    // Before any registration, domain 2 is reported as missing (0).
    EXPECT_EQ(CheckIfDomainExists(2), 0);
    const std::string mk(32, 'K');
    // The first registration logs that the id was looked up before registering, and that the key
    // went to domain 2.
    EXPECT_EQ(RegisterMk(mk), 0) << adaptertest::LogText();
    EXPECT_EQ(adaptertest::CountRecords("INFO", "This is the first time to get MK id before register."), 1);
    EXPECT_EQ(adaptertest::CountRecords("INFO", "TORV register external mk success, domain id is 2."), 1);
    uint32_t largest = 99;
    EXPECT_EQ(TorvGetMaxMkId(2, &largest), 0u);
    EXPECT_EQ(largest, 0u) << "the first registered key has id 0";
    // A second key of 48 bytes gets id 1. After that, domain 2 exists and new texts carry domain
    // 2.
    EXPECT_EQ(RegisterMk(std::string(48, 'L')), 0);
    EXPECT_EQ(TorvGetMaxMkId(2, &largest), 0u);
    EXPECT_EQ(largest, 1u);
    EXPECT_EQ(CheckIfDomainExists(2), 1);
    EXPECT_EQ(DomainOf(Encrypt("now domain 2")), 2u);
    adaptertest::ClearLog();
    std::string out;
    // The domain 0 text made before the registration now fails with ret 356.
    EXPECT_EQ(DecryptStrTorv(before, out), -1) << "a text decrypts only in its own domain";
    EXPECT_EQ(adaptertest::CountRecords("ERR", "TORV decryption failed, ret = 356."), 1) << adaptertest::LogText();
}

TEST_F(GilpFuncTest, StoreWithAPrivateKeyStartsInDomainTwo)
{
    // The text is written under the product folder so it outlives the child that makes it.
    std::string path = "/opt/Velmora/torv/early.txt";
    // The child starts, encrypts in domain 0, saves the text, then registers a private key and
    // exits. This process then starts over that store.
    ASSERT_EQ(testsupport::RunInChild(
                  [&] {
                      if (InitializeTorv(1) != 0) return 1;
                      std::string text;
                      if (EncryptStrTorv("early", text) != 0) return 2;
                      WriteText(path, text);
                      return RegisterMk(std::string(32, 'P')) == 0 ? 0 : 3;
                  },
                  60),
              0);
    Start();
    // Starting over a store that has a private key logs the switch once, encrypts in domain 2, and
    // no longer decrypts the early domain 0 text.
    EXPECT_EQ(adaptertest::CountRecords("INFO", "Now begin to use external MK."), 1);
    EXPECT_EQ(DomainOf(Encrypt("x")), 2u);
    std::string out;
    EXPECT_EQ(DecryptStrTorv(ReadText(path), out), -1);
}

TEST_F(GilpFuncTest, ExternalKeyBounds)
{
    Start();
    struct CaseT {
        size_t len;
        unsigned days;
        int rc;
        const char* record;
    };
    // Key lengths 32 to 112 and life days 30 to 3650 are accepted. 31 and 113 fail on length; 29
    // and 3651 fail on days.
    const std::vector<CaseT> cases = {
        {31, 180, -1, "MK len is too long"},
        {113, 180, -1, "MK len is too long"},
        {32, 29, -1, "Key life days should greater than 0!"},
        {32, 3651, -1, "Key life days should greater than 0!"},
        {32, 30, 0, nullptr},
        {112, 3650, 0, nullptr},
        {64, 180, 0, nullptr},
    };
    for (const CaseT& c : cases) {
        SCOPED_TRACE(std::to_string(c.len) + " bytes, " + std::to_string(c.days) + " days");
        adaptertest::ClearLog();
        EXPECT_EQ(RegisterExternalMk(std::string(c.len, 'e'), c.days), c.rc) << adaptertest::LogText();
        if (c.record != nullptr) {
            EXPECT_EQ(adaptertest::CountRecords("ERR", c.record), 1);
        }
    }
    // Three registrations succeed, with ids 0, 1 and 2, so the largest id in domain 2 is 2.
    uint32_t largest = 0;
    EXPECT_EQ(TorvGetMaxMkId(2, &largest), 0u);
    EXPECT_EQ(largest, 2u);
}

TEST_F(GilpFuncTest, InternalKeysOnlyInGeneratedDomains)
{
    Start();
    uint32_t before0 = 0;
    ASSERT_EQ(TorvGetMaxMkId(0, &before0), 0u);
    // CreateInternalMK adds one key to domain 0, so its largest id grows by exactly one.
    EXPECT_EQ(CreateInternalMK(), 0) << adaptertest::LogText();
    uint32_t after0 = 0;
    ASSERT_EQ(TorvGetMaxMkId(0, &after0), 0u);
    EXPECT_EQ(after0, before0 + 1);
    uint32_t none = 0;
    // Asking domain 2 for its largest id with no registered key returns the non-zero code 268,
    // with one ERR record that describes domain 2 as an import domain.
    EXPECT_EQ(TorvGetMaxMkId(2, &none), 268u) << "domain 2 takes registered keys only";
    EXPECT_EQ(adaptertest::CountRecords(
                  "ERR", "domainId=2, domainKeyFrom=1, desc=The domain is used to create MK by importing plaintext "
                         "from users input, domainType=0"),
              1)
        << adaptertest::LogText();
    // Still usable, and the new key is the active one.
    std::string out;
    EXPECT_EQ(DecryptStrTorv(Encrypt("after"), out), 0);
    EXPECT_EQ(out, "after");
}

TEST_F(GilpFuncTest, FileHmac)
{
    Start();
    TempDir dir;
    std::string file = dir.File("data");
    // The file holds 10000 bytes, more than a single small read.
    WriteText(file, std::string(10000, 'd'));
    std::string mac;
    ASSERT_EQ(GenFileHmacTorv(file, mac), 0) << adaptertest::LogText();
    // 152 digits are 76 bytes, the same HMAC text size that cipher texts carry.
    EXPECT_EQ(mac.size(), 152u);
    EXPECT_EQ(mac.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(mac.substr(0, 24), "00000001" "00000000" "00000804") << "version 1, domain 0, HMAC-SHA256";
    EXPECT_EQ(VerifyFileHmacTorv(file, mac), 0);
    std::string upper = mac;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    // Upper-case digits verify alike.
    EXPECT_EQ(VerifyFileHmacTorv(file, upper), 0);
    std::string again;
    ASSERT_EQ(GenFileHmacTorv(file, again), 0);
    // Each generation draws a fresh salt. Both results verify, the second through the WithReset
    // variant.
    EXPECT_NE(again, mac) << "a fresh salt each time";
    EXPECT_EQ(VerifyFileHmacTorvWithReset(file, again), 0);

    {
        // Appending one byte changes the file, so the old HMAC fails with ret 106.
        std::ofstream append(file, std::ios::app);
        append << "x";
    }
    adaptertest::ClearLog();
    EXPECT_EQ(VerifyFileHmacTorv(file, mac), -1);
    EXPECT_EQ(adaptertest::CountRecords("ERR", "Verify file HMAC failed, ret = 106."), 1) << adaptertest::LogText();

    struct CaseT {
        std::string path;
        std::string text;
        std::string record;
    };
    // 86 digits are 43 bytes, under the 44 minimum. 87 digits is odd. 88 digits (44 bytes) pass
    // both checks and fail at the copy. An empty path or text gives the null record, a bad pair
    // fails conversion, and a missing file fails with a varying code.
    const std::vector<CaseT> cases = {
        {file, mac.substr(0, 86), "hmacLen < 44."},
        {file, mac.substr(0, 87), "hmacLen % 2 failed."},
        {file, mac.substr(0, 88), "Call memcpy_s failed, ret = 34."},
        {"", mac, "filePath or fileHMAC is null."},
        {file, "", "filePath or fileHMAC is null."},
        {file, "zz" + mac.substr(2), "Convert Hex str to str failed."},
        {dir.File("missing"), mac, "Verify file HMAC failed, ret = %d."},
    };
    for (const CaseT& c : cases) {
        SCOPED_TRACE(c.record);
        adaptertest::ClearLog();
        EXPECT_EQ(VerifyFileHmacTorv(c.path, c.text), -1);
        // For "%d" rows only the fixed prefix is searched, in bracketed form, in the log text.
        if (c.record.find("%d") == std::string::npos) {
            EXPECT_EQ(adaptertest::CountRecords("ERR", c.record), 1) << adaptertest::LogText();
        } else {
            EXPECT_NE(adaptertest::LogText().find("[ERR][Verify file HMAC failed, ret = "), std::string::npos);
        }
    }
    adaptertest::ClearLog();
    std::string out = "stale";
    // An empty path leaves two ERR records in this order, and out is cleared.
    EXPECT_EQ(GenFileHmacTorv("", out), -1);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(adaptertest::Messages(), (std::vector<std::string>{"ERR|filePath is null.", "ERR|New buf failed."}));
    adaptertest::ClearLog();
    // A missing file fails inside the library and also clears out.
    EXPECT_EQ(GenFileHmacTorv(dir.File("missing"), out), -1);
    EXPECT_TRUE(out.empty());
    EXPECT_NE(adaptertest::LogText().find("[ERR][Generate file HMAC failed, ret = "), std::string::npos);
}

// Processes that start at the same moment agree on one store: every text one of them makes, the
// others read.
TEST(GilpFuncThreads, FiveProcessesStartingAtOnceShareOneStore)
{
    // This test sits outside the fixture because it forks, so it prepares the product folders
    // itself.
    adaptertest::PrepareProduct();
    const int kProcesses = 5;
    std::vector<pid_t> children;
    // The pipe is a start signal. Each child blocks in read until the parent closes both ends, and
    // then every read returns end of file at once.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    for (int i = 0; i < kProcesses; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child leaves by _exit, so the forked copy runs no exit handlers. Its code tells the
        // parent which step failed: 1 for the start, 2 for the encryption.
        if (pid == 0) {
            close(go[1]);
            char c;
            (void)!read(go[0], &c, 1);  // all start together
            if (InitializeTorv(1) != 0) _exit(1);
            std::string text;
            if (EncryptStrTorv("from " + std::to_string(i), text) != 0) _exit(2);
            // Each child saves its text under the product folder for the parent to read.
            WriteText("/opt/Velmora/torv/text" + std::to_string(i), text);
            _exit(0);
        }
        children.push_back(pid);
    }
    close(go[0]);
    close(go[1]);  // releases them all
    for (pid_t pid : children) {
        int status = 0;
        // Every child must be reaped and must have exited with code 0.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // The parent's own start opens the store the children agreed on. Each saved text must decrypt
    // to its child's plain text.
    ASSERT_EQ(InitializeTorv(1), 0);
    for (int i = 0; i < kProcesses; ++i) {
        std::string plain;
        EXPECT_EQ(DecryptStrTorv(ReadText("/opt/Velmora/torv/text" + std::to_string(i)), plain), 0) << i;
        EXPECT_EQ(plain, "from " + std::to_string(i));
    }
    int status = -1;
    // No component was written, so the store opens under the default.
    Json::Value store = ReadStore(kMaster, kDefaultComponent, &status);
    EXPECT_EQ(status, 0);
    // One key and byte-identical master and backup show that only one child made the store.
    EXPECT_EQ(store["keys"].size(), 1u) << "one domain 0 key, made once";
    EXPECT_EQ(ReadText(kMaster), ReadText(kBackup));
}

// Threads encrypt and decrypt while another finalises and starts the library again, over and
// over: the finalisation waits for the calls in flight, a call in between fails cleanly, and
// every text that was made decrypts to what it was made from.
namespace {
// g_callHeld is set by the seam once a call is inside the gate, and g_letCallGo releases it. They
// are atomics because they are written and read across threads.
std::atomic<bool> g_callHeld{false}, g_letCallGo{false};
// The gate seam marks the call as held, then spins until it is let go.
void HoldTheCall()
{
    g_callHeld = true;
    while (!g_letCallGo) std::this_thread::yield();
}

// True while the thread of this process waits in the futex call (for a mutex or a condition).
bool WaitsInFutex(pid_t tid)
{
    // The per-thread syscall file begins with the number of the system call the thread is blocked
    // in, followed by a space, so only that prefix is compared.
    std::string call = ReadText("/proc/self/task/" + std::to_string(tid) + "/syscall");
    return call.compare(0, 4, std::to_string(SYS_futex) + " ") == 0;
}
}  // namespace

// A finalisation does not go on while a call that passed the gate is still in the library: with the
// call held just inside the gate, the finalisation waits, and returns once the call is released.
TEST(GilpFuncThreads, FinaliseWaitsForACallInFlight)
{
    adaptertest::PrepareProduct();
    ASSERT_EQ(InitializeTorv(1), 0) << adaptertest::LogText();
    // Installs the hook that a call runs after it passes the gate.
    SetTorvCallGateSeam(HoldTheCall);
    std::string text;
    // This encryption is held inside the gate by the hook.
    std::thread call([&] { EXPECT_EQ(EncryptStrTorv("held in flight", text), 0); });
    while (!g_callHeld) std::this_thread::yield();
    SetTorvCallGateSeam(nullptr);  // only that call is held
    // The finaliser publishes its thread id so the main thread can watch where it blocks.
    std::atomic<pid_t> finaliser{0};
    std::atomic<bool> finalised{false};
    std::thread finalise([&] {
        finaliser = static_cast<pid_t>(syscall(SYS_gettid));
        EXPECT_EQ(FinalizeTorv(), 0);
        finalised = true;
    });
    while (!finalised && (finaliser == 0 || !WaitsInFutex(finaliser))) std::this_thread::yield();
    EXPECT_FALSE(finalised) << "the finalisation went on while a call was in flight";
    // Releasing the held call lets the encryption finish with 0 and the finalisation return 0.
    g_letCallGo = true;
    call.join();
    finalise.join();
    EXPECT_TRUE(finalised);
    std::string plain;
    // After the finalisation, decryption fails with -1.
    EXPECT_EQ(DecryptStrTorv(text, plain), -1) << "the library is stopped";
}

TEST(GilpFuncThreads, FinaliseAndStartWhileOtherThreadsWork)
{
    adaptertest::PrepareProduct();
    ASSERT_EQ(InitializeTorv(1), 0) << adaptertest::LogText();
    std::atomic<bool> stop{false};
    // wrong counts both a mismatched round trip and a failed restart; done counts the rounds the
    // workers complete.
    std::atomic<int> wrong{0}, done{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; !stop; ++i) {
                std::string plain = "worker " + std::to_string(w) + " text " + std::to_string(i);
                std::string text, back;
                // A failed decryption is not counted; only a decryption that returns different
                // text is.
                if (EncryptStrTorv(plain, text) != 0) continue;  // the library was stopped
                if (DecryptStrTorv(text, back) == 0 && back != plain) ++wrong;
                ++done;
            }
        });
    }
    std::promise<void> finished;
    std::future<void> restarts = finished.get_future();
    // The restarter finalises and starts 20 times, then stops the workers and joins them before it
    // signals completion.
    std::thread restarter([&] {
        for (int round = 0; round < 20; ++round) {
            if (FinalizeTorv() != 0 || InitializeTorv(1) != 0) ++wrong;
        }
        stop = true;
        for (auto& t : workers) t.join();
        finished.set_value();
    });
    // The test allows 120 seconds for the restarts and the worker joins.
    if (restarts.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "a thread hangs after a finalisation";
        // Destroying a joinable std::thread calls std::terminate, so the test leaves by _exit.
        _exit(1);  // the stuck threads cannot be joined
    }
    restarter.join();
    EXPECT_EQ(wrong.load(), 0) << adaptertest::LogText();
    std::string text, back;
    // After the restarts the library still round-trips. Once finalised, EncryptStrTorv returns -1.
    ASSERT_EQ(EncryptStrTorv("after the restarts", text), 0);
    EXPECT_EQ(DecryptStrTorv(text, back), 0);
    EXPECT_EQ(back, "after the restarts");
    EXPECT_EQ(FinalizeTorv(), 0);
    EXPECT_EQ(EncryptStrTorv("after the finalisation", text), -1);
}

}  // namespace
