// Session file contents through the session cache's line logic over the real key library: every
// line is a hexadecimal cipher text for the adapter (DecryptStrTorv: hex decoding, then the
// library's cipher-text checks), a lookup runs over the lines, and an update must give lines in
// which the new session is found again whole.
//
// At start the target brings the library up on a key store in a temporary folder and registers
// one fixed master key in the private domain 2, so the working domain is 2 and texts made under
// that key in any run decrypt in every run. VELMORA_FUZZ_WRITE_SEEDS=DIR writes the seed session
// files of corpus/session_file/ into DIR.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "../tests/common/RemoveTree.h"
#include "zavuzovom/GILPFunc.h"
#include "appliance/SessionFile.h"
#include "appliance/SessionLines.h"
#include "appliance/SessionVerifier.h"

namespace {

const SessionLineCipher kCipher = {EncryptStrTorv, DecryptStrTorv};
const char kMasterKey[] = "session-file-fuzz-master-key-01!";  // 32 bytes, domain 2, key id 0
std::string g_dir;

[[noreturn]] void Fail(const char* what)
{
    fprintf(stderr, "session_file_fuzz: %s\n", what);
    abort();
}

std::string Line(const std::string& plain)
{
    std::string out;
    if (EncryptStrTorv(plain, out) != 0) Fail("EncryptStrTorv");
    return out;
}

void WriteSeeds(const std::string& dir)
{
    std::string upper = Line("127.0.0.11 2102351 tokU ckU");
    for (char& c : upper) c = static_cast<char>(toupper(c));
    const std::vector<std::pair<std::string, std::string>> seeds = {
        {"empty", ""},
        {"one", Line("127.0.0.11 2102351 token0 session=abc") + "\n"},
        {"two_same_key", Line("127.0.0.11 d1 t1 c1") + "\n" + Line("127.0.0.11 d2 t2 c2") + "\n"},
        {"bad_line_above", "zz" + Line("127.0.0.12 d t c").substr(2) + "\n" + Line("127.0.0.11 d t c") + "\n"},
        {"incomplete", Line("127.0.0.11 d  c") + "\n" + Line("127.0.0.11") + "\n"},
        {"upper_no_final_lf", upper},
        {"odd_and_blank", Line("127.0.0.13 d t c").substr(1) + "\n\n" + Line("127.0.0.11 a b c d e") + "\n"},
    };
    for (const auto& seed : seeds) {
        std::ofstream(dir + "/" + seed.first, std::ios::binary) << seed.second;
    }
}

void RemoveDir()
{
    testsupport::RemoveTree(g_dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char dir[] = "/tmp/session_file_fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr) Fail("mkdtemp");
    g_dir = dir;
    atexit(RemoveDir);
    if (InitTorvByFile(g_dir + "/torv_store.txt", g_dir + "/torv_store_bak.txt", 1, g_dir + "/torv_config_bak.txt") != 0) {
        Fail("InitTorvByFile");
    }
    if (RegisterMk(kMasterKey) != 0) Fail("RegisterMk");
    const char* seeds = getenv("VELMORA_FUZZ_WRITE_SEEDS");
    if (seeds != nullptr) WriteSeeds(seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The file is read back by the cache's own reader.
    std::string path = g_dir + "/token.ini";
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::vector<std::string> lines;
    if (ReadSessionFile(path, lines) != 0) Fail("ReadSessionFile");

    SessionInfo found;
    if (FindSessionInLines(lines, "127.0.0.11", kCipher, found) == 0) {
        (void)SessionVerifierMatches(found.verifier, "nbuser", "fuzz-password");
    }

    if (lines.size() > 32) return 0;  // an update re-encrypts every line: keep runs quick
    SessionInfo session;
    session.key = "127.0.0.11";
    session.deviceId = "2102351";
    session.token = "fuzz-token";
    session.cookie = "session=fuzz";
    static const std::string verifier = MakeSessionVerifier("nbuser", "fuzz-password");
    session.verifier = verifier;
    std::vector<std::string> updated;
    if (UpdateSessionLines(lines, session, kCipher, updated) != 0) Fail("UpdateSessionLines");
    if (updated.empty() || updated.size() > lines.size() + 1) Fail("line count");
    SessionInfo back;
    if (FindSessionInLines(updated, session.key, kCipher, back) != 0 || back.deviceId != session.deviceId ||
        back.token != session.token || back.cookie != session.cookie || back.verifier != session.verifier ||
        !SessionVerifierMatches(back.verifier, "nbuser", "fuzz-password")) {
        Fail("updated session not found whole");
    }
    return 0;
}
