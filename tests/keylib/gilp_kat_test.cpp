// Known answers from the independent tool tools/gilp.py: texts, files and password texts that it wrote
// (data/gilp_kat.txt, made by data/gen_gilp_kat.py) open in the library, and what the library writes
// opens in the tool, byte for byte equal to the tool's own text when both use the same salts and IVs.
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gilp.h"
#include "lib_start.h"
#include "test_host.h"
#include "torv_api.h"

using namespace testhost;
using Bytes = std::vector<uint8_t>;

namespace {

// Domain under which SetUp installs the known master key as key 1; every library call in these
// tests names it.
constexpr uint32_t kDomain = 1;
const char kTool[] = "tests/keylib/tools/gilp.py";

// One line of the data file: kind is its first word, and f holds the later key=value words. B
// reads a field as hex and U reads it as decimal. Both use f.at, so if a line lacks a field the
// test needs, the call throws and the test fails.
struct Vector {
    std::string kind;
    std::map<std::string, std::string> f;
    Bytes B(const std::string &k) const { return Hex(f.at(k)); }
    uint32_t U(const std::string &k) const { return (uint32_t)std::stoul(f.at(k)); }
};

// A line of kind "mk" sets the master key, and a later one replaces an earlier one. Every other
// non-blank, non-comment line becomes a Vector, unknown kinds included. A file that cannot be
// opened yields no lines, which SetUp rejects as an empty list.
std::vector<Vector> Load(Bytes *mk) {
    std::ifstream in(SourcePath("tests/keylib/data/gilp_kat.txt"));
    std::vector<Vector> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        Vector v;
        words >> v.kind;
        if (v.kind == "mk") {
            std::string hex;
            words >> hex;
            *mk = Hex(hex);
            continue;
        }
        std::string w;
        while (words >> w) v.f[w.substr(0, w.find('='))] = w.substr(w.find('=') + 1);
        out.push_back(v);
    }
    return out;
}

class KeylibGilpKat : public ::testing::Test {
  protected:
    Bytes mk_;
    std::vector<Vector> vectors_;
    // The vectors carry the master key, so they load before the library starts, and the key can be
    // installed only after Start succeeds.
    void SetUp() override {
        vectors_ = Load(&mk_);
        ASSERT_FALSE(vectors_.empty());
        Install();
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        ASSERT_EQ(libstart::UseKnownKey(kDomain, 1, mk_.data(), (uint32_t)mk_.size()), 0u);
    }
    void TearDown() override { libstart::Stop(); }
    // A non-zero exit is recorded as a failure without stopping the test, so the caller still
    // parses the output and sees it in the message.
    std::string Tool(const std::vector<std::string> &args) {
        int status = -1;
        std::string out = RunPython(kTool, args, &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
};

}  // namespace

TEST_F(KeylibGilpKat, TheToolsTextsOpenInTheLibrary) {
    int texts = 0, hmacs = 0, files = 0, pwds = 0;
    for (const Vector &v : vectors_) {
        if (v.kind == "text") {
            // The cipher text's size serves as the plain buffer's capacity. len goes in as that
            // capacity and comes back as the written length, hence the resize.
            Bytes text = v.B("text"), plain(text.size());
            uint32_t len = (uint32_t)plain.size();
            ASSERT_EQ(GilpDecrypt(kDomain, text.data(), (uint32_t)text.size(), plain.data(), &len), 0u)
                << v.f.at("cipher") << "/" << v.f.at("hmac");
            plain.resize(len);
            EXPECT_EQ(plain, v.B("plain"));
            ++texts;
        } else if (v.kind == "hmac") {
            Bytes data = v.B("data"), text = v.B("text");
            EXPECT_EQ(GilpVerifyHmac(kDomain, data.data(), (uint32_t)data.size(), text.data(), (uint32_t)text.size()), 0u)
                << v.f.at("alg") << "/" << v.f.at("iter");
            // Flipping one bit of the data must turn the verdict on the same HMAC text from 0 into
            // 106.
            data[0] ^= 1;
            EXPECT_EQ(GilpVerifyHmac(kDomain, data.data(), (uint32_t)data.size(), text.data(), (uint32_t)text.size()),
                      106u);
            ++hmacs;
        } else if (v.kind == "file") {
            WriteFile(Path("kat.enc"), v.B("file"));
            ASSERT_EQ(GilpFileDecrypt(kDomain, Path("kat.enc").c_str(), Path("kat.out").c_str(), nullptr), 0u)
                << v.f.at("cipher") << "/" << v.f.at("hmac") << AllLogs();
            EXPECT_EQ(ReadFile(Path("kat.out")), v.B("plain"));
            ++files;
        } else if (v.kind == "pwd") {
            Bytes pw = v.B("password"), text = v.B("text");
            EXPECT_EQ(GilpVerifyPwd(pw.data(), (uint32_t)pw.size(), text.data(), (uint32_t)text.size()), 0u);
            // An appended '!' makes a different password, which must get 351 from the same text.
            pw.push_back('!');
            EXPECT_EQ(GilpVerifyPwd(pw.data(), (uint32_t)pw.size(), text.data(), (uint32_t)text.size()), 351u);
            ++pwds;
        }
    }
    // The product is positive only if the data file held at least one vector of every kind.
    EXPECT_GT(texts * hmacs * files * pwds, 0);
}

TEST_F(KeylibGilpKat, TheLibrarysTextsOpenInTheTool) {
    // Every random byte the library asks for is 0x11: salts and IVs become known.
    H().randomFixedByte = 0x11;
    // 32 hex ones are 16 bytes of 0x11. make-text receives them as its salts and IV, so the text
    // it builds must equal the library's byte for byte.
    const std::string same = std::string(32, '1'), mk = ToHex(mk_.data(), mk_.size());
    std::string commands;
    std::vector<std::string> texts, plains;
    // Twelve cipher and MAC pairs. The plain length is 37 + cipher (42 bytes for cipher 5, 48 for
    // cipher 11), and the bytes are i ^ mac, so every text differs from the others.
    for (uint32_t cipher : {5u, 7u, 10u, 11u}) {
        for (uint32_t mac : {0u, 2052u, 2054u}) {
            Bytes plain(37 + cipher);
            for (size_t i = 0; i < plain.size(); ++i) plain[i] = (uint8_t)(i ^ mac);
            Bytes text(400);
            uint32_t len = 400;
            ASSERT_EQ(GilpEncrypt(kDomain, cipher, mac, plain.data(), (uint32_t)plain.size(), text.data(), &len), 0u);
            texts.push_back(ToHex(text.data(), len));
            plains.push_back(ToHex(plain.data(), plain.size()));
            // The tool answers each command with one line, in command order: open-text with a line
            // holding ok and plain fields, make-text with the bare hex of its own text.
            commands += "open-text " + mk + " 1 " + texts.back() + "\n";
            commands += "make-text " + mk + " 1 1 " + std::to_string(cipher) + " " + std::to_string(mac) + " " +
                        plains.back() + " " + same + " " + same + " " + same + "\n";
        }
    }
    Bytes data(300, 'h'), text(108);
    uint32_t len = 108;
    ASSERT_EQ(GilpHmac(kDomain, 2053, data.data(), 300, text.data(), &len), 0u);
    commands += "verify-hmac " + mk + " 1 " + ToHex(data.data(), 300) + " " + ToHex(text.data(), len) + "\n";
    Bytes pwd(72);
    // The literal holds 14 bytes counting its terminating zero; only the 13 characters are
    // protected and sent to the tool.
    const uint8_t pw[] = "correct horse";
    // A 72-byte output leaves 32 derived bytes after the fixed 40 a password text needs, which is
    // the derived_len the tool must report.
    ASSERT_EQ(GilpProtectPwd(3077, 77, pw, 13, pwd.data(), 72), 0u);
    commands += "verify-pwd " + ToHex(pw, 13) + " " + ToHex(pwd.data(), 72) + "\n";
    WriteFile(Path("commands"), Bytes(commands.begin(), commands.end()));

    std::istringstream out(Tool({"batch", Path("commands")}));
    std::string line;
    for (size_t i = 0; i < texts.size(); ++i) {
        ASSERT_TRUE(std::getline(out, line));
        EXPECT_EQ(Field(line, "ok"), "true") << line;
        EXPECT_EQ(Field(line, "plain"), plains[i]);
        ASSERT_TRUE(std::getline(out, line));
        EXPECT_EQ(line, texts[i]) << i;  // the tool's own text with the same salts and IVs
    }
    ASSERT_TRUE(std::getline(out, line));
    EXPECT_EQ(Field(line, "ok"), "true") << line;
    ASSERT_TRUE(std::getline(out, line));
    EXPECT_EQ(Field(line, "ok"), "true") << line;
    EXPECT_EQ(Field(line, "derived_len"), "32");
}

TEST_F(KeylibGilpKat, TheLibrarysFilesOpenInTheTool) {
    Bytes plain(10000);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = (uint8_t)(i * 13);
    WriteFile(Path("plain.bin"), plain);
    const std::string mk = ToHex(mk_.data(), 32);
    std::string commands;
    int n = 0;
    // n ends at 5 and sets how many output lines the loop below reads.
    for (auto [cipher, mac] : {std::pair<uint32_t, uint32_t>{7, 2052}, {9, 0}, {10, 2054}, {11, 0}, {5, 2053}}) {
        std::string enc = Path("enc" + std::to_string(n++) + ".bin");
        ASSERT_EQ(GilpFileEncrypt(kDomain, cipher, mac, Path("plain.bin").c_str(), enc.c_str(), nullptr), 0u);
        commands += "open-file " + mk + " 1 " + enc + "\n";
    }
    WriteFile(Path("commands"), Bytes(commands.begin(), commands.end()));
    std::istringstream out(Tool({"batch", Path("commands")}));
    std::string line;
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(std::getline(out, line));
        EXPECT_EQ(Field(line, "ok"), "true") << line;
        EXPECT_EQ(Field(line, "plain_len"), "10000");
        EXPECT_EQ(Field(line, "plain_block"), "4096");
        EXPECT_EQ(Field(line, "cipher_block"), "4304");
        // The 10000 plain bytes split as 4096 + 4096 + 1808. After record 1 (84 bytes) and record
        // 2 (112 bytes) come those three records 3, then a 16-byte record 3, then the 32-byte MAC
        // as record 4.
        if (i == 0) {  // the record layout of a CBC file with an HMAC, as the tool sees it
            EXPECT_NE(line.find("\"records\": [[1, 84], [2, 112], [3, 4096], [3, 4096], [3, 1808], [3, 16], [4, 32]]"),
                      std::string::npos)
                << line;
        }
    }
}
