// Public calls from several threads at once: keystore-only (K), configuration-only (C) and both (K+C),
// and the texts that take the keystore's locks from inside, end without a deadlock and with every
// result as it would be alone.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gilp.h"
#include "lib_start.h"
#include "test_host.h"
#include "torv_api.h"
#include "torv_mkf.h"

using namespace testhost;
using Bytes = std::vector<uint8_t>;

namespace {
const Bytes kMk = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
constexpr int kRounds = 40;
}  // namespace

TEST(KeylibApiThreads, MixedCallsEndWithoutDeadlock) {
    Install();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    ASSERT_EQ(libstart::UseKnownKey(1, 1, kMk.data(), 32), 0u);
    TorvDomainCfg d = {};
    d.domainId = 50;
    d.domainKeyFrom = 1;
    ASSERT_EQ(TorvAddDomainEx(&d), 0u);
    std::atomic<int> failures{0};
    auto fail = [&](const char *what, uint32_t rc) {
        ++failures;
        ADD_FAILURE() << what << " " << rc;
    };
    std::vector<std::function<void()>> workers = {
        [&] {  // K+C: register and remove keys
            uint8_t key[32] = {9};
            for (int i = 0; i < kRounds; ++i) {
                key[1] = (uint8_t)i;
                uint32_t rc = TorvRegisterMkEx(1, 100 + i, key, 32);
                if (rc != 0) fail("register", rc);
                rc = TorvRmvMk(1, 100 + i);
                if (rc != 0) fail("remove", rc);
            }
        },
        [&] {  // C: key types of another domain
            TorvKeyTypeCfg kt = {3, 32, 180, {}};
            for (int i = 0; i < kRounds; ++i) {
                uint32_t rc = TorvAddDomainKeyTypeEx(50, &kt);
                if (rc != 0) fail("add key type", rc);
                if (TorvGetDomainCount() < 3) fail("domain count", 0);
                rc = TorvRmvDomainKeyTypeEx(50, 3);
                if (rc != 0) fail("remove key type", rc);
            }
        },
        [&] {  // K: lookups
            for (int i = 0; i < kRounds * 4; ++i) {
                uint8_t buf[128];
                uint32_t len = sizeof(buf);
                uint32_t rc = TorvGetActiveMk(1, nullptr, buf, &len);
                if (rc != 0 || len != 32) fail("active key", rc);
                if (TorvGetMkCount() < 2) fail("count", 0);
                uint8_t status = 9;
                rc = TorvGetMkStatus(1, 1, &status);
                if (rc != 0 || status != 1) fail("status", rc);
            }
        },
        [&] {  // texts: K for the active key, K+C for the key a text names
            Bytes plain(100, 'm');
            for (int i = 0; i < kRounds * 2; ++i) {
                Bytes text(400), back(400);
                uint32_t len = 400, plainLen = 400;
                uint32_t rc = GilpEncrypt(1, 7, 2052, plain.data(), 100, text.data(), &len);
                if (rc == 0) rc = GilpDecrypt(1, text.data(), len, back.data(), &plainLen);
                if (rc != 0 || plainLen != 100) fail("text", rc);
            }
        },
        [&] {  // K+C: key details, and the root-key settings under C
            for (int i = 0; i < kRounds * 2; ++i) {
                uint8_t buf[128];
                uint32_t len = sizeof(buf);
                uint32_t rc = TorvGetMkDetail(1, 1, nullptr, buf, &len);
                if (rc != 0) fail("detail", rc);
                TorvRkCfg rk;
                rc = TorvGetRootKeyCfg(&rk);
                if (rc != 0) fail("root key settings", rc);
            }
        },
    };
    std::vector<std::thread> threads;
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread joiner([&] {
        for (auto &w : workers) threads.emplace_back(w);
        for (auto &t : threads) t.join();
        done.set_value();
    });
    if (finished.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
        ADD_FAILURE() << "the calls did not end: a deadlock";
        _exit(1);  // the stuck threads cannot be joined
    }
    joiner.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(TorvGetMkCountByDomain(1), 1);
    libstart::Stop();
}

// Domains and key types removed and added again while other threads change statuses, activate keys,
// import a master-key file and receive keys: each of those reads the configuration under its lock
// (the sanitizer builds report a read of a freed domain otherwise), and every call succeeds.
TEST(KeylibApiThreads, ConfigurationChangesRaceNoKeyCall) {
    Install();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    ASSERT_EQ(libstart::UseKnownKey(1, 1, kMk.data(), 32), 0u);
    Bytes other = kMk;
    other[0] ^= 0x55;
    ASSERT_EQ(TorvRegisterMkEx(1, 2, other.data(), 32), 0u);
    const char password[] = "a password";
    const uint8_t *pw = reinterpret_cast<const uint8_t *>(password);
    const std::string mkf = Path("keys.mkf");
    ASSERT_EQ(TorvExportMkFileEx(2, mkf.c_str(), pw, sizeof(password) - 1, 1000), 0u);
    std::atomic<int> failures{0};
    auto fail = [&](const char *what, uint32_t rc) {
        ++failures;
        ADD_FAILURE() << what << " " << rc;
    };
    std::thread configuration([&] {  // C: domains and key types come and go
        TorvKeyTypeCfg kt = {3, 32, 180, {}};
        for (int round = 0; round < kRounds / 2; ++round) {
            for (uint32_t id : {60u, 61u, 62u}) {
                TorvDomainCfg d = {};
                d.domainId = id;
                d.domainKeyFrom = 1;
                uint32_t rc = TorvAddDomainEx(&d);
                if (rc == 0) rc = TorvAddDomainKeyTypeEx(id, &kt);
                if (rc != 0) fail("add domain", rc);
            }
            for (uint32_t id : {61u, 60u, 62u}) {
                uint32_t rc = TorvRmvDomainKeyTypeEx(id, 3);
                if (rc == 0) rc = TorvRmvDomainEx(id);
                if (rc != 0) fail("remove domain", rc);
            }
        }
    });
    std::vector<std::thread> keyCalls;
    keyCalls.emplace_back([&] {  // status changes and activation
        for (int i = 0; i < kRounds / 2; ++i) {
            uint32_t active = 1 + (uint32_t)(i % 2);
            uint32_t rc = TorvActivateMk(1, active);
            if (rc != 0) fail("activate", rc);
            rc = TorvSetMkStatus(1, 3 - active, 2);
            if (rc != 0) fail("status", rc);
        }
    });
    keyCalls.emplace_back([&] {  // imports of the master-key file
        for (int i = 0; i < kRounds / 10; ++i) {
            uint32_t rc = TorvImportMkFileEx(mkf.c_str(), pw, sizeof(password) - 1);
            if (rc != 0) fail("import", rc);
        }
    });
    keyCalls.emplace_back([&] {  // lookups that check the domain
        for (int i = 0; i < kRounds / 2; ++i) {
            uint32_t update = 0;
            TorvMkInfo latest = {};
            uint32_t rc = TorvAutoCheckDomainLatestMk(1, 0, &update, &latest, nullptr);
            if (rc != 0) fail("latest key", rc);
        }
    });
    for (auto &t : keyCalls) t.join();
    configuration.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(TorvGetMkCountByDomain(1), 2);
    libstart::Stop();
}
