// Streams and encrypted files: chunk boundaries, GCM tags, the record layout, malformed files (each
// leaving no destination), a longer destination, file HMACs and the date callbacks.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "gilp.h"
#include "lib_start.h"
#include "test_host.h"
#include "torv_api.h"

using namespace testhost;
using Bytes = std::vector<uint8_t>;

namespace {

// Installed in SetUp as key 1 of kDomain.
const Bytes kMk = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
constexpr uint32_t kDomain = 1;

uint32_t Be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
void PutBe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (24 - 8 * i));
}

// at is the value's offset; tag and len come from the 8-byte big-endian head before it.
struct Record {
    uint32_t tag;
    size_t at;  // offset of the value
    uint32_t len;
};
// Walks heads while a full 8 bytes remain and stops quietly on a truncated tail or a length past
// the end. An empty plain file gives heads at 0, 92, 212 and 236 and ends at 276: 8 + 84, 8 + 112,
// 8 + 16, 8 + 32.
std::vector<Record> Records(const Bytes &file) {
    std::vector<Record> out;
    for (size_t at = 0; at + 8 <= file.size();) {
        Record r = {Be32(&file[at]), at + 8, Be32(&file[at + 4])};
        out.push_back(r);
        at += 8 + (size_t)r.len;
    }
    return out;
}

bool FileExists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// i * 31 alone repeats every 256 bytes. Adding i >> 8 shifts each 256-byte stretch so neighbouring
// blocks differ, and seed varies the text per cipher.
Bytes Pattern(size_t n, uint8_t seed = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (uint8_t)(i * 31 + seed + (i >> 8));
    return b;
}

class KeylibGilpStream : public ::testing::Test {
  protected:
    void SetUp() override {
        Install();
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        ASSERT_EQ(libstart::UseKnownKey(kDomain, 1, kMk.data(), (uint32_t)kMk.size()), 0u) << AllLogs();
    }
    void TearDown() override { libstart::Stop(); }

    // Encrypts the plain text fed in pieces of the given sizes (cycled); returns the stream header, the
    // cipher bytes and the MAC.
    void EncryptStream(uint32_t cipherAlg, uint32_t hmacAlg, const Bytes &plain, const std::vector<uint32_t> &pieces,
                       Bytes *header, Bytes *cipher, Bytes *mac) {
        GilpCipherCtx *ctx = nullptr;
        // Pre-filled with 0xCC so the zero bytes StreamHeaderLayout checks must come from the
        // library.
        header->assign(112, 0xCC);
        ASSERT_EQ(GilpEncryptInit(kDomain, cipherAlg, hmacAlg, &ctx, header->data()), 0u) << AllLogs();
        cipher->clear();
        size_t at = 0;
        // Pieces are cycled until the plain text is used up. Each update gets n + 16 bytes of
        // room, and only the len it reports is kept.
        for (size_t i = 0; at < plain.size(); ++i) {
            uint32_t n = (uint32_t)std::min<size_t>(pieces[i % pieces.size()], plain.size() - at);
            Bytes out(n + 16);
            uint32_t len = (uint32_t)out.size();
            ASSERT_EQ(GilpEncryptUpdate(&ctx, plain.data() + at, n, out.data(), &len), 0u) << n;
            cipher->insert(cipher->end(), out.begin(), out.begin() + len);
            at += n;
        }
        Bytes last(32), m(64);
        uint32_t lastLen = 32, macLen = 64;
        // Final writes any remaining cipher bytes into 32 bytes of room and the MAC or tag into
        // 64, the longest size ChunkBoundariesOfEveryCipher expects. It also frees the context and
        // nulls the pointer.
        ASSERT_EQ(GilpEncryptFinal(&ctx, last.data(), &lastLen, m.data(), &macLen), 0u) << AllLogs();
        EXPECT_EQ(ctx, nullptr);
        cipher->insert(cipher->end(), last.begin(), last.begin() + lastLen);
        mac->assign(m.begin(), m.begin() + macLen);
    }
    // Returns the first non-zero code; a failing update must already have freed the context. An
    // empty mac goes in as a null pointer of length 0, so the library sees no value at all.
    uint32_t DecryptStream(const Bytes &header, const Bytes &cipher, const Bytes &mac,
                           const std::vector<uint32_t> &pieces, Bytes *plain) {
        GilpCipherCtx *ctx = nullptr;
        uint32_t rc = GilpDecryptInit(kDomain, &ctx, header.data());
        if (rc != 0) return rc;
        plain->clear();
        size_t at = 0;
        for (size_t i = 0; at < cipher.size(); ++i) {
            uint32_t n = (uint32_t)std::min<size_t>(pieces[i % pieces.size()], cipher.size() - at);
            Bytes out(n + 16);
            uint32_t len = (uint32_t)out.size();
            rc = GilpDecryptUpdate(&ctx, cipher.data() + at, n, out.data(), &len);
            if (rc != 0) {
                EXPECT_EQ(ctx, nullptr);
                return rc;
            }
            plain->insert(plain->end(), out.begin(), out.begin() + len);
            at += n;
        }
        Bytes last(32);
        uint32_t lastLen = 32;
        rc = GilpDecryptFinal(&ctx, mac.empty() ? nullptr : mac.data(), (uint32_t)mac.size(), last.data(), &lastLen);
        EXPECT_EQ(ctx, nullptr);
        // The last bytes are kept only on success, so a failed final leaves plain without them.
        if (rc == 0) plain->insert(plain->end(), last.begin(), last.begin() + lastLen);
        return rc;
    }
    // Writes plain.bin, encrypts it to enc.bin and returns those bytes. EXPECT rather than ASSERT
    // lets the bytes come back even when encryption failed.
    Bytes EncryptFile(const Bytes &plain, uint32_t cipherAlg = 7, uint32_t hmacAlg = 2052) {
        WriteFile(Path("plain.bin"), plain);
        EXPECT_EQ(GilpFileEncrypt(kDomain, cipherAlg, hmacAlg, Path("plain.bin").c_str(), Path("enc.bin").c_str(), nullptr),
                  0u)
            << AllLogs();
        return ReadFile(Path("enc.bin"));
    }
};

}  // namespace

TEST_F(KeylibGilpStream, ChunkBoundariesOfEveryCipher) {
    // The sizes straddle 16 and 4096. Encryption feeds pieces in this order and decryption in
    // reverse, so the two sides cut the stream at different points.
    const std::vector<uint32_t> sizes = {1, 15, 16, 17, 4095, 4096, 4097};
    struct {
        uint32_t cipher, hmac;
    } pairs[] = {{7, 2052}, {5, 2054}, {10, 2053}, {11, 0}, {8, 0}, {9, 2052}};
    for (auto p : pairs) {
        for (uint32_t size : sizes) {
            Bytes plain = Pattern(size, (uint8_t)p.cipher);
            Bytes header, cipher, mac;
            EncryptStream(p.cipher, p.hmac, plain, sizes, &header, &cipher, &mac);
            Bytes back;
            std::vector<uint32_t> other(sizes.rbegin(), sizes.rend());
            ASSERT_EQ(DecryptStream(header, cipher, mac, other, &back), 0u) << p.cipher << "/" << size << AllLogs();
            EXPECT_EQ(back, plain) << p.cipher << "/" << size;
            // Ciphers 8 and 9 end with a 16-byte tag whatever the MAC id, so 9 with 2052 still
            // gives 16. Otherwise the MAC id sets 0, 32, 48 or 64 bytes.
            bool gcm = p.cipher == 8 || p.cipher == 9;
            EXPECT_EQ(mac.size(), gcm ? 16u : p.hmac == 0 ? 0u : p.hmac == 2052 ? 32u : p.hmac == 2053 ? 48u : 64u);
        }
    }
}

TEST_F(KeylibGilpStream, StreamHeaderLayout) {
    Bytes header, cipher, mac;
    EncryptStream(7, 2052, Pattern(100), {100}, &header, &cipher, &mac);
    // Version 1 at 0, 1 at 4 and the cipher id at 12.
    EXPECT_EQ(Be32(&header[0]), 1u);
    EXPECT_EQ(Be32(&header[4]), 1u);
    EXPECT_EQ(Be32(&header[12]), 7u);
    EXPECT_EQ(Be32(&header[56]), 0u);  // cipherLen 0
    EXPECT_EQ(Bytes(header.begin() + 60, header.begin() + 68), Bytes(8, 0));
    EXPECT_EQ(Be32(&header[68]), 1u);  // the HMAC attribute header
    EXPECT_EQ(Be32(&header[76]), 2052u);
    EXPECT_EQ(Bytes(header.begin() + 104, header.end()), Bytes(8, 0));
    // Asking for HMAC 2052 with cipher 9 still writes no HMAC attribute.
    EncryptStream(9, 2052, Pattern(100), {100}, &header, &cipher, &mac);
    EXPECT_EQ(Be32(&header[4]), 1u);
    EXPECT_EQ(Bytes(header.begin() + 40 + 12, header.begin() + 56), Bytes(4, 0));  // a 12-byte IV
    EXPECT_EQ(Bytes(header.begin() + 60, header.end()), Bytes(52, 0));  // no HMAC: the tag takes its place
}

TEST_F(KeylibGilpStream, TagsAndMacsAtTheEnd) {
    Bytes header, cipher, tag, back;
    const Bytes plain = Pattern(1000);
    EncryptStream(9, 0, plain, {333}, &header, &cipher, &tag);
    // With the GCM tag, no bytes or 15 bytes get 151, 17 bytes get 52 and a changed byte gets 110;
    // only the exact tag decrypts.
    EXPECT_EQ(DecryptStream(header, cipher, {}, {500}, &back), 151u);
    EXPECT_EQ(DecryptStream(header, cipher, Bytes(tag.begin(), tag.begin() + 15), {500}, &back), 151u);
    EXPECT_TRUE(Logged("[GILP] GilpDecryptFinal tag buffer expect 16 but 15."));
    Bytes longer = tag;
    longer.push_back(0);
    EXPECT_EQ(DecryptStream(header, cipher, longer, {500}, &back), 52u);
    Bytes changed = tag;
    changed[3] ^= 1;
    EXPECT_EQ(DecryptStream(header, cipher, changed, {500}, &back), 110u);
    EXPECT_EQ(DecryptStream(header, cipher, tag, {500}, &back), 0u);
    Bytes mac;
    EncryptStream(7, 2052, plain, {333}, &header, &cipher, &mac);
    changed = mac;
    changed.back() ^= 1;
    // With an HMAC, a changed MAC and a one-byte-short MAC both get 106, unlike the short tag
    // above.
    EXPECT_EQ(DecryptStream(header, cipher, changed, {4096}, &back), 106u);
    EXPECT_EQ(DecryptStream(header, cipher, Bytes(mac.begin(), mac.end() - 1), {4096}, &back), 106u);
    // a header of another domain, or one that already counts cipher bytes
    Bytes other = header;
    other[11] ^= 1;
    EXPECT_EQ(DecryptStream(other, cipher, mac, {4096}, &back), 356u);
    other = header;
    // Offset 56 holds the cipher length that StreamHeaderLayout expects to be 0; 16 there gets
    // 353.
    PutBe32(&other[56], 16);
    EXPECT_EQ(DecryptStream(other, cipher, mac, {4096}, &back), 353u);
    // a failing update releases the context: the caller only sees a null pointer
    GilpCipherCtx *ctx = nullptr;
    uint8_t sh[112];
    ASSERT_EQ(GilpEncryptInit(kDomain, 7, 2052, &ctx, sh), 0u);
    // 32 input bytes with only 16 bytes of room get 151 and leave ctx null. Freeing that null
    // context, or passing no pointer at all, must be harmless.
    uint8_t in[32] = {}, out[16];
    uint32_t outLen = 16;
    EXPECT_EQ(GilpEncryptUpdate(&ctx, in, 32, out, &outLen), 151u);
    EXPECT_EQ(ctx, nullptr);
    GilpFreeCipherCtx(&ctx);
    GilpFreeCipherCtx(nullptr);
}

TEST_F(KeylibGilpStream, RecordsOfAnEncryptedFile) {
    // A fixed clock makes the date bytes at offset 44 of the header value predictable.
    SetClock(2026, 7, 8, 9, 10, 11);
    Bytes file = EncryptFile({});
    std::vector<Record> r = Records(file);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].tag, 1u);
    EXPECT_EQ(r[0].len, 84u);
    EXPECT_EQ(r[1].tag, 2u);
    EXPECT_EQ(r[1].len, 112u);
    EXPECT_EQ(r[2].tag, 3u);
    EXPECT_EQ(r[2].len, 16u);  // the padding block
    EXPECT_EQ(r[3].tag, 4u);
    EXPECT_EQ(r[3].len, 32u);
    const uint8_t *h = &file[r[0].at];
    EXPECT_EQ(ToHex(h, 32), "7f113abe8418200de0452f613d34d51631997774" "6fee6d76c892c473f0179687");
    EXPECT_EQ(Be32(h + 32), 1u);
    // Plain block 4096 and cipher block 4304 are the sizes the tool also reports; the cipher block
    // is 208 bytes larger.
    EXPECT_EQ(Be32(h + 36), 4096u);
    EXPECT_EQ(Be32(h + 40), 4304u);
    EXPECT_EQ(ToHex(h + 44, 8), "07ea0708090a0b03");  // 2026-07-08 09:10:11, a Wednesday
    // With no date callback, bytes 52 to 83 stay zero; SourceDatesTravelWithTheFile finds the
    // source's first date at 52.
    EXPECT_EQ(Bytes(h + 52, h + 84), Bytes(32, 0));
    file = EncryptFile(Pattern(10000));
    r = Records(file);
    std::vector<uint32_t> lens;
    for (const Record &x : r) lens.push_back(x.len);
    // 10000 = 4096 + 4096 + 1808, so there is one record 3 per plain chunk, then the 16-byte
    // record 3 and the 32-byte MAC.
    EXPECT_EQ(lens, (std::vector<uint32_t>{84, 112, 4096, 4096, 1808, 16, 32}));
    ASSERT_EQ(GilpFileDecrypt(kDomain, Path("enc.bin").c_str(), Path("back.bin").c_str(), nullptr), 0u) << AllLogs();
    EXPECT_EQ(ReadFile(Path("back.bin")), Pattern(10000));
    // GCM and no integrity value at all
    EncryptFile(Pattern(5000), 8, 0);
    r = Records(ReadFile(Path("enc.bin")));
    // GCM with no MAC ends with a 16-byte tag as record 4. Cipher 11 with no MAC ends on a record
    // 3, so no record 4 is written.
    EXPECT_EQ(r.back().tag, 4u);
    EXPECT_EQ(r.back().len, 16u);
    EncryptFile(Pattern(5000), 11, 0);
    r = Records(ReadFile(Path("enc.bin")));
    EXPECT_EQ(r.back().tag, 3u);
    ASSERT_EQ(GilpFileDecrypt(kDomain, Path("enc.bin").c_str(), Path("back.bin").c_str(), nullptr), 0u);
    EXPECT_EQ(ReadFile(Path("back.bin")), Pattern(5000));
}

TEST_F(KeylibGilpStream, MalformedFilesLeaveNoDestination) {
    const Bytes good = EncryptFile(Pattern(5000));
    std::vector<Record> r = Records(good);
    struct Case {
        const char *what;
        std::function<void(Bytes &)> change;
        uint32_t rc;
    };
    // Offset 8 is the first byte of the header value, 92 the tag of record 2 and 100 the start of
    // its value. r[2] is the first cipher record and r[3] the one after it, both taken from the
    // good file before any change.
    std::vector<Case> cases = {
        {"header record with tag 2", [](Bytes &f) { PutBe32(&f[0], 2); }, 15},
        {"format flag", [](Bytes &f) { f[8] ^= 1; }, 15},
        {"version 2", [](Bytes &f) { PutBe32(&f[8 + 32], 2); }, 354},
        {"plain block 8192", [](Bytes &f) { PutBe32(&f[8 + 36], 8192); }, 15},
        {"stream header with tag 1", [](Bytes &f) { PutBe32(&f[92], 1); }, 15},
        {"stream header of another domain", [](Bytes &f) { f[100 + 11] ^= 1; }, 356},
        {"record with tag 5", [&](Bytes &f) { PutBe32(&f[r[2].at - 8], 5); }, 15},
        {"record longer than 4304", [&](Bytes &f) { PutBe32(&f[r[2].at - 4], 4305); }, 152},
        {"record longer than the file", [&](Bytes &f) { PutBe32(&f[r[3].at - 4], 4000); }, 12},
        {"truncated inside a record head", [&](Bytes &f) { f.resize(r[3].at - 4); }, 12},
        {"truncated inside a value", [&](Bytes &f) { f.resize(r[3].at + 10); }, 12},
        {"cipher byte", [&](Bytes &f) { f[r[2].at + 100] ^= 1; }, 106},
        {"MAC", [&](Bytes &f) { f.back() ^= 1; }, 106},
        {"MAC record missing", [&](Bytes &f) { f.resize(r.back().at - 8); }, 151},
        {"empty file", [](Bytes &f) { f.clear(); }, 12},
    };
    for (auto &c : cases) {
        Bytes f = good;
        c.change(f);
        WriteFile(Path("bad.bin"), f);
        // A 3-byte destination already exists, so each case also proves that a failed decryption
        // removes it rather than leaving it behind.
        WriteFile(Path("out.bin"), Bytes(3, 'o'));
        EXPECT_EQ(GilpFileDecrypt(kDomain, Path("bad.bin").c_str(), Path("out.bin").c_str(), nullptr), c.rc) << c.what;
        EXPECT_FALSE(FileExists(Path("out.bin"))) << c.what;
    }
}

TEST_F(KeylibGilpStream, ALongerDestinationIsReplacedWhole) {
    const Bytes plain = Pattern(3000);
    EncryptFile(plain);
    // A 20000-byte destination must shrink to the 3000 plain bytes, and the 50000-byte enc2.bin to
    // the new cipher text.
    WriteFile(Path("back.bin"), Bytes(20000, 'z'));
    ASSERT_EQ(GilpFileDecrypt(kDomain, Path("enc.bin").c_str(), Path("back.bin").c_str(), nullptr), 0u);
    EXPECT_EQ(ReadFile(Path("back.bin")), plain);
    WriteFile(Path("enc2.bin"), Bytes(50000, 'z'));
    ASSERT_EQ(GilpFileEncrypt(kDomain, 11, 0, Path("plain.bin").c_str(), Path("enc2.bin").c_str(), nullptr), 0u);
    ASSERT_EQ(GilpFileDecrypt(kDomain, Path("enc2.bin").c_str(), Path("back.bin").c_str(), nullptr), 0u);
    EXPECT_EQ(ReadFile(Path("back.bin")), plain);
    // one path for both would lose the source
    EXPECT_EQ(GilpFileEncrypt(kDomain, 7, 2052, Path("plain.bin").c_str(), Path("plain.bin").c_str(), nullptr), 151u);
    EXPECT_EQ(ReadFile(Path("plain.bin")), plain);
    // A missing source gets 11.
    EXPECT_EQ(GilpFileEncrypt(kDomain, 7, 2052, Path("none.bin").c_str(), Path("x.bin").c_str(), nullptr), 11u);
    // a failed encryption leaves nothing behind
    EXPECT_EQ(GilpFileEncrypt(kDomain, 7, 7, Path("plain.bin").c_str(), Path("x.bin").c_str(), nullptr), 352u);
    EXPECT_FALSE(FileExists(Path("x.bin")));
}

TEST_F(KeylibGilpStream, ADestinationThatNamesTheSourceIsRefusedAndTheSourceKept) {
    const Bytes plain = Pattern(3000);
    const Bytes enc = EncryptFile(plain);
    const std::string dir = H().dir;
    // Hard and symbolic links to both files are created. Then the working directory becomes the
    // test directory, so bare names resolve there; it is restored at the end.
    ASSERT_EQ(link(Path("enc.bin").c_str(), Path("enc-hard.bin").c_str()), 0);
    ASSERT_EQ(symlink(Path("enc.bin").c_str(), Path("enc-soft.bin").c_str()), 0);
    ASSERT_EQ(link(Path("plain.bin").c_str(), Path("plain-hard.bin").c_str()), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    struct Case {
        const char *what;
        std::string src, dst;
    };
    const std::vector<Case> decrypts = {
        {"same path", Path("enc.bin"), Path("enc.bin")},
        {"dot component", Path("enc.bin"), dir + "/./enc.bin"},
        {"double slash", Path("enc.bin"), dir + "//enc.bin"},
        {"relative path", Path("enc.bin"), "enc.bin"},
        {"parent component", Path("enc.bin"), dir + "/../" + dir.substr(dir.rfind('/') + 1) + "/enc.bin"},
        {"hard link", Path("enc.bin"), Path("enc-hard.bin")},
        {"symbolic link", Path("enc.bin"), Path("enc-soft.bin")},
        {"source through a link", Path("enc-soft.bin"), Path("enc.bin")},
    };
    for (const Case &c : decrypts) {
        // Every spelling of the same file is refused with 151, and enc.bin keeps its bytes.
        EXPECT_EQ(GilpFileDecrypt(kDomain, c.src.c_str(), c.dst.c_str(), nullptr), 151u) << c.what;
        EXPECT_EQ(ReadFile(Path("enc.bin")), enc) << c.what;
    }
    const std::vector<Case> encrypts = {
        {"dot component", Path("plain.bin"), dir + "/./plain.bin"},
        {"relative path", Path("plain.bin"), "plain.bin"},
        {"hard link", Path("plain.bin"), Path("plain-hard.bin")},
    };
    for (const Case &c : encrypts) {
        EXPECT_EQ(GilpFileEncrypt(kDomain, 7, 2052, c.src.c_str(), c.dst.c_str(), nullptr), 151u) << c.what;
        EXPECT_EQ(ReadFile(Path("plain.bin")), plain) << c.what;
    }
    // a different file by a relative name is still written
    EXPECT_EQ(GilpFileDecrypt(kDomain, Path("enc.bin").c_str(), "back.bin", nullptr), 0u);
    EXPECT_EQ(ReadFile(Path("back.bin")), plain);
    ASSERT_EQ(chdir(cwd), 0);
}

// A link to the source, a link to another (even empty) file or a file planted at the destination
// between its removal and its open is never written through: the call fails and every file keeps
// its bytes.
TEST_F(KeylibGilpStream, AFilePlantedAtTheDestinationWhileItOpensIsRefused) {
    const Bytes plain = Pattern(3000);
    const Bytes enc = EncryptFile(plain);
    struct Case {
        const char *what;
        std::function<void(const std::string &source, const std::string &destination)> plant;
    } cases[] = {
        {"hard link to the source", [](const std::string &s, const std::string &d) { ASSERT_EQ(link(s.c_str(), d.c_str()), 0); }},
        {"symbolic link to the source",
         [](const std::string &s, const std::string &d) { ASSERT_EQ(symlink(s.c_str(), d.c_str()), 0); }},
        {"another file", [](const std::string &, const std::string &d) { WriteFile(d, Bytes(100, 'x')); }},
        {"hard link to an empty file",
         [](const std::string &, const std::string &d) { ASSERT_EQ(link(Path("empty.bin").c_str(), d.c_str()), 0); }},
    };
    // Each planting case runs for both encryption and decryption. The onOpen hook fires when the
    // library opens the destination with a mode other than 0 and plants the file at that moment.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (bool encrypt : {true, false}) {
            const std::string source = Path(encrypt ? "plain.bin" : "enc.bin"), destination = Path("out.bin");
            // Removes any destination left by the previous case. empty.bin is written afresh as
            // the link target of the last case.
            unlink(destination.c_str());
            WriteFile(Path("empty.bin"), Bytes());
            H().onOpen = [&](const std::string &path, unsigned mode) {
                if (path == destination && mode != 0) c.plant(source, destination);
            };
            uint32_t rc = encrypt ? GilpFileEncrypt(kDomain, 7, 2052, source.c_str(), destination.c_str(), nullptr)
                                  : GilpFileDecrypt(kDomain, source.c_str(), destination.c_str(), nullptr);
            // Cleared before the checks so later opens in the fixture are not intercepted.
            H().onOpen = nullptr;
            EXPECT_EQ(rc, 13u) << (encrypt ? "encrypt" : "decrypt");
            EXPECT_EQ(ReadFile(source), encrypt ? plain : enc);
            EXPECT_EQ(ReadFile(Path("empty.bin")).size(), 0u) << "written through the planted file";
        }
    }
}

namespace {
// Seven fields each. The test reads back only the first date's year and the second date's year,
// month and day.
NeritDateTime g_first = {2020, 2, 3, 4, 5, 6, 1}, g_second = {2021, 12, 31, 23, 59, 58, 5};
std::vector<std::string> g_dated;
// Ignores the path, fills both dates and returns 1.
int GetDates(const char *, NeritDateTime *first, NeritDateTime *second) {
    *first = g_first;
    *second = g_second;
    return 1;
}
// Records the path, the first year and the second date as one string per call, so the test can
// count calls.
void SetDates(const char *path, const NeritDateTime *first, const NeritDateTime *second) {
    g_dated.push_back(std::string(path) + " " + std::to_string(first->year) + " " + std::to_string(second->year) +
                      "-" + std::to_string(second->month) + "-" + std::to_string(second->day));
}
}  // namespace

TEST_F(KeylibGilpStream, SourceDatesTravelWithTheFile) {
    WriteFile(Path("plain.bin"), Pattern(10));
    ASSERT_EQ(GilpFileEncrypt(kDomain, 7, 2052, Path("plain.bin").c_str(), Path("enc.bin").c_str(), GetDates), 0u);
    Bytes f = ReadFile(Path("enc.bin"));
    // Bytes 52 to 59 of the header value, zero without a callback, now carry the first date.
    EXPECT_EQ(ToHex(&f[8 + 52], 8), "07e4020304050601");
    ASSERT_EQ(GilpFileDecrypt(kDomain, Path("enc.bin").c_str(), Path("back.bin").c_str(), SetDates), 0u);
    ASSERT_EQ(g_dated.size(), 1u);
    EXPECT_EQ(g_dated[0], Path("back.bin") + " 2020 2021-12-31");
    EncryptFile(Pattern(10));  // no callback: no dates, and none handed back
    ASSERT_EQ(GilpFileDecrypt(kDomain, Path("enc.bin").c_str(), Path("back.bin").c_str(), SetDates), 0u);
    // Still one entry: for a file encrypted without dates, decryption never calls SetDates.
    EXPECT_EQ(g_dated.size(), 1u);
}

TEST_F(KeylibGilpStream, FileHmac) {
    GilpHmacAlgAttributes attr = {};
    // Attributes of HMAC 2052, whose MAC is 32 bytes.
    ASSERT_EQ(GilpGetHmacAlgAttr(kDomain, 2052, &attr), 0u);
    WriteFile(Path("f.bin"), Pattern(9000));
    uint8_t mac[100];
    uint32_t macLen = sizeof(mac);
    ASSERT_EQ(GilpFileHmac(kDomain, Path("f.bin").c_str(), &attr, mac, &macLen), 0u);
    ASSERT_EQ(macLen, 32u);
    EXPECT_EQ(GilpVerifyFileHmac(kDomain, Path("f.bin").c_str(), &attr, mac, 32), 0u);
    // A 31-byte MAC gets 106 like a wrong one, while 0 bytes get 151. One appended file byte also
    // changes the MAC.
    EXPECT_EQ(GilpVerifyFileHmac(kDomain, Path("f.bin").c_str(), &attr, mac, 31), 106u);
    EXPECT_EQ(GilpVerifyFileHmac(kDomain, Path("f.bin").c_str(), &attr, mac, 0), 151u);
    Bytes grown = Pattern(9000);
    grown.push_back(1);
    WriteFile(Path("f.bin"), grown);
    EXPECT_EQ(GilpVerifyFileHmac(kDomain, Path("f.bin").c_str(), &attr, mac, 32), 106u);
    // A missing file gets 11 and a null path gets 151.
    EXPECT_EQ(GilpFileHmac(kDomain, Path("missing.bin").c_str(), &attr, mac, &macLen), 11u);
    EXPECT_EQ(GilpFileHmac(kDomain, nullptr, &attr, mac, &macLen), 151u);
    // an empty file has the MAC of no data
    WriteFile(Path("empty.bin"), {});
    macLen = sizeof(mac);
    ASSERT_EQ(GilpFileHmac(kDomain, Path("empty.bin").c_str(), &attr, mac, &macLen), 0u);
    // Init followed straight by Final, with no update between, yields the HMAC of no data.
    GilpHmacCtx *ctx = nullptr;
    ASSERT_EQ(GilpHmacInit(kDomain, &attr, &ctx), 0u);
    uint8_t none[64];
    uint32_t noneLen = sizeof(none);
    ASSERT_EQ(GilpHmacFinal(&ctx, none, &noneLen), 0u);
    EXPECT_EQ(ToHex(mac, macLen), ToHex(none, noneLen));
}
