// Threads, locks and the plug-in exception.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "common/SimpleLock.h"
#include "common/Thread.h"
#include "common/VelmoraException.h"

namespace {

// Counts the runs of CountStart across the whole test binary; only the test below starts it, so
// one successful create leaves exactly 1.
std::atomic<int> g_started(0);

void* CountStart(void*)
{
    ++g_started;
    return nullptr;
}

TEST(ThreadTest, CreateWithStackTooSmallStartsNothing)
{
    thread_id_t id;
    // A one-byte stack is refused with EINVAL before any thread starts, so CountStart does not run
    // for this call.
    EXPECT_EQ(Thread::Create(&id, CountStart, nullptr, 1), EINVAL);
    // 524288 bytes is accepted; the id's os_id holds the pthread handle that is joined below.
    EXPECT_EQ(Thread::Create(&id, CountStart, nullptr, 524288), 0);
    // Joining before reading g_started makes the increment visible; without it the load could run
    // before the thread does.
    EXPECT_EQ(pthread_join(id.os_id, nullptr), 0);
    EXPECT_EQ(g_started.load(), 1);
}

TEST(ThreadTest, NullLocksGiveMinusOne)
{
    EXPECT_EQ(Thread::InitLock(nullptr), -1);
    EXPECT_EQ(Thread::DestroyLock(nullptr), -1);
    EXPECT_EQ(Thread::Lock(nullptr), -1);
    EXPECT_EQ(Thread::Unlock(nullptr), -1);
    EXPECT_EQ(Thread::TryLock(nullptr), -1);
    // Constructing and destroying the guard around a null lock must not crash.
    ThreadAutoLock nothing(nullptr);
}

TEST(ThreadLockThreads, TryLockReportsBusy)
{
    thread_lock_t lock;
    ASSERT_EQ(Thread::InitLock(&lock), 0);
    {
        ThreadAutoLock held(&lock);
        int result = 0;
        // The attempt runs on another thread, so it meets the lock that this thread's guard holds.
        std::thread other([&]() { result = Thread::TryLock(&lock); });
        other.join();
        EXPECT_EQ(result, Thread::LOCK_BUSY);
    }
    // The guard's scope has ended, so the lock is free again and this thread can take it.
    EXPECT_EQ(Thread::TryLock(&lock), 0);
    EXPECT_EQ(Thread::Unlock(&lock), 0);
    EXPECT_EQ(Thread::DestroyLock(&lock), 0);
    EXPECT_EQ(Thread::GetThreadId(), static_cast<unsigned long>(pthread_self()));
}

TEST(VelmoraExceptionTest, MessageAndCode)
{
    VelmoraException plain("m");
    // Without a code the error code is -1, and toString gives the bare message while what() gives
    // other text.
    EXPECT_EQ(plain.error_code(), -1);
    EXPECT_EQ(plain.toString(), "m");
    EXPECT_STRNE(plain.what(), "m");
    VelmoraException coded("AsyncTaskManager create work thread failed", 11);
    EXPECT_EQ(coded.error_code(), 11);
    EXPECT_EQ(coded.toString(), "AsyncTaskManager create work thread failed");
    try {
        throw VelmoraException("thrown", 2060022);
    } catch (const std::exception& e) {
        const VelmoraException* ours = dynamic_cast<const VelmoraException*>(&e);
        ASSERT_NE(ours, nullptr);
        EXPECT_EQ(ours->error_code(), 2060022);
    }
}

TEST(SimpleLockThreads, MutualExclusionAndGuardReleaseOnException)
{
    SimpleLock lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&]() {
            // Eight threads each add 20000 under the guard; an increment made without exclusion
            // could be lost and leave counter below 160000.
            for (int i = 0; i < 20000; ++i) {
                SimpleLockGuard guard(lock);
                ++counter;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, 8 * 20000);
    try {
        SimpleLockGuard guard(lock);
        throw VelmoraException("inside");
    } catch (const VelmoraException&) {
    }
    // The guard released the lock while the exception left the block.
    EXPECT_EQ(lock.Lock(), 0);
    EXPECT_EQ(lock.Unlock(), 0);
}

}  // namespace
