// Which lock guards what: a call that may load the keystore again holds both thread locks, so
// configuration calls never read a keystore being replaced; a finalisation releases the process lock
// before any call that waited for it can use it; the host's receive callback and the read of an
// imported file run without the key store files locked.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/ProcLocks.h"
#include "lib_start.h"
#include "nerit_util.h"
#include "test_host.h"
#include "torv_api.h"
#include "torv_mkf.h"
#include "torv_sync.h"

using namespace testhost;
using Bytes = std::vector<uint8_t>;

namespace {

const uint8_t kPassword[] = "a password";

pid_t ThreadId() { return (pid_t)syscall(SYS_gettid); }

// True while the thread of this process waits in the futex call (for a mutex: a thread lock).
bool WaitsInFutex(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string call;
    in >> call;
    return call == std::to_string(SYS_futex);
}

// Waits until the thread whose id is published in tid has started and waits for a lock, or, when
// done is given, until it is done.
void WaitUntilItWaits(const std::atomic<pid_t> &tid, const std::atomic<bool> *done = nullptr) {
    while ((done == nullptr || !*done) && (tid.load() == 0 || !WaitsInFutex(tid.load()))) std::this_thread::yield();
}

NeritUint32 ToBuffer(NeritVoid *param, const uint8_t *data, NeritUint32 len) {
    Bytes *m = static_cast<Bytes *>(param);
    m->insert(m->end(), data, data + len);
    return 1;
}

struct Channel {
    Bytes message;
    size_t at = 0;
    bool lockedDuringReceive = false;
};
NeritUint32 FromBuffer(NeritVoid *param, uint8_t *buffer, NeritUint32 len) {
    Channel *c = static_cast<Channel *>(param);
    c->lockedDuringReceive |= ProcLockDepth() > 0;
    if (c->at + len > c->message.size()) return 0;
    std::copy(c->message.begin() + (long)c->at, c->message.begin() + (long)(c->at + len), buffer);
    c->at += len;
    return 1;
}

}  // namespace

// While another process stores keys (so each regeneration loads the keystore again), regenerations
// and configuration changes run at once: no configuration call reads the keystore while it is
// replaced (the ThreadSanitizer build sees every such read), and every call succeeds.
TEST(KeylibStoreLocksThreads, RegenerationWhileAnotherProcessStoresRacesNoConfigurationCall) {
    Install();
    constexpr int kRounds = 30;
    testsupport::HeldProcess other([] {
        if (libstart::Start() != 0) return 4;
        for (int i = 0; i < kRounds; ++i) {
            uint32_t id = 0;
            if (TorvCreateMkEx(0, &id) != 0) return 5;
        }
        libstart::Stop();
        return 0;
    });
    ASSERT_TRUE(other.Started());
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    ASSERT_TRUE(other.Release());
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::thread regenerate([&] {  // until the other process has stored all its keys (bounded)
        for (int i = 0; i < 20 * kRounds && !stop; ++i) {
            uint32_t rc = TorvReGenerateKsf();
            if (rc != 0) {
                ++failures;
                ADD_FAILURE() << "regenerate " << rc;
                return;
            }
        }
    });
    std::thread configure([&] {
        TorvKeyTypeCfg kt = {3, 32, 180, {}};
        TorvRkCfg rk = {3650, 1000, {}};
        TorvDomainCfg domain = {};
        domain.domainId = 60;
        domain.domainKeyFrom = 1;
        for (int i = 0; i < 20 * kRounds && !stop; ++i) {  // each call of thread lock 1 checks the keystore's version
            uint32_t rc = TorvAddDomainEx(&domain);
            if (rc == 0) rc = TorvAddDomainKeyTypeEx(60, &kt);
            if (rc == 0) rc = TorvRmvDomainKeyTypeEx(60, 3);
            if (rc == 0) rc = TorvRmvDomainEx(60);
            if (rc == 0) rc = TorvSetRootKeyCfg(&rk);
            if (rc != 0) {
                ++failures;
                ADD_FAILURE() << "configure " << rc;
                return;
            }
        }
    });
    EXPECT_TRUE(other.EndedWell());
    stop = true;
    regenerate.join();
    configure.join();
    EXPECT_TRUE(Logged("KSF was written by another process")) << "no regeneration loaded the keystore again";
    EXPECT_EQ(failures.load(), 0);
    libstart::Stop();
}

// A regeneration that will load the keystore again (another process stored a newer store) waits for
// thread lock 1 too: while a configuration call holds it, the keystore is not replaced under it.
TEST(KeylibStoreLocksThreads, RegenerationWaitsForTheConfigurationLock) {
    Install();
    testsupport::HeldProcess other([] {
        uint32_t id = 0;
        bool stored = libstart::Start() == 0 && TorvCreateMkEx(0, &id) == 0;
        libstart::Stop();
        return stored ? 0 : 4;
    });
    ASSERT_TRUE(other.Started());
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    ASSERT_TRUE(other.Release());
    ASSERT_TRUE(other.EndedWell());  // the files now hold a newer store
    NeritThreadLockById(1);          // as a configuration call does
    std::atomic<pid_t> regenerator{0};
    std::atomic<bool> regenerated{false};
    uint32_t rc = 99;
    std::thread regenerate([&] {
        regenerator = ThreadId();
        rc = TorvReGenerateKsf();
        regenerated = true;
    });
    WaitUntilItWaits(regenerator, &regenerated);
    EXPECT_FALSE(regenerated) << "the keystore was replaced while the configuration lock was held";
    NeritThreadUnlockById(1);
    regenerate.join();
    EXPECT_EQ(rc, 0u);
    EXPECT_TRUE(Logged("KSF was written by another process"));
    libstart::Stop();
}

// A call waits for thread lock 0 while a finalisation holds it: once the finalisation is done the call
// finds the library stopped and never uses the process lock that the finalisation released (the test
// host holds such a use until the lock is destroyed and then fails the test).
TEST(KeylibStoreLocksThreads, FinalisationLetsNoWaitingCallUseTheProcessLock) {
    Install();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    const std::string master = libstart::Master();
    std::atomic<bool> configurationHeld{false}, letGo{false};
    std::atomic<pid_t> finaliser{0}, caller{0};
    std::atomic<bool> called{false};
    std::thread holder([&] {  // holds thread lock 1, so the finalisation stops with thread lock 0 held
        NeritThreadLockById(1);
        configurationHeld = true;
        while (!letGo) std::this_thread::yield();
        NeritThreadUnlockById(1);
    });
    while (!configurationHeld) std::this_thread::yield();
    std::thread finalise([&] {
        finaliser = ThreadId();
        libstart::Stop();
    });
    WaitUntilItWaits(finaliser);
    uint32_t rc = 0;
    std::thread call([&] {
        caller = ThreadId();
        uint32_t number = 0;
        rc = TorvGetUpdateNumFromFile(master.c_str(), &number);
        called = true;
    });
    WaitUntilItWaits(caller);
    H().procLockTakeWaitsForDestroy = true;
    // The lock is destroyed only once the call has shown where it is: waiting for thread lock 0 that
    // the finalisation still holds, taking the process lock, or done.
    H().onProcLockDestroy = [&] {
        while (!called && !H().procLockTakeWaiting && !(HoldsThreadLock(0) && WaitsInFutex(caller)))
            std::this_thread::yield();
    };
    letGo = true;
    holder.join();
    finalise.join();
    call.join();
    H().onProcLockDestroy = nullptr;
    H().procLockTakeWaitsForDestroy = false;
    EXPECT_EQ(rc, (uint32_t)TORV_E_NOT_RUNNING);
}

// An agent receives the whole message before it locks the key store files, and an import reads the
// master-key file before it locks them: a stalled master or a slow file holds up no other process.
TEST(KeylibStoreLocks, TheAgentReceivesAndTheImportReadsBeforeLockingTheFiles) {
    Install();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    uint32_t id = 0;
    ASSERT_EQ(TorvCreateMkEx(0, &id), 0u);
    Channel channel;
    ASSERT_EQ(TorvMasterSendAllMk(&channel.message, ToBuffer), 0u);
    const std::string mkf = Path("keys.mkf");
    ASSERT_EQ(TorvExportMkFileEx(2, mkf.c_str(), kPassword, sizeof(kPassword), 1000), 0u);
    bool lockedDuringRead = false;
    H().onRead = [&](const std::string &path) {
        if (path == mkf) lockedDuringRead |= ProcLockDepth() > 0;
    };
    ASSERT_EQ(TorvImportMkFileEx(mkf.c_str(), kPassword, sizeof(kPassword)), 0u) << AllLogs();
    H().onRead = nullptr;
    EXPECT_FALSE(lockedDuringRead);
    libstart::Stop();

    libstart::Options agent;
    agent.role = 0;
    ASSERT_EQ(libstart::Start(agent), 0u) << AllLogs();
    ASSERT_EQ(TorvAgentRecvAllMk(&channel, FromBuffer), 0u) << AllLogs();
    EXPECT_EQ(channel.at, channel.message.size());
    EXPECT_FALSE(channel.lockedDuringReceive);
    libstart::Stop();
}
