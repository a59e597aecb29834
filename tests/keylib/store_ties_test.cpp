// Two processes each make update N+1 from N: the master is damaged while process P knows its backup
// is stale; Q (memory at N) stores key 30 as N+1; P (memory at N+1) then stores key 40. Key 30 was
// reported stored by Q: P must neither take Q's store for its own stale backup nor write over it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib_start.h"
#include "test_host.h"
#include "torv_api.h"

using namespace testhost;
using Bytes = std::vector<uint8_t>;

namespace {
uint32_t UseKey(uint32_t id) { return libstart::UseNumberedKey(id); }
bool Step(int fd) { char b; return read(fd, &b, 1) == 1; }
void Go(int fd) { char b = 'g'; (void)!write(fd, &b, 1); }
}  // namespace

TEST(KeylibStoreTies, EqualUpdateNumbersFromTwoProcessesLoseNoKey) {
    H().logs.clear();
    Install();
    for (const std::string &f : {libstart::Master(), libstart::Backup(), libstart::Third()}) {
        unlink(f.c_str());
        unlink((f + ".new").c_str());
    }
    int toQ[2], fromQ[2];
    ASSERT_EQ(pipe(toQ), 0);
    ASSERT_EQ(pipe(fromQ), 0);
    pid_t q = fork();
    ASSERT_GE(q, 0);
    if (q == 0) {
        if (!Step(toQ[0]) || libstart::Start() != 0) _exit(4);
        Go(fromQ[1]);
        if (!Step(toQ[0])) _exit(5);
        uint32_t rc = UseKey(30);
        Go(fromQ[1]);
        if (!Step(toQ[0])) _exit(6);
        libstart::Stop();
        _exit(rc == 0 ? 0 : 7);
    }
    ASSERT_EQ(libstart::Start(), 0u);
    ASSERT_EQ(UseKey(10), 0u);
    Go(toQ[1]);
    ASSERT_TRUE(Step(fromQ[0]));  // Q started, memory at N
    H().failWritePath = "backup.ksf";
    ASSERT_EQ(UseKey(20), 0u);  // P at N+1, backup stale at N
    H().failWritePath.clear();
    Bytes half = ReadFile(libstart::Master());
    half.resize(half.size() / 2);
    WriteFile(libstart::Master(), half);  // master damaged
    Go(toQ[1]);
    ASSERT_TRUE(Step(fromQ[0]));  // Q stored key 30 as N+1
    H().logs.clear();
    uint32_t rc40 = UseKey(40);
    if (rc40 != 0) {
        EXPECT_EQ(rc40, (uint32_t)TORV_E_KSF_DIVERGED);
        EXPECT_NE(AllLogs().find("but other contents, change refused"), std::string::npos) << AllLogs();
    }
    Go(toQ[1]);
    int status = -1;
    ASSERT_EQ(waitpid(q, &status, 0), q);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    libstart::Stop();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    uint8_t st = 0;
    EXPECT_EQ(TorvGetMkStatus(1, 30, &st), 0u) << "the other process's key was lost";
    EXPECT_EQ(TorvGetMkStatus(1, 10, &st), 0u);
    if (rc40 == 0) EXPECT_EQ(TorvGetMkStatus(1, 40, &st), 0u);
    libstart::Stop();
}
