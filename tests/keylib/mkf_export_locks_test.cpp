// A master-key file export derives its keys from the password before it takes the library's
// locks, as the import does: other threads' and processes' key changes never wait for the
// derivation, whatever its count.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "lib_start.h"
#include "test_host.h"
#include "torv_api.h"
#include "torv_mkf.h"

using namespace testhost;

namespace {
const char kPassword[] = "export password";
std::atomic<int> g_derivations{0};
std::atomic<int> g_derivationsUnderProcLock{0};
}  // namespace

// Watches the key derivations from the export's password in this suite's process (the library's
// own root key derivation is no concern here); every call goes on to the crypto library's own.
extern "C" int PKCS5_PBKDF2_HMAC(const char *pass, int passlen, const unsigned char *salt, int saltlen, int iter,
                                 const EVP_MD *digest, int keylen, unsigned char *out) {
    using Derive = int (*)(const char *, int, const unsigned char *, int, int, const EVP_MD *, int, unsigned char *);
    static const Derive real = reinterpret_cast<Derive>(dlsym(RTLD_NEXT, "PKCS5_PBKDF2_HMAC"));
    const bool export_ = pass != nullptr && passlen == (int)sizeof(kPassword) - 1 &&
                         std::memcmp(pass, kPassword, sizeof(kPassword) - 1) == 0;
    if (export_) ++g_derivations;
    if (export_ && ProcLockDepth() > 0) ++g_derivationsUnderProcLock;
    return real == nullptr ? 0 : real(pass, passlen, salt, saltlen, iter, digest, keylen, out);
}

TEST(KeylibMkfExportLocks, TheSaltsAndKeysAreMadeBeforeTheProcessLockIsTaken) {
    H().logs.clear();
    Install();
    libstart::RemoveStoreFiles();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    ASSERT_EQ(libstart::UseNumberedKey(10), 0u);
    const std::string file = Path("export.mkf");
    unlink(file.c_str());
    const uint8_t password[] = "export password";
    const int before = H().randomCalls;
    int randomAtFirstTake = -1;
    H().onProcLockTake = [&] {
        if (randomAtFirstTake < 0) randomAtFirstTake = H().randomCalls;
    };
    EXPECT_EQ(TorvExportMkFileEx(2, file.c_str(), password, sizeof(password) - 1, 1000), 0u) << AllLogs();
    H().onProcLockTake = nullptr;
    ASSERT_GE(randomAtFirstTake, 0) << "the export took no process lock";
    EXPECT_GT(randomAtFirstTake, before) << "the export's salts, and the keys derived from them, came under the lock";
    EXPECT_EQ(TorvImportMkFileEx(file.c_str(), password, sizeof(kPassword) - 1), 0u) << AllLogs();
    libstart::Stop();
    unlink(file.c_str());
}

// The keys the file is written with are the ones derived before the locks: none is derived (again)
// while the process lock is held.
TEST(KeylibMkfExportLocks, NoKeyIsDerivedFromThePasswordUnderTheProcessLock) {
    H().logs.clear();
    Install();
    libstart::RemoveStoreFiles();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    ASSERT_EQ(libstart::UseNumberedKey(10), 0u);
    const std::string file = Path("export.mkf");
    unlink(file.c_str());
    const uint8_t *password = reinterpret_cast<const uint8_t *>(kPassword);
    g_derivations = 0;
    g_derivationsUnderProcLock = 0;
    EXPECT_EQ(TorvExportMkFileEx(2, file.c_str(), password, sizeof(kPassword) - 1, 1000), 0u) << AllLogs();
    EXPECT_GT(g_derivations.load(), 0) << "the export's derivation was not seen";
    EXPECT_EQ(g_derivationsUnderProcLock.load(), 0) << "a key was derived from the password under the process lock";
    EXPECT_EQ(TorvImportMkFileEx(file.c_str(), password, sizeof(kPassword) - 1), 0u) << AllLogs();
    libstart::Stop();
    unlink(file.c_str());
}
